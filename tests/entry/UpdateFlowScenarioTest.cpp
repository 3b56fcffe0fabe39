// Whole update runs, from the checkpoint to the end of the boot, as scenarios
// of the simulator describe them: every failure row of the run and the edge
// cases of the post-update action.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "image/ImageBuild.h"
#include "scenario/SampleImage.h"
#include "scenario/Scenario.h"
#include "support/Harness.h"

namespace vk::test {
namespace {

using nlohmann::json;

constexpr const char *kImagePath = "EFI\\Velkor\\vkflash.bin";
constexpr const char *kEspPicture = "E8B9F0A0-A2B3-4C8A-876E-6C0D01BCEB5B";

json ImageFile (json Sample = json::object ())
{
  return { { "files", json::array ({ { { "path", kImagePath }, { "sample_image", Sample } } }) } };
}

// A pending update with the sample image on the ESP, good power and a tool
// that reports a short run; Machine and Boots add to or replace parts of it.
json Update (json Machine = json::object (), json Boots = json::array ({ { { "steps", json::array ({ { { "trigger", "update2" } } }) } } }))
{
  json M = { { "secure_flash_info", { { "update_pending", 1 } } },
             { "file_systems", json::array ({ ImageFile () }) },
             { "flash_tool", { { "progress", json::array ({ 0, 50, 100 }) }, { "step_ms", 100 } } } };
  for (auto &[Key, Value] : Machine.items ()) {
    M[Key] = Value;
  }
  return { { "name", "update" }, { "machine", M }, { "boots", Boots } };
}

json RunDocument (const json &Document)
{
  return RunScenario (ParseScenario (Document));
}

bool Drew (const json &Boot, const std::string &Text)
{
  for (const auto &T : Boot.value ("texts", json::array ())) {
    if (T["text"] == Text) {
      return true;
    }
  }
  return false;
}

bool DrewPicture (const json &Boot, const std::string &Guid)
{
  for (const auto &P : Boot.value ("pictures", json::array ())) {
    if (P["guid"] == Guid) {
      return true;
    }
  }
  return false;
}

bool Called (const json &Boot, const char *List, const char *Field, const std::string &Value)
{
  return CountWhere (Boot, List, Field, Value) != 0;
}

bool VariableLeft (const json &Boot, const std::string &Name)
{
  for (const auto &V : Boot["variables"]) {
    if (V["name"] == Name) {
      return true;
    }
  }
  return false;
}

bool ImageDeleted (const json &Boot)
{
  return Called (Boot, "file_calls", "call", "Delete");
}

TEST (UpdateFlow, FileImageToShutdownThenTelsiCalls)
{
  json Doc = Update ({}, json::array ({ { { "steps", json::array ({ { { "trigger", "update2" } } }) } },
                                        { { "steps", json::array ({ { { "ready_to_lock", true } }, { { "trigger", "update3" } } }) } } }));
  const json R = RunDocument (Doc);
  const json &First = R["boots"][0];
  EXPECT_EQ (First["ended_by"], "shutdown");
  EXPECT_EQ (First["update_status"], "0x0000000000000000");
  EXPECT_TRUE (Drew (First, "Update Complete!!!"));
  EXPECT_TRUE (ImageDeleted (First));
  EXPECT_FALSE (VariableLeft (First, "SecureFlashInfo"));
  EXPECT_EQ (First["images_started"].size (), 1u);
  const json &Second = R["boots"][1];
  EXPECT_EQ (Second["ended_by"], "returned");
  EXPECT_TRUE (Second["update_status"].is_null ());
  ASSERT_EQ (Second["telsi_calls"].size (), 2u);
  EXPECT_EQ (Second["telsi_calls"][0]["function"], "$SEC");
  EXPECT_EQ (Second["telsi_calls"][1]["function"], "$SFL");
}

// Rows of the run's failure table that end in the end stage, each with the
// status it leaves and what it shows.
TEST (UpdateFlow, FailureRows)
{
  struct Case {
    const char  *name;
    json        machine;
    json        faults;
    const char  *status;
    const char  *codeLine;   // null: no code line expected
    bool        imageDeleted;
  } Cases[] = {
    { "image file missing", { { "file_systems", json::array () } }, json::array (), "0x800000000000003C", "EFI ERROR CODE: 60", false },
    { "no AC adapter", { { "ec", { { "power_flags", 2 }, { "battery_percent", 80 } } } }, json::array (), "0x8000000000000015", nullptr, false },
    { "no battery", { { "ec", { { "power_flags", 1 } } } }, json::array (), "0x8000000000000015", nullptr, false },
    { "battery low", { { "ec", { { "power_flags", 3 }, { "battery_percent", 10 } } } }, json::array (), "0x8000000000000015", nullptr, false },
    { "LoadImage fails", {}, json::array ({ { { "op", "LoadImage" } } }), "0x800000000000000F", "EFI ERROR CODE: 15", false },
    { "image refused by the security check", { { "image_security", "refuse" } }, json::array (), "0x800000000000000F", "EFI ERROR CODE: 15", false },
    { "StartImage fails", { { "flash_tool", { { "progress", json::array ({ 0, 40 }) }, { "status", "EFI_DEVICE_ERROR" } } } },
      json::array (), "0x8000000000000015", "EFI ERROR CODE: 21", true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    json Doc = Update (C.machine);
    Doc["boots"][0]["faults"] = C.faults;
    const json Boot = RunDocument (Doc)["boots"][0];
    EXPECT_EQ (Boot["ended_by"], "returned");
    EXPECT_EQ (Boot["update_status"], C.status);
    EXPECT_TRUE (Drew (Boot, "Update Failed!!!"));
    if (C.codeLine != nullptr) {
      EXPECT_TRUE (Drew (Boot, C.codeLine));
    }
    EXPECT_EQ (ImageDeleted (Boot), C.imageDeleted);
    EXPECT_FALSE (VariableLeft (Boot, "SecureFlashInfo"));
    EXPECT_FALSE (VariableLeft (Boot, "SecureFlashSetupMode"));
    EXPECT_TRUE (Called (Boot, "protocol_calls", "guid", "2719F233-DD1A-ABCD-A9DC-AAE07B6788F2"));
    // Nothing the run loaded or published outlives it.
    EXPECT_EQ (Boot["images_left_loaded"], json::array ());
    EXPECT_EQ (Boot["load_file_handles"], json::array ());
  }
}

TEST (UpdateFlow, MissingImageShowsTheEspPicture)
{
  const json Boot = RunDocument (Update ({ { "file_systems", json::array () } }))["boots"][0];
  EXPECT_TRUE (DrewPicture (Boot, kEspPicture));
}

TEST (UpdateFlow, PowerRefusalShowsThePowerScreenAndRunsNoTool)
{
  const json Boot = RunDocument (Update ({ { "ec", { { "power_flags", 2 } } } }))["boots"][0];
  EXPECT_EQ (Boot.value ("images_started", json::array ()).size (), 0u);
  EXPECT_FALSE (ImageDeleted (Boot));
}

TEST (UpdateFlow, ActionBytes)
{
  struct Case {
    const char  *name;
    int         action;
    const char  *endedBy;
    size_t      results;   // result screens drawn
  } Cases[] = {
    { "2: EC cold reboot", 2, "cold-reboot", 1 },
    { "0: result twice, the handler returns", 0, "returned", 2 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const json Boot = RunDocument (Update ({ { "flash_tool", { { "progress", json::array ({ 0, 100 }) }, { "action_byte", C.action } } } }))["boots"][0];
    EXPECT_EQ (Boot["ended_by"], C.endedBy);
    EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Complete!!!"), C.results);
    EXPECT_TRUE (ImageDeleted (Boot));
  }
}

TEST (UpdateFlow, ColdRebootRequestBytes)
{
  const json Boot = RunDocument (Update ({ { "flash_tool", { { "progress", json::array ({ 100 }) }, { "action_byte", 2 } } } }))["boots"][0];
  const json &Last = Boot["ec_exchanges"].back ();
  EXPECT_EQ (Last["command"], 0xD2);
  // Request header (version 3, checksum, command 0x00D2, version 0, reserved, 4 data bytes), then 04 00 00 00.
  EXPECT_EQ (Last["request"].get<std::string> ().substr (16), "04000000");
}

// The first run returns; the second checkpoint's run finds nothing pending.
// It carried out no update, so it has no result of its own: the failure the
// first run published and showed stays, and no "Update Complete!!!" follows.
TEST (UpdateFlow, BothCheckpointsTriggered)
{
  struct Case {
    const char  *name;
    json        machine;
    const char  *status;
  } Cases[] = {
    { "tool fails", { { "flash_tool", { { "progress", json::array ({ 0 }) }, { "status", "EFI_DEVICE_ERROR" } } } }, "0x8000000000000015" },
    { "power refused", { { "ec", { { "power_flags", 2 }, { "battery_percent", 80 } } } }, "0x8000000000000015" },
    { "image file missing", { { "file_systems", json::array () } }, "0x800000000000003C" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    json Doc = Update (C.machine, json::array ({ { { "steps", json::array ({ { { "trigger", "update2" } }, { { "trigger", "update1" } } }) } } }));
    const json Boot = RunDocument (Doc)["boots"][0];
    EXPECT_EQ (Boot["ended_by"], "returned");
    EXPECT_EQ (Boot["update_status"], C.status);
    EXPECT_LE (Boot.value ("images_started", json::array ()).size (), 1u);
    EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Failed!!!"), 1u);
    EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Complete!!!"), 0u);
    // The rest of the second run's end stage still happens.
    EXPECT_FALSE (VariableLeft (Boot, "SecureFlashInfo"));
    EXPECT_FALSE (VariableLeft (Boot, "SecureFlashSetupMode"));
  }
}

// The run's read of the request fails with an error: it does not consume the
// request (it stays for the next boot), runs no tool and shows no result.
TEST (UpdateFlow, FailedReadOfTheRequestKeepsIt)
{
  json Doc = Update ();
  // Call 1 is the entry's read; call 2 the run's.
  Doc["boots"][0]["faults"] = json::array ({ { { "op", "GetVariable" }, { "guid", GuidToString (gSecureFlashInfoGuid) },
                                               { "calls", json::array ({ 2 }) }, { "status", "EFI_DEVICE_ERROR" } } });
  const json Boot = RunDocument (Doc)["boots"][0];
  EXPECT_EQ (Boot["ended_by"], "returned");
  EXPECT_EQ (Boot.value ("images_started", json::array ()).size (), 0u);
  EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Complete!!!"), 0u);
  EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Failed!!!"), 0u);
  ASSERT_TRUE (VariableLeft (Boot, "SecureFlashInfo"));
  for (const auto &V : Boot["variables"]) {
    if (V["name"] == "SecureFlashInfo") {
      Bytes Data;
      ASSERT_TRUE (FromHex (V["data"].get<std::string> (), Data));
      ASSERT_EQ (Data.size (), 14u);
      EXPECT_EQ (Data[12], 1);
    }
  }
}

// The tool's run is cut off: the record stays in flash, and the next boot of
// the same machine runs no update and still sees it.
TEST (UpdateFlow, PowerCutDuringTheToolLeavesTheRecord)
{
  json Doc = Update ({ { "flash_tool", { { "progress", json::array ({ 0, 30, 60 }) }, { "power_cut_after", 2 } } } },
                     json::array ({ { { "steps", json::array ({ { { "trigger", "update2" } } }) } }, { { "steps", json::array ({ { { "trigger", "update2" } } }) } } }));
  const json R = RunDocument (Doc);
  EXPECT_EQ (R["boots"][0]["ended_by"], "power-cut");
  const std::string Marker = "f6d428ebbe52d547badfdc904a7ae569";
  EXPECT_EQ (R["boots"][0]["record_area"].get<std::string> ().substr (0, Marker.size ()), Marker);
  const json &Next = R["boots"][1];
  EXPECT_EQ (Next["checkpoints"]["registered"].size (), 1u);  // only the TELSI call: nothing pending
  EXPECT_TRUE (Next["update_status"].is_null ());
  EXPECT_EQ (Next["record_area"].get<std::string> ().substr (0, Marker.size ()), Marker);
}

// A file that is present but unusable falls back to the compressed image the
// requester left in memory.
TEST (UpdateFlow, CompressedMemoryImageAfterAnUnusableFile)
{
  const Bytes Image = BuildSampleImage (SampleImageSpec{});
  const Bytes Container = vk::image::CompressImage (Image, 0x20000);
  MachineConfig Config;
  Config.fileSystems.push_back ({ { FileSpec{ kImagePath, Bytes (4096, 0x5A) } }, false, false });
  CapsuleSpec Capsule;
  Capsule.address = 0x30000000;
  Capsule.data    = Container;
  Config.capsules.push_back (Capsule);
  Config.flashTool.progress = { 0, 100 };
  Config.flashTool.actionByte = 0;
  Machine M{ Config };
  SetInfo (M, InfoBytes (0, 0, 1, 1));
  BootPlan Plan;
  Plan.steps = { Trigger (gUpdateCheckpoint2Guid) };
  BootResult R = M.RunBoot (Plan);
  EXPECT_EQ (R.report["update_status"], "0x0000000000000000");
  ASSERT_EQ (R.report["images_loaded"].size (), 1u);
  // The search found no usable file, so the run has no file to delete.
  EXPECT_FALSE (ImageDeleted (R.report));
}

// A run that returns without a reset, on the memory path: the boot manager
// that runs next boots every load-file handle it finds. The tool's handle
// must be gone, since its device path names the decompression output the run
// has freed (AddressSanitizer reports the read if it is not).
TEST (UpdateFlow, RunThatReturnsLeavesNothingToBoot)
{
  const Bytes Image = BuildSampleImage (SampleImageSpec{});
  const Bytes Container = vk::image::CompressImage (Image, 0x20000);
  struct Case {
    const char  *name;
    EFI_STATUS  toolStatus;
    uint8_t     actionByte;
  } Cases[] = { { "tool fails", EFI_DEVICE_ERROR, 1 }, { "action byte 0", EFI_SUCCESS, 0 }, { "action byte 3", EFI_SUCCESS, 3 } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.fileSystems.push_back ({ { FileSpec{ kImagePath, Bytes (4096, 0x5A) } }, false, false });
    CapsuleSpec Capsule;
    Capsule.address = 0x30000000;
    Capsule.data    = Container;
    Config.capsules.push_back (Capsule);
    Config.flashTool.progress   = { 0, 100 };
    Config.flashTool.status     = C.toolStatus;
    Config.flashTool.actionByte = C.actionByte;
    Machine M{ Config };
    SetInfo (M, InfoBytes (0, 0, 1, 1));
    BootPlan Plan;
    BootStep Boot;
    Boot.kind  = BootStep::Kind::kBootOptions;
    Plan.steps = { Trigger (gUpdateCheckpoint2Guid), Boot };
    BootResult R = M.RunBoot (Plan);
    EXPECT_EQ (R.report["ended_by"], "returned");
    EXPECT_EQ (R.report["images_started"].size (), 1u);
    EXPECT_EQ (R.report["boot_options"], json::array ());
    EXPECT_EQ (R.report["load_file_handles"], json::array ());
  }
}

// A memory image the platform never reported is refused without a look at it.
TEST (UpdateFlow, MemoryImageOutsideReportedMemoryIsRefused)
{
  struct Case {
    const char *name;
    uint64_t    address;
    uint32_t    size;
  } Cases[] = { { "address 0", 0, 4096 }, { "size 0", 0x30000000, 0 }, { "outside RAM", 0x7F000000, 4096 } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.fileSystems.push_back ({ { FileSpec{ kImagePath, Bytes (64, 0x5A) } }, false, false });
    Machine M{ Config };
    SetInfo (M, InfoBytes (C.size, C.address, 1, 0));
    BootPlan Plan;
    Plan.steps = { Trigger (gUpdateCheckpoint2Guid) };
    BootResult R = M.RunBoot (Plan);
    EXPECT_EQ (R.report["update_status"], "0x800000000000000F");
    EXPECT_EQ (R.report.value ("images_loaded", json::array ()).size (), 0u);
  }
}

// The simulator as a person runs it: the default update, its files and exit status.
TEST (Simulator, DefaultUpdateWritesReportSummaryAndScreens)
{
  const auto Dir = std::filesystem::temp_directory_path () / ("vkflash-sim-" + std::to_string (getpid ()));
  const std::string Command = std::string (VK_SIM_PATH) + " -q -o " + Dir.string ();
  const int Status = std::system (Command.c_str ());
  ASSERT_TRUE (WIFEXITED (Status));
  EXPECT_EQ (WEXITSTATUS (Status), 0);
  std::ifstream In (Dir / "report.json");
  const json Report = json::parse (In);
  EXPECT_EQ (Report["boots"][0]["ended_by"], "shutdown");
  EXPECT_GE (Report["boots"][0]["screens"].size (), 3u);
  for (const auto &Screen : Report["boots"][0]["screens"]) {
    EXPECT_TRUE (std::filesystem::exists (Screen.get<std::string> ()));
  }
  EXPECT_TRUE (std::filesystem::exists (Dir / "summary.txt"));
  std::filesystem::remove_all (Dir);

  const std::string Bad = std::string (VK_SIM_PATH) + " /nonexistent.json -q -o " + Dir.string () + " 2>/dev/null";
  const int BadStatus = std::system (Bad.c_str ());
  EXPECT_EQ (WEXITSTATUS (BadStatus), 2);
}

}  // namespace
}  // namespace vk::test
