// What a script expects each boot's update run to end in (--expect), and
// the check of a report against it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// One boot's expectation: "complete" (the run showed "Update Complete!!!"),
// "failed" (it showed "Update Failed!!!"), a code number such as "21" (it
// failed with "EFI ERROR CODE: 21"), "unfinished" (cut off before a result),
// "power-refused" (the driver's power check refused the run), "none" (no
// update run) or "any".
struct Expectation {
  std::string  kind;
  unsigned     code = 0;
};

// "complete,none" and the like, one entry per boot from the first; nullopt
// with Error set when a word is not one of the above.
std::optional<std::vector<Expectation>> ParseExpectations (const std::string &Text, std::string &Error);

// Empty when every boot ended as expected; otherwise one line per boot that
// did not, or about boots that are missing.
std::vector<std::string> CheckExpectations (const std::vector<Expectation> &Expected, const nlohmann::json &Report);
