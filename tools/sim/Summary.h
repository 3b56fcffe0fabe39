// The few lines a person reads after a run, and the outcome of each boot that
// they and the exit status are built from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct BootOutcome {
  bool                      run = false;         // an update run happened
  uint64_t                  status = 0;          // its mUpdateStatus at the end of the boot
  bool                      unfinished = false;  // cut off before it showed a result
  std::vector<std::string>  screen;              // the result screen's headline, code line and message
  // Why the power check refused the run ("the battery charge is below 20 %"),
  // empty when it did not.
  std::string               powerRefusal;
};

BootOutcome OutcomeOf (const nlohmann::json &Boot);

// What ended the boot, in words ("the machine shut down (ResetSystem(2))").
std::string EndingText (const nlohmann::json &Boot);

std::string Summarize (const nlohmann::json &Report);
