// Scenario documents for the tests of the reader's fields.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "scenario/Scenario.h"

namespace vk::test {

// A scenario of one boot of a machine described by Machine.
inline nlohmann::json WithMachine (nlohmann::json Machine)
{
  return { { "machine", std::move (Machine) }, { "boots", nlohmann::json::array ({ nlohmann::json::object () }) } };
}

// The message the reader refuses Document with, or "" when it takes it.
inline std::string ScenarioRefusal (const nlohmann::json &Document)
{
  try {
    (void)vk::platform::ParseScenario (Document);
  } catch (const vk::platform::ScenarioError &Error) {
    return Error.what ();
  }
  return "";
}

}  // namespace vk::test
