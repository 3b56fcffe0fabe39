// vkflash-sim: runs a machine through the boots of a scenario on the virtual
// platform and writes the report, the screens and a summary.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Expectation.h"
#include "OsRequests.h"
#include "OutputFolder.h"
#include "SanitizerExit.h"
#include "Summary.h"
#include "Version.h"
#include "core/Machine.h"
#include "scenario/Scenario.h"

#include <Guid/SecureFlashInfo.h>
#include <Guid/UpdateCheckpoints.h>
#include <VkFlashNames.h>

namespace fs = std::filesystem;
using vk::platform::ScenarioError;

namespace {

constexpr int kAsExpected = 0;
constexpr int kNotAsExpected = 1;
constexpr int kUsage = 2;
constexpr int kPlatformStopped = 3;

constexpr char kExitStatuses[] = R"(Exit status:
  0  the boots ran and ended as --expect says (always, without --expect)
  1  the boots ran, but at least one ended otherwise than --expect says
  2  the command line, the scenario or the output folder is wrong; nothing was written
  3  the virtual platform stopped (a call it cannot serve); the report and summary say where, marked as stopped
)";

// Whether the machine holds a pending request as the boot starts.
bool UpdatePending (const vk::platform::Machine &M)
{
  const vk::platform::Variable *Info = M.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo);
  return Info != nullptr && Info->data.size () >= sizeof (SECURE_FLASH_INFO)
         && reinterpret_cast<const SECURE_FLASH_INFO *>(Info->data.data ())->UpdatePending == 1;
}

// Whether the boot triggers a checkpoint the driver runs a pending update at.
bool TriggersUpdate (const vk::platform::BootPlan &Plan)
{
  for (const auto *Steps : { &Plan.early, &Plan.steps }) {
    for (const vk::platform::BootStep &Step : *Steps) {
      if (Step.kind == vk::platform::BootStep::Kind::kTrigger
          && (vk::platform::SameGuid (Step.guid, gUpdateCheckpoint1Guid) || vk::platform::SameGuid (Step.guid, gUpdateCheckpoint2Guid))) {
        return true;
      }
    }
  }
  return false;
}

// Where the run's screens are once the folder is committed.
void PointAtScreens (nlohmann::json &Report, const OutputFolder &Out)
{
  for (auto &Boot : Report["boots"]) {
    if (Boot.contains ("screens") && Boot["screens"].is_array ()) {
      for (auto &Path : Boot["screens"]) {
        Path = Out.ScreenPath (Path.get<std::string> ());
      }
    }
  }
}

}  // namespace

int main (int argc, char **argv)
{
  CLI::App App{ "Runs update boots of a laptop on the virtual platform and writes their report." };
  std::string ScenarioPath;
  std::string OutDir = "out";
  bool        Quiet  = false;
  bool        PrintDefault = false;
  std::string ExpectText;
  App.add_option ("scenario", ScenarioPath, "Scenario (JSON); the built-in default update when omitted");
  App.add_option ("-o,--out", OutDir,
                  "Folder for report.json, summary.txt and screens/; files there that vkflash-sim did not write are never "
                  "overwritten or removed")
    ->capture_default_str ();
  App.add_flag ("-q,--quiet", Quiet, "No progress lines");
  App.set_version_flag ("--version", std::string ("vkflash-sim ") + vk::tools::kProjectVersion);
  App.add_flag ("--print-default", PrintDefault, "Print the built-in default scenario and exit");
  App.add_option ("--expect", ExpectText,
                  "How each boot's update should end, in boot order, comma-separated: complete, failed, a code number "
                  "(e.g. 21), unfinished, power-refused (the driver's power check refused the run: no adapter, no battery or a "
                  "low charge), none (no update run) or any; exit status 1 when a boot ends otherwise");
  App.footer (std::string (kExitStatuses) + vk::tools::SanitizerExitLine ());
  try {
    App.parse (argc, argv);
  } catch (const CLI::ParseError &Error) {
    const int Code = App.exit (Error);
    return Code == 0 ? 0 : kUsage;
  }
  std::vector<Expectation> Expected;
  if (!ExpectText.empty ()) {
    std::string Error;
    const auto Parsed = ParseExpectations (ExpectText, Error);
    if (!Parsed) {
      std::cerr << "vkflash-sim: " << Error << "\n";
      return kUsage;
    }
    Expected = *Parsed;
  }

  nlohmann::json Document;
  std::string    BaseDir = ".";
  if (PrintDefault) {
    std::cout << vk::platform::DefaultScenario ().dump (2) << "\n";
    return 0;
  }
  if (ScenarioPath.empty ()) {
    Document = vk::platform::DefaultScenario ();
  } else {
    try {
      Document = vk::platform::ReadScenarioFile (ScenarioPath);
    } catch (const ScenarioError &Error) {
      std::cerr << "vkflash-sim: bad scenario: " << Error.what () << "\n";
      return 2;
    }
    BaseDir = fs::path (ScenarioPath).parent_path ().string ();
    if (BaseDir.empty ()) {
      BaseDir = ".";
    }
  }

  vk::platform::Scenario S;
  try {
    S = vk::platform::ParseScenario (Document, BaseDir);
  } catch (const ScenarioError &Error) {
    std::cerr << "vkflash-sim: bad scenario: " << Error.what () << "\n";
    return 2;
  }

  OutputFolder Out (OutDir, !S.machine.display.screensOff);
  if (std::string Error; !Out.Prepare (Error)) {
    std::cerr << "vkflash-sim: -o " << OutDir << ": " << Error << "\n";
    return kUsage;
  }
  // The screens a person would look at go beside the report.
  S.machine.display.screensDir = Out.ScreensDir ();
  vk::platform::ScenarioRun Ran;
  int                       Status  = kAsExpected;
  bool                      Pending = false;
  const auto BeforeBoot = [&](size_t, const vk::platform::Machine &M) { Pending = UpdatePending (M); };
  try {
    vk::platform::RunScenario (S, Ran, BeforeBoot, [&](size_t Index, nlohmann::json &Boot) {
      AddUpdateResult (Boot);
      if (Pending && !TriggersUpdate (S.boots[Index])) {
        Boot["warnings"].push_back ("an update is pending (SecureFlashInfo UpdatePending 1) but the boot triggers no update "
                                    "checkpoint (update1 or update2), so the driver never ran it");
      }
      if (!Quiet) {
        std::fprintf (stderr, "[%zu/%zu] boot %zu: %s\n", Index + 1, S.boots.size (), Index, EndingText (Boot).c_str ());
      }
    }, RunOsRequests);
  } catch (const std::filesystem::filesystem_error &Error) {
    Out.Discard ();
    std::cerr << "vkflash-sim: cannot write the screens: " << Error.what () << "\n";
    return kUsage;
  } catch (const std::exception &Error) {
    // A PlatformError, or anything else the platform could not go on after:
    // the boots before it and where it stopped are still worth a report.
    std::cerr << "vkflash-sim: the platform stopped: " << Error.what () << "\n";
    Ran.report["stopped"] = { { "boot", Ran.report["boots"].size () }, { "message", Error.what () }, { "log", Ran.lastLog } };
    Status = kPlatformStopped;
  }
  nlohmann::json &Report = Ran.report;
  PointAtScreens (Report, Out);

  const std::string Summary = Summarize (Report);
  std::string Error;
  if (!Out.WriteFile ("report.json", Report.dump (2) + "\n", Error) || !Out.WriteFile ("summary.txt", Summary, Error)
      || !Out.Commit (Error)) {
    Out.Discard ();
    std::cerr << "vkflash-sim: " << Error << "\n";
    return kUsage;
  }
  if (Status == kPlatformStopped) {
    return Status;
  }
  if (!Quiet) {
    std::cout << Summary << "report: " << (fs::path (OutDir) / "report.json").string () << "\n";
  }
  const std::vector<std::string> Misses = CheckExpectations (Expected, Report);
  for (const std::string &Miss : Misses) {
    std::cerr << "vkflash-sim: not as expected: " << Miss << "\n";
  }
  return Misses.empty () ? kAsExpected : kNotAsExpected;
}
