// How the last update ended, as the driver records it in "SecureFlashResult"
// (Guid/SecureFlashResult.h): decoded only when the variable is the driver's
// record, with its attributes, a size that holds the version and size fields,
// a version this reader knows and the size that version has. Anything else
// is reported as what it is, never read as a record.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Efivarfs.h"

namespace vk::request {

// "SecureFlashResult-f7eedd61-48c4-4d00-8a6f-355cee1c0c11" is read here.
VariableRead ReadUpdateResult (const EfivarfsFolder &Variables);

// { "recorded": false } without a variable; else "recorded", "attributes",
// "data_size", "decoded" and, decoded, the record's fields; otherwise "why".
nlohmann::json UpdateResultJson (const VariableRead &Result);

// One line or a few, for "last update:".
std::string UpdateResultText (const VariableRead &Result);

}  // namespace vk::request
