// The few lines a person reads after a run.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

std::string Summarize (const nlohmann::json &Report);
