// The scenario reader refuses every malformed scenario with the path of the
// field at fault, and vkflash-sim turns that into exit status 2: numbers out
// of range, fields of the wrong type, folders and devices as content, unknown
// fault operations, values that overflow.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scenario/Scenario.h"
#include "support/Command.h"

namespace {

namespace fs = std::filesystem;
using vk::platform::ParseScenario;
using vk::platform::ParseScenarioText;
using vk::platform::ScenarioError;

// The message of the refusal, or "" when the scenario is taken.
std::string Refusal (const std::string &Text)
{
  // Only ScenarioError counts as a refusal. An exception of another type leaves this function and
  // fails the test that called it, so a JSON library error that slips through unconverted is
  // noticed.
  try {
    (void)ParseScenario (ParseScenarioText (Text), ".");
  } catch (const ScenarioError &Error) {
    return Error.what ();
  }
  return "";
}

TEST (ScenarioReader, MalformedFieldsAreRefusedWithTheirPath)
{
  struct Case {
    const char *document;
    const char *path;   // the message starts with it
  } Cases[] = {
    { R"({"boots":[{"steps":[{"advance_ms":1e400}]}]})", "boots[0].steps[0].advance_ms:" },
    { R"({"machine":{"ec":{"busy_ns":-1e400}},"boots":[{}]})", "machine.ec.busy_ns:" },
    { R"({"boots":[{},{"steps":[{"advance_ms":18446744073709551615}]}]})", "boots[1].steps[0].advance_ms:" },
    { R"({"machine":{"flash_tool":{"step_ms":18446744073709551615}},"boots":[{}]})", "machine.flash_tool.step_ms:" },
    { R"({"machine":{"flash_tool":{"progress":"10,20"}},"boots":[{}]})", "machine.flash_tool.progress:" },
    { R"({"machine":{"flash_tool":{"progress":{"a":1}}},"boots":[{}]})", "machine.flash_tool.progress:" },
    { R"({"boots":[{"steps":"trigger"}]})", "boots[0].steps:" },
    { R"({"boots":[{"steps":{"trigger":"update2"}}]})", "boots[0].steps:" },
    { R"({"boots":[{"faults":"AllocatePool"}]})", "boots[0].faults:" },
    { R"({"boots":[{"faults":{"op":"AllocatePool"}}]})", "boots[0].faults:" },
    { R"({"boots":[{"faults":[{"op":"AllocatePool","calls":"1"}]}]})", "boots[0].faults[0].calls:" },
    { R"({"boots":[{"faults":[{"op":"AllocatePool","calls":{"n":1}}]}]})", "boots[0].faults[0].calls:" },
    { R"({"boots":[{"faults":[{"op":"AllocPool"}]}]})", "boots[0].faults[0].op:" },
    { R"({"machine":{"ec":{"battery_percent":256}},"boots":[{}]})", "machine.ec.battery_percent:" },
    { R"({"machine":{"secure_flash_info":{"image_size":4294967296}},"boots":[{}]})", "machine.secure_flash_info.image_size:" },
    { R"({"machine":{"flash":{"parts":"x"}},"boots":[{}]})", "machine.flash.parts:" },
    { R"({"machine":{"file_systems":[{"files":{"path":"a"}}]},"boots":[{}]})", "machine.file_systems[0].files:" },
    { R"({"machine":{"file_systems":[{"files":[{"path":"a","file":"/tmp"}]}]},"boots":[{}]})", "machine.file_systems[0].files[0].file:" },
    { R"({"machine":{"capsules":[{"address":4096,"file":"/dev/zero"}]},"boots":[{}]})", "machine.capsules[0].file:" },
    { R"({"boots":[{"steps":[{"trigger":"update2"},]}]})", "boots[0].steps[1]:" },
    { R"({"boots":[{"os":[{"request":"flash"}]}]})", "boots[0].os[0].request: must be stage, status or cancel" },
    { R"({"boots":[{"os":[{"image":{"data":"00"}}]}]})", "boots[0].os[0].request: is required" },
    { R"({"boots":[{"os":[{"request":"stage"}]}]})", "boots[0].os[0].image: is required for stage" },
    { R"({"boots":[{"os":[{"request":"status","image":{"data":"00"}}]}]})", "boots[0].os[0].image: only stage takes an image" },
    { R"({"boots":[{"os":[{"request":"stage","image":{"path":"x"}}]}]})", "boots[0].os[0].image.path:" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.document);
    const std::string Message = Refusal (C.document);
    EXPECT_EQ (Message.rfind (C.path, 0), 0u) << Message;
  }
  EXPECT_EQ (Refusal (R"({"boots":[{"faults":[{"op":"AllocatePool","calls":[1]}],"steps":[{"advance_ms":5}]}]})"), "");
}

// Strict JSON: a key given twice in one object is refused with its path
// (JSON leaves duplicates open; the parser would keep the last silently); a
// number in a string is decimal as JSON writes numbers or "0x" hex, nothing
// else (no octal "020", no sign, no space); a document cut short is blamed on
// the field being read, or on the object or array whose last value was
// complete, with the line and column where it ends.
TEST (ScenarioReader, StrictJson)
{
  struct Case {
    std::string  document;
    const char   *message;    // the refusal starts with it; nullptr: taken
    uint32_t     bootMode;    // when taken
  } Cases[] = {
    { R"({"boots":[{}],"boots":[{}]})", "boots: is given twice in its object", 0 },
    { R"({"machine":{"ec":{"battery_percent":5,"battery_percent":6}},"boots":[{}]})", "machine.ec.battery_percent: is given twice", 0 },
    { R"({"boots":[{},{"steps":[],"steps":[]}]})", "boots[1].steps: is given twice", 0 },
    { R"({"machine":{"boot_mode":1},"boots":[{"steps":[]},{"steps":[]}]})", nullptr, 1 },
    { R"({"machine":{"boot_mode":"20"},"boots":[{}]})", nullptr, 20 },
    { R"({"machine":{"boot_mode":"0"},"boots":[{}]})", nullptr, 0 },
    { R"({"machine":{"boot_mode":"0x20"},"boots":[{}]})", nullptr, 0x20 },
    { R"({"machine":{"boot_mode":"0X1f"},"boots":[{}]})", nullptr, 0x1F },
    { R"({"machine":{"boot_mode":"020"},"boots":[{}]})", "machine.boot_mode: must be a non-negative number", 0 },
    { R"({"machine":{"boot_mode":"-1"},"boots":[{}]})", "machine.boot_mode: must be a non-negative number", 0 },
    { R"({"machine":{"boot_mode":"+2"},"boots":[{}]})", "machine.boot_mode: must be a non-negative number", 0 },
    { R"({"machine":{"boot_mode":" 2"},"boots":[{}]})", "machine.boot_mode: must be a non-negative number", 0 },
    { R"({"machine":{"boot_mode":"0x"},"boots":[{}]})", "machine.boot_mode: must be a non-negative number", 0 },
    { R"({"machine":{"boot_mode":"0x1g"},"boots":[{}]})", "machine.boot_mode: must be a non-negative number", 0 },
    { R"({"machine":{"secure_flash_info":{"image_address":"18446744073709551616"}},"boots":[{}]})",
      "machine.secure_flash_info.image_address: must be a non-negative number", 0 },
    { R"({"machine":{"ec":{"battery_percent":5)", "machine.ec: is not JSON", 0 },
    { R"({"machine":{"ec":{"battery_percent":)", "machine.ec.battery_percent: is not JSON", 0 },
    { R"({"machine":{"ec":{},)", "machine: is not JSON", 0 },
    { R"({"machine":{},"boots":[{"steps":[{"trigger":"upd)", "boots[0].steps[0].trigger: is not JSON", 0 },
    { R"({"machine":{},"boots":[{"steps":[{"trigger":"update2"},)", "boots[0].steps[1]: is not JSON", 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.document);
    if (C.message == nullptr) {
      EXPECT_EQ (Refusal (C.document), "");
      EXPECT_EQ (ParseScenario (ParseScenarioText (C.document), ".").machine.bootMode, C.bootMode);
      continue;
    }
    const std::string Message = Refusal (C.document);
    EXPECT_EQ (Message.rfind (C.message, 0), 0u) << Message;
    if (std::string (C.message).find ("not JSON") != std::string::npos) {
      EXPECT_NE (Message.find ("at line 1, column "), std::string::npos) << Message;
    }
  }
}

// A content file larger than any laptop holds is refused, not read whole.
TEST (ScenarioReader, ContentFilesAreCapped)
{
  const fs::path Big = fs::temp_directory_path () / ("vkflash-big-" + std::to_string (getpid ()));
  {
    // Creates the file empty and closes it at the end of the block, because resize_file needs a
    // file that already exists.
    std::ofstream Out (Big, std::ios::binary);
  }
  // 64u << 20 is 67108864 bytes, so the file is one byte over 64 MiB. Extending it this way writes
  // no data, which keeps the test quick.
  fs::resize_file (Big, (64u << 20) + 1);  // sparse
  const std::string Message =
    Refusal (R"({"machine":{"file_systems":[{"files":[{"path":"a","file":")" + Big.string () + R"("}]}]},"boots":[{}]})");
  EXPECT_EQ (Message.rfind ("machine.file_systems[0].files[0].file:", 0), 0u) << Message;
  fs::remove (Big);
}

// A bad scenario, or one that is no regular file or names a file that is
// none, is exit 2 with a message saying what the path is (a missing file as
// missing); a FIFO is not waited on.
TEST (ScenarioReader, SimulatorExitsWithTwo)
{
  const fs::path Dir = fs::temp_directory_path () / ("vkflash-reader-" + std::to_string (getpid ()));
  fs::create_directories (Dir);
  const fs::path Bad = Dir / "bad.json";
  std::ofstream (Bad) << R"({"boots":[{"steps":[{"advance_ms":1e400}]}]})";
  const fs::path Fifo = Dir / "fifo";
  ASSERT_EQ (mkfifo (Fifo.c_str (), 0600), 0);
  const fs::path NamesFifo = Dir / "names-fifo.json";
  std::ofstream (NamesFifo) << R"({"machine":{"file_systems":[{"files":[{"path":"a","file":"fifo"}]}]},"boots":[{}]})";
  const fs::path NamesMissing = Dir / "names-missing.json";
  std::ofstream (NamesMissing) << R"({"machine":{"file_systems":[{"files":[{"path":"a","file":"none.bin"}]}]},"boots":[{}]})";
  struct Case {
    fs::path     scenario;
    std::string  message;
  } Cases[] = {
    { Bad, "boots[0].steps[0].advance_ms: number out of range" },
    { Dir, Dir.string () + " is a directory" },
    { "/dev/zero", "/dev/zero is a character device" },
    { Fifo, Fifo.string () + " is a FIFO" },
    { NamesFifo, "machine.file_systems[0].files[0].file: " + (Dir / "fifo").string () + " is a FIFO" },
    { Dir / "none.json", (Dir / "none.json").string () + " does not exist" },
    { NamesMissing, "machine.file_systems[0].files[0].file: " + (Dir / "none.bin").string () + " does not exist" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.scenario.string ());
    const vk::test::CommandRun R =
      vk::test::RunCommand ("timeout 60 " + std::string (VK_SIM_PATH) + " -q -o " + (Dir / "out").string () + " " + C.scenario.string ());
    const std::string &Output = R.output;
    EXPECT_EQ (R.exit, 2) << Output;
    EXPECT_NE (Output.find (C.message), std::string::npos) << Output;
  }
  fs::remove_all (Dir);
}

}  // namespace
