// Scenarios: a machine and the boots it goes through, read from JSON. A bad
// scenario is refused with the path of the offending field.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Machine.h"

namespace vk::platform {

struct ScenarioError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A field the reader failed to check before reading it: still a refusal.
struct ScenarioReaderError : ScenarioError {
  using ScenarioError::ScenarioError;
};

struct Scenario {
  std::string            name;
  std::string            description;
  MachineConfig          machine;
  // Variables the machine holds before its first boot.
  std::vector<std::tuple<EFI_GUID, std::u16string, uint32_t, Bytes>> variables;
  std::vector<BootPlan>  boots;
};

// The JSON document of a scenario file: a regular file of at most 64 MiB.
// Throws ScenarioError naming the file, or the field whose value cannot be
// read ("boots[0].steps[1].advance_ms: number out of range").
nlohmann::json ReadScenarioFile (const std::string &Path);
nlohmann::json ParseScenarioText (const std::string &Text, const std::string &Source = "scenario");

// Throws ScenarioError naming the field, e.g. "boots[1].steps[0].trigger: unknown checkpoint".
Scenario ParseScenario (const nlohmann::json &Document, const std::string &BaseDir = ".");
// The scenario that runs when none is given.
nlohmann::json DefaultScenario ();

// What a run of a scenario has produced so far: the report of the boots that
// ended, and the DEBUG log of the boot that ran last, kept as it unwinds, so
// that a boot the platform stopped in still tells what it logged.
struct ScenarioRun {
  nlohmann::json            report;
  std::vector<std::string>  lastLog;
};

// What the operating system does after a boot that handed over to it: the
// boot's OsRequest list on the machine, its part of the boot's report.
using OsRunner = std::function<void (const BootPlan &Plan, Machine &, nlohmann::json &Boot)>;

// Runs every boot of the scenario on one machine into Run. BeforeBoot sees the
// machine as each boot starts; Os runs a boot's operating-system requests;
// Progress sees each boot's report, which it may add to, before it goes into
// Run. A stop of the platform propagates with Run holding the boots before
// it. A boot with requests and no Os to run them is refused (ScenarioError).
void RunScenario (const Scenario &S, ScenarioRun &Run,
                  const std::function<void (size_t Boot, const Machine &)> &BeforeBoot,
                  const std::function<void (size_t Boot, nlohmann::json &)> &Progress, const OsRunner &Os = {});

// Runs every boot of the scenario on one machine and returns the report.
nlohmann::json RunScenario (const Scenario &S, const std::function<void (size_t Boot, const nlohmann::json &)> &Progress = {});

}  // namespace vk::platform
