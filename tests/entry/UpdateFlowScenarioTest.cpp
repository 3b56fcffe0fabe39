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
#include "support/PeFixtures.h"

#include "devices/Display.h"
#include "devices/FlashPart.h"
#include <VkFlashNames.h>

namespace vk::test {
namespace {

using nlohmann::json;

constexpr const char *kImagePath = vk::names::kImagePathUtf8;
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

bool DrewPicture (const json &Boot, const std::string &Guid)
{
  return CountWhere (Boot, "pictures", "guid", Guid) != 0;
}

bool Called (const json &Boot, const char *List, const char *Field, const std::string &Value)
{
  return CountWhere (Boot, List, Field, Value) != 0;
}

bool VariableLeft (const json &Boot, const std::string &Name)
{
  return CountWhere (Boot, "variables", "name", Name) != 0;
}

// Whether the progress animation still drew once the result screen had
// begun: its ticks draw from the timer, above TPL_APPLICATION.
bool AnimatedOverTheResult (const json &Boot)
{
  uint64_t ResultAt = UINT64_MAX;
  for (const auto &T : Boot.value ("texts", json::array ())) {
    if (T["text"] == "Update Complete!!!" || T["text"] == "Update Failed!!!") {
      ResultAt = std::min<uint64_t> (ResultAt, T["at_ns"]);
    }
  }
  for (const auto &P : Boot.value ("pictures", json::array ())) {
    if (P["at_ns"].get<uint64_t> () >= ResultAt && P["tpl"].get<uint64_t> () > TPL_APPLICATION) {
      return true;
    }
  }
  return false;
}

// The container with its first stream claiming more bytes than its chunk holds.
Bytes WithOverlongFirstStream (Bytes Container)
{
  const uint32_t Overlong = 0x00FFFFFF;
  std::memcpy (Container.data () + 20, &Overlong, sizeof (Overlong));
  return Container;
}

// The ESP holds a file the search cannot use, and the requester left Capsule
// in memory: the run takes the memory path.
void AddUnusableFileAndMemoryImage (MachineConfig &Config, const Bytes &Capsule)
{
  Config.fileSystems.push_back ({ { FileSpec{ kImagePath, Bytes (4096, 0x5A) } }, false, false });
  CapsuleSpec Left;
  Left.address = 0x30000000;
  Left.data    = Capsule;
  Config.capsules.push_back (Left);
}

// SetVariable calls of "SecureFlashInfo" in a boot, from its call number From on.
size_t WritesOfSecureFlashInfo (const json &Boot, size_t From = 0)
{
  size_t Writes = 0;
  const json Calls = Boot.value ("variable_calls", json::array ());
  for (size_t I = From; I < Calls.size (); I++) {
    Writes += Calls[I]["call"] == "SetVariable" && Calls[I]["name"] == vk::names::kSecureFlashInfoUtf8;
  }
  return Writes;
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
  EXPECT_FALSE (VariableLeft (First, vk::names::kSecureFlashInfoUtf8));
  EXPECT_EQ (First["images_started"].size (), 1u);
  const json &Second = R["boots"][1];
  EXPECT_EQ (Second["ended_by"], "returned");
  EXPECT_TRUE (Second["update_status"].is_null ());
  ASSERT_EQ (Second["telsi_calls"].size (), 2u);
  EXPECT_EQ (Second["telsi_calls"][0]["function"], "$SEC");
  EXPECT_EQ (Second["telsi_calls"][1]["function"], "$SFL");
}

// At the update checkpoint the devices are connected first; the run draws
// its first screen only afterwards.
TEST (UpdateFlow, DevicesAreConnectedBeforeTheRun)
{
  const json Boot = RunDocument (Update ())["boots"][0];
  ASSERT_FALSE (Boot.value ("connect_calls", json::array ()).empty ());
  ASSERT_FALSE (Boot.value ("texts", json::array ()).empty ());
  uint64_t LastConnect = 0;
  for (const auto &C : Boot["connect_calls"]) {
    LastConnect = std::max<uint64_t> (LastConnect, C["at_ns"]);
  }
  EXPECT_LT (LastConnect, Boot["texts"][0]["at_ns"].get<uint64_t> ());
}

// The graphics output comes with the connection: a run after it draws what
// a machine with the GOP there from the start draws, and a run that skips the
// connection finds nothing to draw on.
TEST (UpdateFlow, GraphicsOutputComesWithTheConnection)
{
  const json Connected = RunDocument (Update ())["boots"][0];
  const json FromStart = RunDocument (Update ({ { "display", { { "on_connect", false } } } }))["boots"][0];
  ASSERT_EQ (Connected["graphics_output"].size (), 1u);
  ASSERT_FALSE (Connected["pictures"].empty ());
  EXPECT_LT (Connected["graphics_output"][0]["at_ns"].get<uint64_t> (), Connected["pictures"][0]["at_ns"].get<uint64_t> ());
  EXPECT_TRUE (FromStart.value ("graphics_output", json::array ()).empty ());
  for (const char *Key : { "pictures", "texts", "mode_sets", "console" }) {
    SCOPED_TRACE (Key);
    EXPECT_EQ (Connected.value (Key, json ()), FromStart.value (Key, json ()));
  }
  const json RunOnly = json::array ({ { { "steps", json::array ({ { { "trigger", "update1" } } }) } } });
  const json Skipped = RunDocument (Update ({ { "volumes_on_connect", false } }, RunOnly))["boots"][0];
  EXPECT_TRUE (Skipped["graphics_output"].empty ());
  EXPECT_TRUE (Skipped["pictures"].empty ());
  EXPECT_TRUE (Skipped["texts"].empty ());
  // The same run on a display that is there from the start draws.
  const json SkippedFromStart = RunDocument (Update ({ { "volumes_on_connect", false }, { "display", { { "on_connect", false } } } },
                                                     RunOnly))["boots"][0];
  EXPECT_FALSE (SkippedFromStart["texts"].empty ());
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
    // A run that handed the tool to the image loader ends with the reset
    // before SMM ready-to-lock; the others let the boot go on.
    const bool ToolLoaded = C.codeLine != nullptr && std::string (C.codeLine) != "EFI ERROR CODE: 60";
    EXPECT_EQ (Boot["ended_by"], ToolLoaded ? "reset" : "returned");
    EXPECT_EQ (Boot["update_status"], C.status);
    EXPECT_TRUE (Drew (Boot, "Update Failed!!!"));
    if (C.codeLine != nullptr) {
      EXPECT_TRUE (Drew (Boot, C.codeLine));
    }
    EXPECT_EQ (ImageDeleted (Boot), C.imageDeleted);
    EXPECT_FALSE (AnimatedOverTheResult (Boot));
    EXPECT_FALSE (VariableLeft (Boot, vk::names::kSecureFlashInfoUtf8));
    EXPECT_FALSE (VariableLeft (Boot, vk::names::kSecureFlashSetupModeUtf8));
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
  // The display mode is chosen before the power check: the firmware left
  // 800 x 600, the run sets 1920 x 1080 once, and the power screen is drawn in it.
  ASSERT_EQ (Boot["mode_sets"].size (), 1u);
  EXPECT_EQ (Boot["mode_sets"][0]["width"], 1920);
  size_t Messages = 0;
  for (const auto &T : Boot["texts"]) {
    if (T["text"] == "Please make sure system has adapter") {
      Messages++;
      EXPECT_EQ (T["y"], 1080 * 920 / 1000);
    }
  }
  EXPECT_EQ (Messages, 1u);
}

TEST (UpdateFlow, ActionBytes)
{
  struct Case {
    const char  *name;
    int         action;
    const char  *endedBy;
    size_t      results;   // result screens drawn
    int         lastProgress = 100;   // the tool's last report
  } Cases[] = {
    { "2: EC cold reboot", 2, "cold-reboot", 1 },
    // Before SMM ready-to-lock the run that returns ends with the reset.
    { "0: result twice, then the reset", 0, "reset", 2 },
    // The runner is still animating when the tool returns: it is stopped
    // before the result screen is drawn.
    { "0 after a tool that stopped at 40 %", 0, "reset", 2, 40 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const json Boot = RunDocument (Update ({ { "flash_tool", { { "progress", json::array ({ 0, C.lastProgress }) }, { "action_byte", C.action } } } }))["boots"][0];
    EXPECT_EQ (Boot["ended_by"], C.endedBy);
    EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Complete!!!"), C.results);
    EXPECT_TRUE (ImageDeleted (Boot));
    EXPECT_FALSE (AnimatedOverTheResult (Boot));
  }
}

// A run after SMM ready-to-lock: the lock box would refuse every save and SMM
// would refuse the library's message buffer (without a communication region
// SmmLockBoxDxeLib then asserts). The run makes no lock-box call and takes the
// post-update action as none, with or without a region.
TEST (UpdateFlow, RunAfterSmmLockLeavesTheLockBoxAlone)
{
  for (bool Region : { false, true }) {
    SCOPED_TRACE (Region);
    json Doc = Update ({ { "lock_box", { { "region_table", Region } } },
                         { "flash_tool", { { "progress", json::array ({ 0, 100 }) }, { "action_byte", 1 } } } },
                       json::array ({ { { "steps", json::array ({ { { "ready_to_lock", true } }, { { "trigger", "update2" } } }) } } }));
    const json Boot = RunDocument (Doc)["boots"][0];
    EXPECT_EQ (Boot["ended_by"], "returned");
    EXPECT_EQ (Boot["update_status"], "0x0000000000000000");
    EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Complete!!!"), 2u);
    EXPECT_EQ (Boot.value ("lock_box_calls", json::array ()).size (), 0u);
  }
}

// EDK II's image loader stops the machine at SMM ready-to-lock when an image
// from outside the firmware volumes was loaded after End of DXE, as the flash
// tool is. A run that loaded the tool and returns before the lock therefore
// ends the boot with a cold reset once its result is shown; one that loaded
// no tool, or ran after the lock, lets the boot go on through ready-to-lock.
TEST (UpdateFlow, ReturnedToolRunResetsBeforeSmmLock)
{
  const json ToolFails = { { "flash_tool", { { "progress", json::array ({ 0, 40 }) }, { "status", "EFI_DEVICE_ERROR" } } } };
  const json BeforeLock = json::array ({ { { "trigger", "update2" } }, { { "ready_to_lock", true } } });
  const json AfterLock  = json::array ({ { { "ready_to_lock", true } }, { { "trigger", "update2" } } });
  struct Case {
    const char  *name;
    json        machine;
    json        steps;
    const char  *endedBy;
    const char  *status;
    const char  *headline;
  } Cases[] = {
    { "tool fails", ToolFails, BeforeLock, "reset", "0x8000000000000015", "Update Failed!!!" },
    { "tool refused by the security check", { { "image_security", "refuse" } }, BeforeLock, "reset", "0x800000000000000F", "Update Failed!!!" },
    { "tool succeeds, action byte 0", { { "flash_tool", { { "progress", json::array ({ 0, 100 }) }, { "action_byte", 0 } } } }, BeforeLock,
      "reset", "0x0000000000000000", "Update Complete!!!" },
    { "no tool loaded: power refused", { { "ec", { { "power_flags", 2 }, { "battery_percent", 80 } } } }, BeforeLock, "returned",
      "0x8000000000000015", nullptr },
    { "tool fails after the lock", ToolFails, AfterLock, "returned", "0x8000000000000015", "Update Failed!!!" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const json Boot = RunDocument (Update (C.machine, json::array ({ { { "steps", C.steps } } })))["boots"][0];
    EXPECT_EQ (Boot["ended_by"], C.endedBy) << Boot.value ("end_reason", "");
    EXPECT_EQ (Boot["update_status"], C.status);
    if (C.headline != nullptr) {
      EXPECT_TRUE (Drew (Boot, C.headline));
    }
    EXPECT_FALSE (VariableLeft (Boot, vk::names::kSecureFlashInfoUtf8));
    EXPECT_FALSE (VariableLeft (Boot, vk::names::kSecureFlashSetupModeUtf8));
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
// The runs come after SMM ready-to-lock, where a run that loaded the tool
// returns instead of resetting.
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
    json Doc = Update (C.machine, json::array ({ { { "steps", json::array ({ { { "ready_to_lock", true } }, { { "trigger", "update2" } },
                                                                              { { "trigger", "update1" } } }) } } }));
    const json Boot = RunDocument (Doc)["boots"][0];
    EXPECT_EQ (Boot["ended_by"], "returned");
    EXPECT_EQ (Boot["update_status"], C.status);
    EXPECT_LE (Boot.value ("images_started", json::array ()).size (), 1u);
    EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Failed!!!"), 1u);
    EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Complete!!!"), 0u);
    // The rest of the second run's end stage still happens.
    EXPECT_FALSE (VariableLeft (Boot, vk::names::kSecureFlashInfoUtf8));
    EXPECT_FALSE (VariableLeft (Boot, vk::names::kSecureFlashSetupModeUtf8));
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
  // The result says the request could not be read, not that an update succeeded.
  EXPECT_EQ (Boot["update_status"], "0x8000000000000007");
  EXPECT_EQ (Boot.value ("images_started", json::array ()).size (), 0u);
  EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Complete!!!"), 0u);
  EXPECT_EQ (CountWhere (Boot, "texts", "text", "Update Failed!!!"), 0u);
  ASSERT_TRUE (VariableLeft (Boot, vk::names::kSecureFlashInfoUtf8));
  for (const auto &V : Boot["variables"]) {
    if (V["name"] == vk::names::kSecureFlashInfoUtf8) {
      Bytes Data;
      ASSERT_TRUE (FromHex (V["data"].get<std::string> (), Data));
      ASSERT_EQ (Data.size (), 14u);
      EXPECT_EQ (Data[12], 1);
    }
  }
}

// A "SecureFlashInfo" that no requester wrote: a time-based authenticated
// variable that an operating-system program created, one a boot program set
// NV+BS, a volatile one that a module dispatched before the driver creates on
// every boot. The variable service refuses every write and delete of it with
// the driver's attributes, so taking it for a request would run an update on
// every boot. No boot runs one or arms one: each makes the TELSI calls of a
// boot without an update, never writes the variable, and leaves it holding
// its own address, not the capsule's.
TEST (UpdateFlow, SecureFlashInfoWithForeignAttributesIsNoRequest)
{
  const Bytes Pending = InfoBytes (0x1000, 0x40000000, 1, 0);
  struct Case {
    const char  *name;
    uint32_t    attributes;
    Bytes       data;
  } Cases[] = {
    { "time-based authenticated (0x27)", 0x27, Pending },
    { "NV+BS", 3, Pending },
    { "NV+BS, longer than a record", 3, Bytes (20, 1) },
    { "volatile BS+RT", 6, Pending },
  };
  BootPlan Plan;
  BootStep Lock;
  Lock.kind  = BootStep::Kind::kReadyToLock;
  Plan.steps = { Trigger (gUpdateCheckpoint2Guid), Trigger (gUpdateCheckpoint1Guid), Lock, Trigger (gUpdateCheckpoint3Guid) };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.fileSystems.push_back ({ { FileSpec{ kImagePath, BuildSampleImage (SampleImageSpec{}) } }, false, false });
    Config.flashTool.progress = { 0, 100 };
    CapsuleSpec Capsule;
    Capsule.address = 0x30000000;
    Capsule.data    = Bytes (0x2000, 0x11);
    Config.capsules.push_back (Capsule);
    Machine M{ Config };
    const bool Volatile = (C.attributes & EFI_VARIABLE_NON_VOLATILE) == 0;
    if (Volatile) {
      M.onBootStart.push_back ([&](Boot &Bt) { Bt.variables.Put (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo, C.attributes, C.data); });
    } else {
      SetInfo (M, C.data, C.attributes);
    }
    for (int Index = 0; Index < 3; Index++) {
      SCOPED_TRACE (Index);
      std::optional<Variable> Left;
      const json B = M.RunBoot (Plan, [&](Boot &Bt) {
        if (const Variable *V = Bt.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo)) {
          Left = *V;
        }
      }).report;
      EXPECT_EQ (B["ended_by"], "returned");
      EXPECT_EQ (B.value ("images_started", json::array ()).size (), 0u);
      EXPECT_EQ (B.value ("texts", json::array ()).size (), 0u);
      ASSERT_EQ (B["checkpoints"]["registered"].size (), 1u);
      EXPECT_EQ (B["checkpoints"]["registered"][0]["guid"], GuidToString (gUpdateCheckpoint3Guid));
      ASSERT_EQ (B.value ("telsi_calls", json::array ()).size (), 2u);
      EXPECT_EQ (B["telsi_calls"][0]["function"], "$SEC");
      EXPECT_EQ (B["telsi_calls"][1]["function"], "$SFL");
      EXPECT_EQ (WritesOfSecureFlashInfo (B), 0u);
      ASSERT_TRUE (Left.has_value ());
      EXPECT_EQ (Left->attributes, C.attributes);
      EXPECT_EQ (Left->data, C.data);
    }
  }
}

// The run finds a "SecureFlashInfo" with other attributes than a requester's
// where the entry saw a request: it takes it for no request, runs no update
// and leaves the variable alone.
TEST (UpdateFlow, RunTakesAForeignSecureFlashInfoForNoRequest)
{
  using TriggerFn = EFI_STATUS EFIAPI (const EFI_GUID *);
  for (uint32_t Attributes : { 0x27u, 3u, 6u }) {
    SCOPED_TRACE (Attributes);
    MachineConfig Config;
    Config.fileSystems.push_back ({ { FileSpec{ kImagePath, BuildSampleImage (SampleImageSpec{}) } }, false, false });
    Config.flashTool.progress = { 0, 100 };
    Machine M{ Config };
    SetInfo (M, InfoBytes (0, 0, 1, 0));
    const Bytes Planted = InfoBytes (0x1000, 0x40000000, 1, 0);
    size_t CallsBefore = 0;
    const json Report = M.RunBoot ({}, [&](Boot &Bt) {
      Bt.variables.Put (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo, Attributes, Planted);
      CallsBefore = Bt.record.List ("variable_calls").size ();
      Bt.FindModule ("CheckpointTriggerDxe")->Function<TriggerFn> ("VkTriggerCheckpoint") (&gUpdateCheckpoint2Guid);
    }).report;
    // The entry saw the request and armed the run.
    EXPECT_EQ (Report["checkpoints"]["registered"].size (), 3u);
    EXPECT_EQ (Report["ended_by"], "returned");
    EXPECT_EQ (Report.value ("images_started", json::array ()).size (), 0u);
    EXPECT_EQ (Report.value ("texts", json::array ()).size (), 0u);
    EXPECT_EQ (Report["update_status"], "0x0000000000000000");
    EXPECT_EQ (WritesOfSecureFlashInfo (Report, CallsBefore), 0u);
    const Variable *Left = M.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo);
    ASSERT_NE (Left, nullptr);
    EXPECT_EQ (Left->attributes, Attributes);
    EXPECT_EQ (Left->data, Planted);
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
  AddUnusableFileAndMemoryImage (Config, Container);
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
    AddUnusableFileAndMemoryImage (Config, Container);
    Config.flashTool.progress   = { 0, 100 };
    Config.flashTool.status     = C.toolStatus;
    Config.flashTool.actionByte = C.actionByte;
    Machine M{ Config };
    SetInfo (M, InfoBytes (0, 0, 1, 1));
    BootPlan Plan;
    BootStep Boot;
    Boot.kind  = BootStep::Kind::kBootOptions;
    // After SMM ready-to-lock, so that the run returns.
    BootStep Lock;
    Lock.kind  = BootStep::Kind::kReadyToLock;
    Plan.steps = { Lock, Trigger (gUpdateCheckpoint2Guid), Boot };
    BootResult R = M.RunBoot (Plan);
    EXPECT_EQ (R.report["ended_by"], "returned");
    EXPECT_EQ (R.report["images_started"].size (), 1u);
    EXPECT_EQ (R.report["boot_options"], json::array ());
    EXPECT_EQ (R.report["load_file_handles"], json::array ());
  }
}

// What a run may change of the console: the system table's console handles
// and protocols, the text output's members and the display's mode switch.
struct ConsoleState {
  EFI_HANDLE                             inHandle, outHandle, errHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL         *conIn;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL        *conOut, *stdErr;
  UINT32                                 crc;
  EFI_TEXT_SET_MODE                      textSetMode;
  EFI_TEXT_CLEAR_SCREEN                  clearScreen;
  EFI_TEXT_STRING                        outputString;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE  gopSetMode;
  bool operator== (const ConsoleState &) const = default;
};

ConsoleState ConsoleOf (Boot &Bt)
{
  const EFI_SYSTEM_TABLE *St = Bt.SystemTable ();
  return { St->ConsoleInHandle, St->ConsoleOutHandle, St->StandardErrorHandle, St->ConIn, St->ConOut, St->StdErr, St->Hdr.CRC32,
           St->ConOut->SetMode, St->ConOut->ClearScreen, St->ConOut->OutputString, Display::Of (Bt)->gop.protocol.SetMode };
}

// A run that returns lets the boot go on: it gives the console back as it
// found it, the system table's consoles (which the connection before the run
// set from the console variables) and the members it replaced, so that what
// the boot runs next writes to the screen and sets its mode. The firmware
// left 1920 x 1080, so the run locked the mode switch.
TEST (UpdateFlow, ConsoleGivenBackWhenTheBootGoesOn)
{
  using TriggerFn = EFI_STATUS EFIAPI (const EFI_GUID *);
  struct Case {
    const char                    *name;
    void                          (*setup) (MachineConfig &);
    const EFI_GUID                *checkpoint;
  } Cases[] = {
    { "power refused", [](MachineConfig &C) { C.ec.powerFlags = 2; }, &gUpdateCheckpoint2Guid },
    { "no image", [](MachineConfig &C) { C.fileSystems.clear (); }, &gUpdateCheckpoint2Guid },
    { "the tool fails", [](MachineConfig &C) { C.flashTool.status = EFI_DEVICE_ERROR; }, &gUpdateCheckpoint2Guid },
    { "complete, action byte 0", [](MachineConfig &C) { C.flashTool.actionByte = 0; }, &gUpdateCheckpoint2Guid },
    { "the tool fails, run without the connection", [](MachineConfig &C) { C.flashTool.status = EFI_DEVICE_ERROR; },
      &gUpdateCheckpoint1Guid },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.display.mode     = 2;
    Config.display.onConnect = false;
    Config.fileSystems.push_back ({ { FileSpec{ kImagePath, BuildSampleImage (SampleImageSpec{}) } }, false, false });
    Config.flashTool.progress   = { 0, 100 };
    Config.flashTool.actionByte = 1;
    C.setup (Config);
    Machine M{ Config };
    SetInfo (M, InfoBytes (0, 0, 1, 0));
    M.RunBoot ({}, [&](Boot &Bt) {
      const ConsoleState Before = ConsoleOf (Bt);
      Bt.FindModule ("CheckpointTriggerDxe")->Function<TriggerFn> ("VkTriggerCheckpoint") (C.checkpoint);
      EXPECT_TRUE (Drew (Bt.record.extra, "Update Failed!!!") || Drew (Bt.record.extra, "Update Complete!!!"));
      const ConsoleState After = ConsoleOf (Bt);
      EXPECT_EQ (After.inHandle, Before.inHandle);
      EXPECT_EQ (After.outHandle, Before.outHandle);
      EXPECT_EQ (After.errHandle, Before.errHandle);
      EXPECT_EQ (After.conIn, Before.conIn);
      EXPECT_EQ (After.conOut, Before.conOut);
      EXPECT_EQ (After.stdErr, Before.stdErr);
      EXPECT_EQ (After.crc, Before.crc);
      EXPECT_TRUE (After == Before);
      // The boot manager's text reaches the screen, and its mode change the GOP.
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Bt.SystemTable ()->ConOut;
      CHAR16 Menu[] = { 'B', 'o', 'o', 't', 0 };
      EXPECT_EQ (ConOut->OutputString (ConOut, Menu), EFI_SUCCESS);
      EXPECT_EQ (Bt.record.List ("console").back (), "Boot");
      Display &D = *Display::Of (Bt);
      EXPECT_EQ (D.gop.protocol.SetMode (&D.gop.protocol, 1), EFI_SUCCESS);
      EXPECT_EQ (D.Width (), 1024u);
    });
  }
}

// The failure rows of the image in memory: each decompression failure keeps
// its own status and shows its code.
TEST (UpdateFlow, MemoryPathFailureRows)
{
  const Bytes Image     = BuildSampleImage (SampleImageSpec{});
  const Bytes Container = vk::image::CompressImage (Image, 0x20000);
  const Bytes Broken    = WithOverlongFirstStream (Container);
  uint32_t Decompressed = 0;
  std::memcpy (&Decompressed, Container.data () + 4, sizeof (Decompressed));
  struct Case {
    const char               *name;
    const Bytes              *capsule;
    std::optional<FaultRule> fault;
    const char               *status;
    const char               *codeLine;
  } Cases[] = {
    { "a chunk fails", &Broken, std::nullopt, "0x8000000000000002", "EFI ERROR CODE: 02" },
    { "no scratch area", &Container, Fault ("AllocatePool", {}, 13376), "0x8000000000000005", "EFI ERROR CODE: 05" },
    { "no output buffer", &Container, Fault ("AllocatePool", {}, Decompressed), "0x8000000000000005", "EFI ERROR CODE: 05" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    AddUnusableFileAndMemoryImage (Config, *C.capsule);
    Machine M{ Config };
    SetInfo (M, InfoBytes (0, 0, 1, 1));
    BootPlan Plan;
    Plan.steps = { Trigger (gUpdateCheckpoint2Guid) };
    if (C.fault) {
      Plan.faults.Add (*C.fault);
    }
    const json Boot = M.RunBoot (Plan).report;
    EXPECT_EQ (Boot["ended_by"], "returned");
    EXPECT_EQ (Boot["update_status"], C.status);
    EXPECT_TRUE (Drew (Boot, "Update Failed!!!"));
    EXPECT_TRUE (Drew (Boot, C.codeLine));
    EXPECT_EQ (Boot.value ("images_loaded", json::array ()).size (), 0u);
  }
}

// A signed tool whose code section wraps (the four-byte change that made
// EDK II's loader zero 4 GiB) is refused on each path before the loader sees
// it, and the run ends with code 15; the same tool unchanged is loaded.
TEST (UpdateFlow, ToolOfBrokenFormReachesNoLoader)
{
  enum class Path { kFile, kMemory, kCompressed };
  struct Case {
    const char  *name;
    Path        path;
    bool        broken;
  } Cases[] = {
    { "file", Path::kFile, true }, { "memory", Path::kMemory, true }, { "compressed container", Path::kCompressed, true },
    { "file, sound tool", Path::kFile, false }, { "memory, sound tool", Path::kMemory, false },
    { "compressed container, sound tool", Path::kCompressed, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const Bytes Tool = C.broken ? ToolWithWrappingSection () : SignedX64 ();
    MachineConfig Config;
    if (C.path == Path::kFile) {
      Config.fileSystems.push_back ({ { FileSpec{ kImagePath, vk::image::WrapWithHeader (Tool) } }, false, false });
    } else {
      AddUnusableFileAndMemoryImage (Config, C.path == Path::kMemory ? vk::image::WrapWithHeader (Tool)
                                                                     : vk::image::CompressImage (vk::image::WrapWithHeader (Tool), 0x800));
    }
    Config.flashTool.progress   = { 0, 100 };
    Config.flashTool.actionByte = 0;
    Machine M{ Config };
    SetInfo (M, InfoBytes (0, 0, 1, C.path == Path::kCompressed ? 1 : 0));
    BootPlan Plan;
    Plan.steps = { Trigger (gUpdateCheckpoint2Guid) };
    const json Boot = M.RunBoot (Plan).report;
    EXPECT_EQ (Boot["ended_by"], C.broken ? "returned" : "reset");
    EXPECT_EQ (Boot.value ("images_loaded", json::array ()).size (), C.broken ? 0u : 1u);
    EXPECT_EQ (Boot["update_status"], C.broken ? "0x800000000000000F" : "0x0000000000000000");
    EXPECT_EQ (Drew (Boot, "EFI ERROR CODE: 15"), C.broken);
  }
}

// An image that spans two ranges of the map, each reported memory, is used.
TEST (UpdateFlow, MemoryImageAcrossTwoRangesIsUsed)
{
  const Bytes Image = BuildSampleImage (SampleImageSpec{});
  ASSERT_GT (Image.size (), 2 * platform::kPageSize);
  MachineConfig Config;
  Config.fileSystems.push_back ({ { FileSpec{ kImagePath, Bytes (64, 0x5A) } }, false, false });
  CapsuleSpec Capsule;
  Capsule.address     = 0x30000000;
  Capsule.data        = Image;
  Capsule.regionPages = 1;   // the first page is taken, the rest is free memory
  Config.capsules.push_back (Capsule);
  Config.flashTool.progress   = { 0, 100 };
  Config.flashTool.actionByte = 0;
  Machine M{ Config };
  SetInfo (M, InfoBytes (static_cast<uint32_t>(Image.size ()), 0x30000000, 1, 0));
  BootPlan Plan;
  Plan.capsules = false;
  Plan.steps    = { Trigger (gUpdateCheckpoint2Guid) };
  const json Boot = M.RunBoot (Plan).report;
  EXPECT_EQ (Boot["update_status"], "0x0000000000000000");
  EXPECT_EQ (Boot.value ("images_loaded", json::array ()).size (), 1u);
}

// A memory image the platform never reported is refused without a look at it.
TEST (UpdateFlow, MemoryImageOutsideReportedMemoryIsRefused)
{
  struct Case {
    const char *name;
    uint64_t    address;
    uint32_t    size;
  } Cases[] = { { "address 0", 0, 4096 }, { "size 0", 0x30000000, 0 }, { "outside RAM", 0x7F000000, 4096 },
                { "in the flash window (MMIO)", kFlashWindowBase, 4096 },
                { "one byte past the end of RAM", RamArena::Get ().Base () + RamArena::Get ().Size () - 4096, 4097 } };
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

// What the driver still holds when a run has returned: only what the Parts
// keep on purpose. The checkpoint registry's headers and records live for
// the boot; the flash map copy is published; the image file's buffer and
// the PD row buffer are never freed; the capsule region stays reserved.
// Everything else (the decompression buffers, names, maps, lines, pictures)
// must have been freed, so a missing free fails here.
TEST (UpdateFlow, CleanupLeavesOnlyWhatIsKeptOnPurpose)
{
  const Bytes Image     = BuildSampleImage (SampleImageSpec{});
  const Bytes Container = vk::image::CompressImage (Image, 0x20000);
  const Bytes Broken    = WithOverlongFirstStream (Container);
  enum class Source { kFile, kMissing, kCompressed, kBrokenChunk, kNotPending, kPowerRefused, kLoadImageFails };
  const std::string kFileBuffer = "ReadUpdateImageFile:" + std::to_string (Image.size ());
  struct Case {
    const char               *name;
    Source                   source;
    std::vector<std::string> kept;   // besides the registry, as "site:size" (pages: "site:pages pages")
  } Cases[] = {
    { "file image", Source::kFile, { "FlashDeviceMapConstructor:132", kFileBuffer, "ReadPdVersionsFromImage:256" } },
    { "image file missing", Source::kMissing, { "FlashDeviceMapConstructor:132" } },
    // The tags are looked for in the compressed bytes: no PD line, no row buffer.
    { "compressed image in memory", Source::kCompressed, { "FlashDeviceMapConstructor:132", "SecureFlashDriverEntry:8704 pages" } },
    { "a chunk fails", Source::kBrokenChunk, { "FlashDeviceMapConstructor:132", "SecureFlashDriverEntry:8704 pages" } },
    { "nothing pending", Source::kNotPending, { "FlashDeviceMapConstructor:132" } },
    { "power refused", Source::kPowerRefused, { "FlashDeviceMapConstructor:132", kFileBuffer, "ReadPdVersionsFromImage:256" } },
    { "LoadImage fails", Source::kLoadImageFails, { "FlashDeviceMapConstructor:132", kFileBuffer, "ReadPdVersionsFromImage:256" } },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.flashTool.progress   = { 0, 100 };
    Config.flashTool.actionByte = 0;
    const bool Memory = C.source == Source::kCompressed || C.source == Source::kBrokenChunk;
    if (Memory) {
      AddUnusableFileAndMemoryImage (Config, C.source == Source::kBrokenChunk ? Broken : Container);
    } else if (C.source != Source::kMissing) {
      Config.fileSystems.push_back ({ { FileSpec{ kImagePath, Image } }, false, false });
    }
    if (C.source == Source::kPowerRefused) {
      Config.ec.powerFlags = 2;
    }
    Machine M{ Config };
    SetInfo (M, InfoBytes (0, 0, C.source == Source::kNotPending ? 0 : 1, Memory ? 1 : 0));
    BootPlan Plan;
    Plan.steps = { Trigger (gUpdateCheckpoint2Guid) };
    if (C.source == Source::kLoadImageFails) {
      Plan.faults.Add (Fault ("LoadImage", { 1 }, std::nullopt, EFI_LOAD_ERROR));
    }
    const json Report = M.RunBoot (Plan).report;
    const bool ToolLoaded = C.source != Source::kMissing && C.source != Source::kBrokenChunk && C.source != Source::kNotPending
                            && C.source != Source::kPowerRefused;
    ASSERT_EQ (Report["ended_by"], ToolLoaded ? "reset" : "returned");
    const json &Held = Report["driver_memory_held"];
    std::vector<std::string> Kept;
    for (const auto &Block : Held["pool"]) {
      const std::string Site = Block["site"];
      if (Site == "CheckpointConstructor" || Site == "CheckpointRegisterHandler" || Site == "CheckpointTrigger") {
        continue;
      }
      Kept.push_back (Site + ":" + std::to_string (Block["size"].get<uint64_t> ()));
    }
    for (const auto &Range : Held["pages"]) {
      Kept.push_back (Range["site"].get<std::string> () + ":" + std::to_string (Range["pages"].get<uint64_t> ()) + " pages");
    }
    std::sort (Kept.begin (), Kept.end ());
    std::vector<std::string> Expected = C.kept;
    std::sort (Expected.begin (), Expected.end ());
    EXPECT_EQ (Kept, Expected) << Held.dump () << Report["update_status"];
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
