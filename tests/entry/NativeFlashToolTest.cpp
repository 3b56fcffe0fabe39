// A real X64 flash tool, built with gnu-efi and signed, run natively inside
// the update run: its own code finds the progress protocol, reports its
// values, calls the disabled ResetSystem and ends by returning or through
// Exit; the update run takes its status as from any tool.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "scenario/SampleImage.h"
#include "scenario/Scenario.h"
#include "support/ImageFixtures.h"
#include <VkFlashNames.h>

namespace vk::test {
namespace {

using nlohmann::json;

constexpr const char *kToolGuid = "5D0C3C7E-8A41-4B52-9E1F-236B70A419C8";

// The fixture's plan variable (see tests/fixtures/native-flash-tool.c).
struct ToolPlan {
  uint64_t              status = 0;
  bool                  exit = false;
  uint8_t               resetCalls = 0;
  uint16_t              stepMs = 100;
  std::optional<uint8_t> action;   // the post-update action byte it leaves
  bool                  byTimer = false;  // reports from its own timer's notify function
  bool                  postCodes = false;  // port I/O of its own: in, out, rep insb
  std::vector<uint8_t>  progress = { 0, 40, 80, 100, 100 };
};

std::string PlanBytes (const ToolPlan &P)
{
  Bytes Raw;
  for (int I = 0; I < 8; I++) {
    Raw.push_back (static_cast<uint8_t>(P.status >> (8 * I)));
  }
  Raw.push_back (static_cast<uint8_t>((P.exit ? 1 : 0) | (P.action ? 2 : 0) | (P.byTimer ? 4 : 0) | (P.postCodes ? 8 : 0)));
  Raw.push_back (P.resetCalls);
  Raw.push_back (static_cast<uint8_t>(P.stepMs));
  Raw.push_back (static_cast<uint8_t>(P.stepMs >> 8));
  Raw.push_back (P.action.value_or (0));
  Raw.push_back (static_cast<uint8_t>(P.progress.size ()));
  Raw.insert (Raw.end (), P.progress.begin (), P.progress.end ());
  return ToHex (Raw);
}

// A pending update whose image on the ESP is the signed native tool with
// the sample image's version tags, run natively.
json NativeUpdate (const std::optional<ToolPlan> &Plan, json FlashTool = { { "native", true } }, size_t Boots = 1)
{
  const Bytes Image = WrapUpdateImageHeader (AppendVersionTags (FixtureFile ("native-tool-x64.signed.efi"), SampleImageSpec{}), 32);
  json File = { { "path", vk::names::kImagePathUtf8 }, { "data", ToHex (Image) } };
  json M = { { "secure_flash_info", { { "update_pending", 1 } } },
             { "file_systems", json::array ({ { { "files", json::array ({ File }) } } }) },
             { "flash_tool", FlashTool } };
  if (Plan) {
    M["variables"] = json::array ({ { { "name", "VkFlashToolPlan" }, { "guid", kToolGuid }, { "attributes", 7 }, { "data", PlanBytes (*Plan) } } });
  }
  json BootList = json::array ();
  for (size_t I = 0; I < Boots; I++) {
    BootList.push_back ({ { "steps", json::array ({ { { "trigger", "update2" } } }) } });
  }
  return { { "name", "native" }, { "machine", M }, { "boots", BootList } };
}

json RunNative (const json &Doc, const std::string &ScreensDir = {})
{
  Scenario S = ParseScenario (Doc);
  S.machine.display.screensDir = ScreensDir;
  return RunScenario (S);
}

std::vector<std::string> ToolEvents (const json &Boot)
{
  std::vector<std::string> Out;
  for (const auto &E : Boot.value ("flash_tool", json::array ())) {
    std::string Event = E["event"];
    if (E.contains ("value")) {
      Event += " " + std::to_string (E["value"].get<uint64_t> ());
    }
    if (E.contains ("status")) {
      Event += " " + E["status"].get<std::string> ();
    }
    Out.push_back (Event);
  }
  return Out;
}

TEST (NativeFlashTool, FullRunReachesUpdateCompleteWithItsProgressScreens)
{
  const std::string Screens = testing::TempDir () + "native-tool-screens";
  std::filesystem::remove_all (Screens);
  const json Boot = RunNative (NativeUpdate (std::nullopt), Screens)["boots"][0];
  EXPECT_EQ (Boot["ended_by"], "shutdown");
  EXPECT_EQ (Boot["update_status"], "0x0000000000000000");
  EXPECT_TRUE (Drew (Boot, "Update Complete!!!"));
  // The tool's built-in plan, each report taken by the driver.
  const std::vector<std::string> Expected = { "start", "progress 0 EFI_SUCCESS", "progress 25 EFI_SUCCESS", "progress 50 EFI_SUCCESS",
                                              "progress 75 EFI_SUCCESS", "progress 100 EFI_SUCCESS", "progress 100 EFI_SUCCESS",
                                              "return EFI_SUCCESS" };
  EXPECT_EQ (ToolEvents (Boot), Expected);
  // A screen after each report, as a person beside the machine sees it.
  std::vector<std::string> Progress;
  for (const auto &Screen : Boot["screens"]) {
    const std::string Name = std::filesystem::path (Screen.get<std::string> ()).filename ().string ();
    if (const size_t At = Name.find ("progress-"); At != std::string::npos) {
      Progress.push_back (Name.substr (At));
      EXPECT_TRUE (std::filesystem::exists (Screen.get<std::string> ()));
    }
  }
  const std::vector<std::string> Shots = { "progress-000.png", "progress-025.png", "progress-050.png",
                                           "progress-075.png", "progress-100.png", "progress-100.png" };
  EXPECT_EQ (Progress, Shots);
  std::filesystem::remove_all (Screens);
  ASSERT_EQ (Boot["images_started"].size (), 1u);
  EXPECT_EQ (Boot["images_started"][0]["native"], true);
  EXPECT_EQ (Boot["images_started"][0]["status"], "EFI_SUCCESS");
}

// How the tool ends, and what the update run makes of it.
TEST (NativeFlashTool, EndingStatusBecomesTheRunsResult)
{
  struct Case {
    const char  *name;
    uint64_t    status;
    bool        exit;
    const char  *endedBy;
    const char  *updateStatus;
    const char  *result;
    const char  *codeLine;
    const char  *lastEvent;
    size_t      resets;      // ResetSystem calls that reached the platform: the run's shutdown
  } Cases[] = {
    { "returns success", 0, false, "shutdown", "0x0000000000000000", "Update Complete!!!", nullptr, "return EFI_SUCCESS", 1 },
    // The failed run ends with the driver's reset before SMM ready-to-lock.
    { "returns an error", 0x8000000000000007ULL, false, "reset", "0x8000000000000015", "Update Failed!!!", "EFI ERROR CODE: 21",
      "return EFI_DEVICE_ERROR", 1 },
    { "exits with success", 0, true, "shutdown", "0x0000000000000000", "Update Complete!!!", nullptr, "exit EFI_SUCCESS", 1 },
    { "exits with an error", 0x8000000000000007ULL, true, "reset", "0x8000000000000015", "Update Failed!!!", "EFI ERROR CODE: 21",
      "exit EFI_DEVICE_ERROR", 1 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    ToolPlan Plan;
    Plan.status = C.status;
    Plan.exit   = C.exit;
    const json Boot = RunNative (NativeUpdate (Plan))["boots"][0];
    EXPECT_EQ (Boot["ended_by"], C.endedBy);
    EXPECT_EQ (Boot["update_status"], C.updateStatus);
    EXPECT_TRUE (Drew (Boot, C.result));
    if (C.codeLine != nullptr) {
      EXPECT_TRUE (Drew (Boot, C.codeLine));
    }
    const auto Events = ToolEvents (Boot);
    ASSERT_FALSE (Events.empty ());
    EXPECT_EQ (Events.back (), C.lastEvent);
    // Every report reached the driver before the end.
    EXPECT_EQ (std::count_if (Events.begin (), Events.end (), [](const std::string &E) { return E.rfind ("progress", 0) == 0; }), 5);
    EXPECT_EQ (Boot.value ("reset_calls", json::array ()).size (), C.resets);
  }
}

TEST (NativeFlashTool, ResetSystemCallsReturnWhileDisabled)
{
  ToolPlan Plan;
  Plan.resetCalls = 2;
  const json Boot = RunNative (NativeUpdate (Plan))["boots"][0];
  const std::vector<std::string> Expected = { "start", "progress 0 EFI_SUCCESS", "reset_system", "reset_system_returned", "reset_system",
                                              "reset_system_returned", "progress 40 EFI_SUCCESS", "progress 80 EFI_SUCCESS",
                                              "progress 100 EFI_SUCCESS", "progress 100 EFI_SUCCESS", "return EFI_SUCCESS" };
  EXPECT_EQ (ToolEvents (Boot), Expected);
  // The tool went on after each call: it counted them in its trace.
  size_t Traced = 0;
  for (const auto &Call : Boot["variable_calls"]) {
    if (Call.value ("name", "") == "VkFlashToolTrace" && Call.value ("call", "") == "SetVariable") {
      Traced++;
      EXPECT_EQ (Call.value ("status", ""), "EFI_SUCCESS");
    }
  }
  EXPECT_EQ (Traced, 2u);
  // Only the driver's own shutdown reached the platform, after the result.
  ASSERT_EQ (Boot["reset_calls"].size (), 1u);
  EXPECT_EQ (Boot["ended_by"], "shutdown");
  EXPECT_TRUE (Drew (Boot, "Update Complete!!!"));
}

// The tool changes the post-update action byte through the SMM lock box,
// as the platform's SMM code lets it; the run then ends the boot as asked.
TEST (NativeFlashTool, ActionByteLeftThroughTheLockBoxDecidesTheEnd)
{
  struct Case {
    uint8_t     action;
    const char  *endedBy;
  } Cases[] = { { 1, "shutdown" }, { 2, "cold-reboot" }, { 0, "reset" } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (static_cast<int>(C.action));
    ToolPlan Plan;
    Plan.action = C.action;
    const json Boot = RunNative (NativeUpdate (Plan))["boots"][0];
    EXPECT_EQ (Boot["ended_by"], C.endedBy);
    EXPECT_TRUE (Drew (Boot, "Update Complete!!!"));
    size_t Updates = 0;
    for (const auto &Call : Boot["lock_box_calls"]) {
      if (Call.value ("command", "") == "update") {
        Updates++;
        EXPECT_EQ (Call.value ("guid", ""), "382AF2BB-FFFF-ABCD-AAEE-CCE099338877");
        EXPECT_EQ (Call.value ("status", ""), "EFI_SUCCESS");
      }
    }
    EXPECT_EQ (Updates, 1u) << Boot["lock_box_calls"].dump ();
  }
}

// A power cut inside a progress report, with the tool's code on the stack
// (reporting from its entry, or from its own timer's notify function while
// the entry waits): the boot ends at once and the next boot of the machine
// runs as any other.
TEST (NativeFlashTool, PowerCutWhileTheToolRunsEndsTheBoot)
{
  for (bool ByTimer : { false, true }) {
    SCOPED_TRACE (ByTimer ? "from a timer" : "from the entry");
    ToolPlan Plan;
    Plan.byTimer = ByTimer;
    const json R = RunNative (NativeUpdate (Plan, { { "native", true }, { "power_cut_after", 2 } }, 2));
    const json &First = R["boots"][0];
    EXPECT_EQ (First["ended_by"], "power-cut");
    const std::vector<std::string> Expected = { "start", "progress 0 EFI_SUCCESS", "progress 40 EFI_SUCCESS", "power_cut" };
    EXPECT_EQ (ToolEvents (First), Expected);
    EXPECT_FALSE (Drew (First, "Update Complete!!!"));
    const json &Second = R["boots"][1];
    EXPECT_EQ (Second["ended_by"], "returned");
    EXPECT_TRUE (Second["update_status"].is_null ());
    EXPECT_TRUE (Second.value ("images_started", json::array ()).empty ());
  }
}

TEST (NativeFlashTool, ReportsFromItsOwnTimerReachTheDriver)
{
  ToolPlan Plan;
  Plan.byTimer = true;
  const json Boot = RunNative (NativeUpdate (Plan))["boots"][0];
  const std::vector<std::string> Expected = { "start", "progress 0 EFI_SUCCESS", "progress 40 EFI_SUCCESS", "progress 80 EFI_SUCCESS",
                                              "progress 100 EFI_SUCCESS", "progress 100 EFI_SUCCESS", "return EFI_SUCCESS" };
  EXPECT_EQ (ToolEvents (Boot), Expected);
  EXPECT_EQ (Boot["ended_by"], "shutdown");
  EXPECT_TRUE (Drew (Boot, "Update Complete!!!"));
}

// Firmware code touches ports with in/out; on the host those instructions
// reach the platform's port bus.
TEST (NativeFlashTool, PortInstructionsOfTheToolReachThePortBus)
{
  ToolPlan Plan;
  Plan.postCodes = true;
  const json Boot = RunNative (NativeUpdate (Plan))["boots"][0];
  EXPECT_TRUE (Drew (Boot, "Update Complete!!!"));
  std::vector<uint64_t> Codes;
  for (const auto &Code : Boot["post_codes"]) {
    Codes.push_back (Code.get<uint64_t> ());
  }
  // The driver's own codes come first; the tool's follow: each value (out
  // imm8), then the two bytes an unclaimed port gave (rep insb, out dx).
  const std::vector<uint64_t> Tool = { 0, 40, 80, 100, 100, 0xFF, 0xFF };
  ASSERT_GE (Codes.size (), Tool.size ());
  EXPECT_EQ (std::vector<uint64_t> (Codes.end () - Tool.size (), Codes.end ()), Tool);
}

TEST (NativeFlashTool, ScenarioRefusesModelKeysBesideNative)
{
  for (const char *Key : { "progress", "status", "reset_calls" }) {
    SCOPED_TRACE (Key);
    json Tool = { { "native", true }, { Key, Key == std::string ("progress") ? json::array ({ 0 }) : json (1) } };
    EXPECT_THROW (ParseScenario (NativeUpdate (std::nullopt, Tool)), ScenarioError);
  }
}

}  // namespace
}  // namespace vk::test
