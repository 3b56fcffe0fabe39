// The operating system's requests of a scenario: vkflash-sim runs the
// requester's commands between boots on the machine's ESP and variables,
// only after a boot that handed over to the operating system, and what they
// change is what the next boot finds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "scenario/Scenario.h"
#include "support/Command.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const json kNormalBoot = { { "steps", json::array ({ { { "ready_to_lock", true } }, { { "trigger", "update3" } }, { { "exit_boot_services", true } } }) } };
const json kUpdateBoot = { { "steps", json::array ({ { { "trigger", "update2" } } }) } };

json Machine ()
{
  return { { "file_systems", json::array ({ { { "files", json::array ({ { { "path", "EFI\\BOOT\\BOOTX64.EFI" }, { "size", 512 } } }) } } }) },
           { "flash_tool", { { "progress", json::array ({ 0, 100 }) }, { "step_ms", 10 } } } };
}

json WithRequests (json Boot, json Requests)
{
  Boot["os"] = std::move (Requests);
  return Boot;
}

const json kStage  = { { "request", "stage" }, { "image", { { "sample_image", json::object () } } } };
const json kStatus = { { "request", "status" } };
const json kCancel = { { "request", "cancel" } };

json RunSim (const json &Scenario, const std::string &Expect)
{
  const fs::path Dir = fs::temp_directory_path () / ("vkflash-os-requests-" + std::to_string (getpid ()));
  fs::remove_all (Dir);
  fs::create_directories (Dir);
  std::ofstream (Dir / "scenario.json") << Scenario.dump ();
  const vk::test::CommandRun Run = vk::test::RunCommand (std::string (VK_SIM_PATH) + " -q --expect " + Expect + " -o " + (Dir / "out").string () + " "
                                                         + (Dir / "scenario.json").string ());
  EXPECT_EQ (Run.exit, 0) << Run.output;
  std::ifstream In (Dir / "out" / "report.json");
  json Report = json::parse (In);
  fs::remove_all (Dir);
  return Report;
}

std::vector<int> Exits (const json &Boot)
{
  std::vector<int> Out;
  for (const auto &R : Boot["os"].value ("requests", json::array ())) {
    Out.push_back (R["exit"]);
  }
  return Out;
}

// Stage then cancel: nothing is left for the next boot, which runs no update.
TEST (OsRequests, CancelLeavesNothingForTheNextBoot)
{
  const json Report = RunSim ({ { "machine", Machine () }, { "boots", json::array ({ WithRequests (kNormalBoot, json::array ({ kStage, kCancel, kStatus })), kUpdateBoot }) } },
                              "none,none");
  const json &Os = Report["boots"][0]["os"];
  EXPECT_EQ (Exits (Report["boots"][0]), (std::vector<int>{ 0, 0, 1 }));
  EXPECT_EQ (Os["requests"][1]["state"], "cancelled");
  // The driver's rewritten record was replaced by the request, which cancel deleted.
  ASSERT_EQ (Os["changes"].size (), 1u) << Os.dump ();
  EXPECT_EQ (Os["changes"][0]["variable"], "SecureFlashInfo");
  EXPECT_EQ (Os["changes"][0]["change"], "deleted");
  EXPECT_EQ (Os["changes"][0]["status"], "EFI_SUCCESS");
  EXPECT_EQ (Report["boots"][1]["file_systems"][0]["files"].size (), 1u);
  EXPECT_FALSE (Report["boots"][1].contains ("update_result"));
}

// A boot that ends in a shutdown never reaches the operating system: its
// requests do not run, and the request staged before stays consumed.
TEST (OsRequests, OnlyAfterABootThatHandsOver)
{
  const json Report = RunSim ({ { "machine", Machine () },
                                { "boots", json::array ({ WithRequests (kNormalBoot, json::array ({ kStage })), WithRequests (kUpdateBoot, json::array ({ kStatus })),
                                                          WithRequests (kNormalBoot, json::array ({ kStatus })) }) } },
                              "none,complete,none");
  EXPECT_EQ (Report["boots"][1]["ended_by"], "shutdown");
  EXPECT_EQ (Report["boots"][1]["os"]["ran"], false);
  EXPECT_EQ (Report["boots"][1]["os"]["why"], "the boot ended (shutdown) before the operating system ran");
  EXPECT_EQ (Report["boots"][1]["update_result"]["written_in_this_boot"], true);
  const json &Status = Report["boots"][2]["os"]["requests"][0];
  EXPECT_EQ (Status["exit"], 1);
  EXPECT_EQ (Status["answer"]["result"]["outcome"], "complete");
  EXPECT_EQ (Status["answer"]["esp"], "/boot/efi") << "the folders as the operating system mounts them";
  EXPECT_EQ (Report["boots"][2]["update_result"]["written_in_this_boot"], false);
}

// Without vkflash-sim's requester a runner refuses a scenario with requests
// rather than skipping them.
TEST (OsRequests, RunnerWithoutAnOperatingSystemRefuses)
{
  const vk::platform::Scenario S = vk::platform::ParseScenario ({ { "boots", json::array ({ WithRequests (kNormalBoot, json::array ({ kStatus })) }) } });
  EXPECT_THROW ((void)vk::platform::RunScenario (S), vk::platform::ScenarioError);
}

}  // namespace
