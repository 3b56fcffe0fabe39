// vkflash-sim and scripts/sim.sh as a person and a script meet them: output
// folders that cannot be written, folders holding someone else's files, the
// exit status that says whether the run ended as expected, and the summary.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Command.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using vk::test::CommandRun;

CommandRun Shell (const std::string &Command) { return vk::test::RunCommand (Command); }

CommandRun Sim (const std::string &Arguments) { return Shell (std::string (VK_SIM_PATH) + " " + Arguments); }

std::string Example (const char *Name) { return std::string (VK_EXAMPLES_DIR) + "/" + Name; }

std::string ReadText (const fs::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (In), std::istreambuf_iterator<char> ());
}

void WriteText (const fs::path &Path, const std::string &Text)
{
  fs::create_directories (Path.parent_path ());
  std::ofstream (Path, std::ios::binary) << Text;
}

// Every file under Folder, relative to it.
std::set<std::string> Tree (const fs::path &Folder)
{
  std::set<std::string> Files;
  std::error_code Error;
  for (auto It = fs::recursive_directory_iterator (Folder, Error); !Error && It != fs::recursive_directory_iterator (); It.increment (Error)) {
    Files.insert (fs::relative (It->path (), Folder).string ());
  }
  return Files;
}

class SimTool : public ::testing::Test {
protected:
  void SetUp () override
  {
    mDir = fs::temp_directory_path () / ("vkflash-sim-test-" + std::to_string (getpid ()) + "-"
                                         + ::testing::UnitTest::GetInstance ()->current_test_info ()->name ());
    fs::remove_all (mDir);
    fs::create_directories (mDir);
  }
  void TearDown () override
  {
    std::error_code Error;
    fs::permissions (mDir / "locked", fs::perms::owner_all, Error);
    fs::remove_all (mDir);
  }

  fs::path mDir;
};

// An output that cannot be written is a clear message and exit 2, and
// nothing is left half-written, neither in the way nor beside it.
TEST_F (SimTool, UnwritableOutputIsExitTwoWithNothingWritten)
{
  WriteText (mDir / "a-file", "the user's own\n");
  struct Case {
    const char   *name;
    fs::path     out;
    std::string  message;
  } Cases[] = {
    { "a regular file", mDir / "a-file", "is not a folder" },
    { "a folder under a regular file", mDir / "a-file" / "out", "cannot create the folder" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const CommandRun R = Sim ("-q -o " + C.out.string () + " " + Example ("tool-fails.json"));
    EXPECT_EQ (R.exit, 2) << R.output;
    EXPECT_NE (R.output.find (C.message), std::string::npos) << R.output;
    EXPECT_EQ (R.output.find ("terminate"), std::string::npos) << R.output;
    EXPECT_EQ (Tree (mDir), std::set<std::string>{ "a-file" });
    EXPECT_EQ (ReadText (mDir / "a-file"), "the user's own\n");
  }
  // A folder without write permission; root writes anywhere, so there the
  // folder is writable and the run goes ahead.
  fs::create_directories (mDir / "locked");
  fs::permissions (mDir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const CommandRun Locked = Sim ("-q -o " + (mDir / "locked").string () + " " + Example ("tool-fails.json"));
  if (geteuid () != 0) {
    EXPECT_EQ (Locked.exit, 2) << Locked.output;
    EXPECT_NE (Locked.output.find ("cannot write into"), std::string::npos) << Locked.output;
    EXPECT_TRUE (Tree (mDir / "locked").empty ());
  } else {
    EXPECT_EQ (Locked.exit, 0) << Locked.output;
  }
}

// The folder may hold the user's own files: a run never overwrites or removes
// a report, summary or screen it did not write, and a second run replaces
// exactly what the first wrote.
TEST_F (SimTool, TouchesOnlyWhatItWrote)
{
  // A home folder with screens of its own: refused, untouched.
  const fs::path Home = mDir / "home";
  WriteText (Home / "screens" / "holiday.png", "photo");
  WriteText (Home / "notes.txt", "notes");
  CommandRun R = Sim ("-q -o " + Home.string () + " " + Example ("tool-fails.json"));
  EXPECT_EQ (R.exit, 2) << R.output;
  EXPECT_NE (R.output.find ("holiday.png was not written by vkflash-sim"), std::string::npos) << R.output;
  EXPECT_EQ (Tree (Home), (std::set<std::string>{ "notes.txt", "screens", "screens/holiday.png" }));
  // A report of someone else's: refused, untouched.
  const fs::path Theirs = mDir / "theirs";
  WriteText (Theirs / "report.json", "{}");
  R = Sim ("-q -o " + Theirs.string () + " " + Example ("tool-fails.json"));
  EXPECT_EQ (R.exit, 2) << R.output;
  EXPECT_EQ (ReadText (Theirs / "report.json"), "{}");
  // A FIFO where the manifest goes: refused, not read (nor waited on), and
  // still a FIFO.
  const fs::path Piped = mDir / "piped";
  fs::create_directories (Piped);
  ASSERT_EQ (mkfifo ((Piped / ".vkflash-sim-manifest").c_str (), 0600), 0);
  R = Shell ("timeout 60 " + std::string (VK_SIM_PATH) + " -q -o " + Piped.string () + " " + Example ("tool-fails.json"));
  EXPECT_EQ (R.exit, 2) << R.output;
  EXPECT_NE (R.output.find (".vkflash-sim-manifest is a FIFO"), std::string::npos) << R.output;
  EXPECT_TRUE (fs::is_fifo (fs::symlink_status (Piped / ".vkflash-sim-manifest")));
  EXPECT_EQ (Tree (Piped), std::set<std::string>{ ".vkflash-sim-manifest" });

  // Two runs into one folder beside a file of the user's.
  const fs::path Out = mDir / "out";
  WriteText (Out / "notes.txt", "notes");
  ASSERT_EQ (Sim ("-q -o " + Out.string () + " " + Example ("default-update.json")).exit, 0);
  const std::set<std::string> First = Tree (Out);
  EXPECT_TRUE (First.count ("report.json") && First.count ("summary.txt") && First.count ("screens/boot0-12-result.png"));
  const json Manifest = json::parse (ReadText (Out / ".vkflash-sim-manifest"));
  std::set<std::string> Listed (Manifest["files"].begin (), Manifest["files"].end ());
  std::set<std::string> Expected = First;
  for (const char *Other : { "notes.txt", "screens", ".vkflash-sim-manifest" }) {
    Expected.erase (Other);
  }
  EXPECT_EQ (Listed, Expected);
  ASSERT_EQ (Sim ("-q -o " + Out.string () + " " + Example ("image-missing.json")).exit, 0);
  const std::set<std::string> Second = Tree (Out);
  EXPECT_EQ (Second.count ("screens/boot0-12-result.png"), 0u) << "the first run's screens are gone";
  EXPECT_EQ (Second.count ("screens/boot0-01-result.png"), 1u);
  EXPECT_EQ (ReadText (Out / "notes.txt"), "notes");
  EXPECT_NE (ReadText (Out / "summary.txt").find ("scenario image-missing"), std::string::npos);
}

// --expect lets a script ask whether each boot ended as it should; the exit
// statuses are in --help.
TEST_F (SimTool, ExpectReachesTheExitStatus)
{
  struct Case {
    const char  *example;
    const char  *expect;
    int         exit;
  } Cases[] = {
    { "default-update.json", "complete,none", 0 },
    { "default-update.json", "complete", 0 },
    { "default-update.json", "failed", 1 },
    { "default-update.json", "complete,complete", 1 },
    { "default-update.json", "complete,none,none", 1 },
    { "tool-fails.json", "21", 0 },
    { "tool-fails.json", "failed", 0 },
    { "tool-fails.json", "15", 1 },
    { "image-missing.json", "60", 0 },
    { "power-cut.json", "unfinished,none", 0 },
    { "power-cut.json", "complete", 1 },
    { "routed-no-update.json", "none", 0 },
    { "power-refused.json", "power-refused", 0 },
    { "power-refused.json", "21", 0 },
    { "tool-fails.json", "power-refused", 1 },
    { "default-update.json", "power-refused", 1 },
    { "routed-no-update.json", "any", 0 },
    { "tool-fails.json", "complete,nonsense", 2 },
    { "tool-fails.json", "123", 2 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (std::string (C.example) + " --expect " + C.expect);
    const CommandRun R = Sim ("-q -o " + (mDir / "out").string () + " --expect " + C.expect + " " + Example (C.example));
    EXPECT_EQ (R.exit, C.exit) << R.output;
    if (C.exit == 1) {
      EXPECT_NE (R.output.find ("not as expected"), std::string::npos) << R.output;
    }
  }
  // A machine the platform cannot run (no HOB list: EDK II's HobLib stops at
  // its ASSERT) is exit 3. The earlier run's results in the folder stay
  // until the stopped run writes its own: a partial report marked as
  // stopped, with the platform's message and the boot's log.
  const fs::path Stop = mDir / "stopped";
  ASSERT_EQ (Sim ("-q -o " + Stop.string () + " " + Example ("default-update.json")).exit, 0);
  WriteText (mDir / "no-hob-list.json", R"({ "machine": { "hob_list": false }, "boots": [ {} ] })");
  const CommandRun Stopped = Sim ("-q -o " + Stop.string () + " " + (mDir / "no-hob-list.json").string ());
  EXPECT_EQ (Stopped.exit, 3) << Stopped.output;
  EXPECT_NE (Stopped.output.find ("the platform stopped"), std::string::npos) << Stopped.output;
  const json Partial = json::parse (ReadText (Stop / "report.json"), nullptr, false);
  ASSERT_TRUE (Partial.is_object ());
  EXPECT_EQ (Partial["stopped"]["boot"], 0);
  EXPECT_NE (Partial["stopped"]["message"].get<std::string> ().find ("ASSERT"), std::string::npos) << Partial.dump (2);
  EXPECT_FALSE (Partial["stopped"]["log"].empty ()) << Partial.dump (2);
  EXPECT_NE (ReadText (Stop / "summary.txt").find ("stopped: the virtual platform stopped the run: ASSERT"), std::string::npos);
  EXPECT_EQ (Tree (Stop), (std::set<std::string>{ ".vkflash-sim-manifest", "report.json", "summary.txt" }))
    << "the earlier run's screens went with its report";
  const CommandRun Help = Sim ("--help");
  EXPECT_EQ (Help.exit, 0);
  for (const char *Line : { "Exit status", "0  the boots ran", "1  ", "2  ", "3  ", "power-refused", "--version" }) {
    EXPECT_NE (Help.output.find (Line), std::string::npos) << Line;
  }
  const CommandRun Version = Sim ("--version");
  EXPECT_EQ (Version.exit, 0);
  EXPECT_EQ (Version.output, "vkflash-sim 1.0\n");
}

// The summary says per boot what the screen said, which image was used and
// why, what ended the boot, and that a power cut left the run unfinished.
TEST_F (SimTool, SummaryReadsAtAGlance)
{
  // A pending request and a boot that triggers no update checkpoint.
  WriteText (mDir / "no-trigger.json",
             R"({ "name": "no-trigger", "machine": { "secure_flash_info": { "update_pending": 1 } },
                  "boots": [ { "steps": [ { "trigger": "update3" } ] } ] })");
  const std::string NoTrigger = (mDir / "no-trigger.json").string ();
  struct Case {
    std::string               example;
    std::vector<std::string>  present;
    std::vector<std::string>  absent;
  } Cases[] = {
    { "tool-fails.json",
      { "screen: \"Update Failed!!!\" / \"EFI ERROR CODE: 21\" / \"Firmware update failed!!!\"", "result: EFI_ABORTED (code 21)",
        "image: file EFI\\Velkor\\vkflash.bin (661312 bytes) used; the file was deleted after the run", "end: a reset" },
      { "ended by returned" } },
    { "memory-capsule.json",
      { "screen: \"Update Complete!!!\"", "file EFI\\Velkor\\vkflash.bin (512 bytes) refused by the driver; the memory image at 0x30000000",
        "used instead", "end: the machine shut down (ResetSystem(2))" },
      {} },
    { "power-cut.json",
      { "result: unfinished", "cut off by a power loss", "end: a power cut" },
      { "result: EFI_SUCCESS", "screen: \"Update Complete" } },
    { "image-missing.json",
      { "screen: \"Update Failed!!!\" / \"EFI ERROR CODE: 60\" / \"ESP partition size not enough!!!\"", "no volume holds EFI\\Velkor\\vkflash.bin" },
      {} },
    { "power-refused.json",
      { "\"EFI ERROR CODE: 21\"", "the run stopped before the flash tool was loaded",
        "power: the power check refused the update: the battery charge is below 20 % (99)" },
      { "warning:" } },
    { "default-update.json", {}, { "power:", "warning:" } },
    { NoTrigger, { "boot 0: no update run", "warning: an update is pending (SecureFlashInfo UpdatePending 1) but the boot triggers no update checkpoint" }, {} },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.example);
    const fs::path Out = mDir / fs::path (C.example).filename ().replace_extension ();
    const std::string Scenario = C.example.find ('/') == std::string::npos ? Example (C.example.c_str ()) : C.example;
    ASSERT_EQ (Sim ("-q -o " + Out.string () + " " + Scenario).exit, 0);
    const std::string Summary = ReadText (Out / "summary.txt");
    for (const std::string &Text : C.present) {
      EXPECT_NE (Summary.find (Text), std::string::npos) << Text << "\n" << Summary;
    }
    for (const std::string &Text : C.absent) {
      EXPECT_EQ (Summary.find (Text), std::string::npos) << Text << "\n" << Summary;
    }
  }
  const json Report = json::parse (ReadText (mDir / "no-trigger" / "report.json"), nullptr, false);
  ASSERT_TRUE (Report.is_object ());
  EXPECT_EQ (Report["boots"][0]["warnings"].size (), 1u) << Report["boots"][0].dump (2);
}

// A run that writes no screen leaves no screens folder, not even an empty
// one; a folder of the user's stays.
TEST_F (SimTool, NoEmptyScreensFolder)
{
  const fs::path Out = mDir / "out";
  WriteText (mDir / "no-screens.json",
             R"({ "machine": { "secure_flash_info": { "update_pending": 1 }, "display": { "screens": false } },
                  "boots": [ { "steps": [ { "trigger": "update2" } ] } ] })");
  struct Case {
    const char   *name;
    std::string  scenario;
    bool         screens;  // the run writes screens
  } Cases[] = {
    { "no update run", Example ("routed-no-update.json"), false },
    { "an update with screens", Example ("default-update.json"), true },
    { "after it, no update run", Example ("routed-no-update.json"), false },
    { "screens again", Example ("tool-fails.json"), true },
    { "after them, screens off", (mDir / "no-screens.json").string (), false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const CommandRun R = Sim ("-q -o " + Out.string () + " " + C.scenario);
    ASSERT_EQ (R.exit, 0) << R.output;
    EXPECT_EQ (fs::exists (Out / "screens"), C.screens);
    EXPECT_TRUE (fs::exists (Out / "summary.txt"));
  }
  // The user's own empty screens folder is not vkflash-sim's to remove.
  const fs::path Theirs = mDir / "theirs";
  fs::create_directories (Theirs / "screens");
  ASSERT_EQ (Sim ("-q -o " + Theirs.string () + " " + Example ("routed-no-update.json")).exit, 0);
  EXPECT_TRUE (fs::is_directory (Theirs / "screens"));
}

// A run that a sanitizer stops exits with a status of its own, 70, not one of
// the outcomes 0 to 3; --help says so. The stop here is ASan's refusal of an
// allocation larger than the cap the environment sets, which both tools make
// early (the machine's memory).
TEST_F (SimTool, SanitizerStopHasItsOwnExitStatus)
{
#ifndef VK_SANITIZER_BUILD
  GTEST_SKIP () << "a build without sanitizers";
#else
  const std::string Image = std::string (VK_IMAGE_TOOL_PATH);
  const std::string Fixture = std::string (VK_FIXTURE_DIR) + "/tool-x64.signed.efi";
  struct Case {
    std::string  tool;
    std::string  arguments;
  } Cases[] = {
    { VK_SIM_PATH, "-q -o " + (mDir / "out").string () + " " + Example ("routed-no-update.json") },
    { Image, "inspect " + Fixture },
    { Image, "pack " + Fixture + " -o " + (mDir / "image.bin").string () },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.tool + " " + C.arguments);
    const CommandRun Stopped = Shell ("ASAN_OPTIONS=max_allocation_size_mb=1 " + C.tool + " " + C.arguments);
    EXPECT_EQ (Stopped.exit, 70) << Stopped.output;
    EXPECT_NE (Stopped.output.find ("ERROR: AddressSanitizer"), std::string::npos) << Stopped.output;
    const CommandRun Help = Shell (C.tool + " --help");
    EXPECT_EQ (Help.exit, 0);
    EXPECT_NE (Help.output.find ("  70 AddressSanitizer or UndefinedBehaviorSanitizer stopped the tool"), std::string::npos) << Help.output;
  }
#endif
}

// scripts/sim.sh from another folder: the scenario and -o are taken from
// where the user stands, and nothing lands in the repository.
TEST_F (SimTool, ScriptWorksFromAnyFolder)
{
  const fs::path Work = mDir / "work";
  fs::create_directories (Work / "mine");
  fs::copy_file (Example ("tool-fails.json"), Work / "mine" / "scenario.json");
  const std::string Before = ReadText (fs::path (VK_SOURCE_DIR) / "out" / "summary.txt");
  const std::string Command = "cd " + Work.string () + " && EDK2_DIR=" + VK_EDK2_DIR + " " + VK_SOURCE_DIR
                              + "/scripts/sim.sh -q --expect 21 ./mine/scenario.json -o results";
  const CommandRun R = Shell (Command);
  EXPECT_EQ (R.exit, 0) << R.output;
  EXPECT_TRUE (fs::exists (Work / "results" / "report.json")) << R.output;
  EXPECT_NE (ReadText (Work / "results" / "summary.txt").find ("scenario tool-fails"), std::string::npos);
  EXPECT_EQ (ReadText (fs::path (VK_SOURCE_DIR) / "out" / "summary.txt"), Before) << "nothing written into the repository";
  // Without arguments, the default update goes to out/ where the user stands.
  const CommandRun Default = Shell ("cd " + Work.string () + " && EDK2_DIR=" + VK_EDK2_DIR + " " + VK_SOURCE_DIR + "/scripts/sim.sh -q");
  EXPECT_EQ (Default.exit, 0) << Default.output;
  EXPECT_TRUE (fs::exists (Work / "out" / "report.json"));
  // A build that cannot run says why instead of failing silently.
  const CommandRun Broken = Shell ("cd " + Work.string () + " && EDK2_DIR=" + Work.string () + " " + VK_SOURCE_DIR + "/scripts/sim.sh -q");
  EXPECT_EQ (Broken.exit, 2);
  EXPECT_NE (Broken.output.find ("is not an EDK II tree"), std::string::npos) << Broken.output;
  EXPECT_NE (Broken.output.find ("building vkflash-sim failed"), std::string::npos) << Broken.output;
}

}  // namespace
