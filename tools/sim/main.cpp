// vkflash-sim: runs a machine through the boots of a scenario on the virtual
// platform and writes the report, the screens and a summary.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "Summary.h"
#include "scenario/Scenario.h"

namespace fs = std::filesystem;
using vk::platform::ScenarioError;

int main (int argc, char **argv)
{
  CLI::App App{ "Runs update boots of a laptop on the virtual platform and writes their report." };
  std::string ScenarioPath;
  std::string OutDir = "out";
  bool        Quiet  = false;
  bool        PrintDefault = false;
  App.add_option ("scenario", ScenarioPath, "Scenario (JSON); the built-in default update when omitted");
  App.add_option ("-o,--out", OutDir, "Folder for report.json, summary.txt and the screens")->capture_default_str ();
  App.add_flag ("-q,--quiet", Quiet, "No progress lines");
  App.add_flag ("--print-default", PrintDefault, "Print the built-in default scenario and exit");
  try {
    App.parse (argc, argv);
  } catch (const CLI::ParseError &Error) {
    const int Code = App.exit (Error);
    return Code == 0 ? 0 : 2;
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

  std::error_code Ignored;
  fs::create_directories (OutDir, Ignored);
  // The screens a person would look at go beside the report.
  if (!S.machine.display.screensOff) {
    S.machine.display.screensDir = (fs::path (OutDir) / "screens").string ();
    fs::remove_all (S.machine.display.screensDir, Ignored);
  }
  nlohmann::json Report;
  try {
    Report = vk::platform::RunScenario (S, [&](size_t Index, const nlohmann::json &Boot) {
      if (!Quiet) {
        std::fprintf (stderr, "[%zu/%zu] boot %zu ended by %s\n", Index + 1, S.boots.size (), Index,
                      Boot.value ("ended_by", "?").c_str ());
      }
    });
  } catch (const vk::platform::PlatformError &Error) {
    std::cerr << "vkflash-sim: the platform stopped: " << Error.what () << "\n";
    return 3;
  }

  const fs::path ReportPath = fs::path (OutDir) / "report.json";
  std::ofstream (ReportPath) << Report.dump (2) << "\n";
  const std::string Summary = Summarize (Report);
  std::ofstream (fs::path (OutDir) / "summary.txt") << Summary;
  if (!Quiet) {
    std::cout << Summary << "report: " << ReportPath.string () << "\n";
  }
  return 0;
}
