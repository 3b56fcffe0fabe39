#include "UpdateResult.h"

#include <cstdio>
#include <cstring>

#include <VkFlashNames.h>

extern "C" {
#include <Guid/SecureFlashResult.h>
}

namespace vk::request {
namespace {

using nlohmann::json;

constexpr const char *kResultName = vk::names::kSecureFlashResultUtf8;
// The version and size fields: what any version of the record starts with.
constexpr size_t kHead = OFFSET_OF (SECURE_FLASH_RESULT, ImageSource);

std::string Hex16 (uint64_t Value)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%016llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The statuses the driver's runs end with, by the names EDK II gives them.
std::string StatusName (uint64_t Status)
{
  static constexpr struct {
    uint64_t    value;
    const char  *name;
  } kNames[] = {
    { EFI_SUCCESS, "EFI_SUCCESS" },
    { EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER" },
    { EFI_UNSUPPORTED, "EFI_UNSUPPORTED" },
    { EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL" },
    { EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR" },
    { EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES" },
    { EFI_NOT_FOUND, "EFI_NOT_FOUND" },
    { EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED" },
    { EFI_NOT_STARTED, "EFI_NOT_STARTED" },
    { EFI_ABORTED, "EFI_ABORTED" },
    { EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION" },
    { EFI_LOAD_ERROR, "EFI_LOAD_ERROR" },
  };
  for (const auto &N : kNames) {
    if (N.value == Status) {
      return N.name;
    }
  }
  return Hex16 (Status);
}

// NUL-padded CHAR16 text as UTF-8 (the driver's texts are Latin-1 widened).
std::string Utf8 (const CHAR16 (&Chars)[SECURE_FLASH_RESULT_VERSION_CHARS])
{
  std::string Out;
  for (CHAR16 C : Chars) {
    if (C == 0) {
      break;
    }
    if (C < 0x80) {
      Out.push_back (static_cast<char>(C));
    } else if (C < 0x800) {
      Out.push_back (static_cast<char>(0xC0 | (C >> 6)));
      Out.push_back (static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Out.push_back (static_cast<char>(0xE0 | (C >> 12)));
      Out.push_back (static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Out.push_back (static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Out;
}

const char *SourceName (uint8_t Source)
{
  switch (Source) {
    case SECURE_FLASH_RESULT_SOURCE_NONE:
      return "none";
    case SECURE_FLASH_RESULT_SOURCE_FILE:
      return "file";
    case SECURE_FLASH_RESULT_SOURCE_MEMORY:
      return "memory";
    case SECURE_FLASH_RESULT_SOURCE_MEMORY_COMPRESSED:
      return "memory-compressed";
    default:
      return "unknown";
  }
}

const char *ToolStateName (uint8_t State)
{
  switch (State) {
    case SECURE_FLASH_RESULT_TOOL_NOT_LOADED:
      return "not-loaded";
    case SECURE_FLASH_RESULT_TOOL_REFUSED:
      return "refused";
    case SECURE_FLASH_RESULT_TOOL_STARTED:
      return "started";
    default:
      return "unknown";
  }
}

const char *PowerReason (uint8_t Verdict)
{
  switch (Verdict) {
    case 0:
      return "good";
    case 97:
      return "no AC adapter";
    case 98:
      return "no battery";
    case 99:
      return "battery below 20 %";
    default:
      return "unknown";
  }
}

// The record, or why the variable is not one.
bool Decode (const VariableRead &Result, SECURE_FLASH_RESULT &Record, std::string &Why)
{
  const size_t Size = Result.data.size ();
  if (Result.attributes != SECURE_FLASH_RESULT_ATTRIBUTES) {
    Why = "its attributes are not those of the driver's record (0x7)";
    return false;
  }
  if (Size < kHead) {
    Why = "it holds " + std::to_string (Size) + " bytes, too few for a record";
    return false;
  }
  UINT16 Version = 0;
  UINT16 Declared = 0;
  std::memcpy (&Version, Result.data.data () + OFFSET_OF (SECURE_FLASH_RESULT, Version), sizeof (Version));
  std::memcpy (&Declared, Result.data.data () + OFFSET_OF (SECURE_FLASH_RESULT, Size), sizeof (Declared));
  if (Version != SECURE_FLASH_RESULT_VERSION) {
    Why = "it is a record of version " + std::to_string (Version) + ", which this requester does not know (it reads version "
          + std::to_string (SECURE_FLASH_RESULT_VERSION) + ")";
    return false;
  }
  if (Declared != sizeof (SECURE_FLASH_RESULT) || Size != sizeof (SECURE_FLASH_RESULT)) {
    Why = "it holds " + std::to_string (Size) + " bytes and says " + std::to_string (Declared) + ", not the "
          + std::to_string (sizeof (SECURE_FLASH_RESULT)) + " of a version " + std::to_string (SECURE_FLASH_RESULT_VERSION) + " record";
    return false;
  }
  std::memcpy (&Record, Result.data.data (), sizeof (Record));
  return true;
}

bool Complete (const SECURE_FLASH_RESULT &R) { return R.RunStatus == EFI_SUCCESS; }

std::string Outcome (const SECURE_FLASH_RESULT &R)
{
  if (Complete (R)) {
    return "complete";
  }
  return "failed with EFI ERROR CODE: " + std::to_string (R.RunStatus & 0xFF) + " (" + StatusName (R.RunStatus) + ")";
}

}  // namespace

VariableRead ReadUpdateResult (const EfivarfsFolder &Variables)
{
  return Variables.Read (kResultName, gSecureFlashResultGuid);
}

json UpdateResultJson (const VariableRead &Result)
{
  if (Result.outcome != VariableRead::Outcome::kRead) {
    json J = { { "recorded", false } };
    if (!Result.why.empty ()) {
      J["why"] = Result.why;
    }
    return J;
  }
  json J = { { "recorded", true }, { "attributes", Result.attributes }, { "data_size", Result.data.size () } };
  SECURE_FLASH_RESULT R;
  std::string Why;
  if (!Decode (Result, R, Why)) {
    J["decoded"] = false;
    J["why"]     = Why;
    return J;
  }
  J["decoded"]      = true;
  J["version"]      = static_cast<uint16_t>(R.Version);
  J["outcome"]      = Complete (R) ? "complete" : "failed";
  J["run_status"]   = Hex16 (R.RunStatus);
  J["status_name"]  = StatusName (R.RunStatus);
  J["code"]         = Complete (R) ? json () : json (static_cast<uint64_t>(R.RunStatus & 0xFF));
  J["image_source"] = SourceName (R.ImageSource);
  J["flash_tool"]   = { { "state", ToolStateName (R.ToolState) }, { "status", Hex16 (R.ToolStatus) }, { "status_name", StatusName (R.ToolStatus) } };
  J["power"]        = { { "verdict", static_cast<uint8_t>(R.PowerVerdict) }, { "reason", PowerReason (R.PowerVerdict) } };
  J["bios_version"] = { { "before", Utf8 (R.BiosVersionBefore) }, { "after", Utf8 (R.BiosVersionAfter) } };
  J["ec_version"]   = { { "before", Utf8 (R.EcVersionBefore) }, { "after", Utf8 (R.EcVersionAfter) } };
  return J;
}

std::string UpdateResultText (const VariableRead &Result)
{
  if (Result.outcome == VariableRead::Outcome::kAbsent) {
    return "no result recorded";
  }
  if (Result.outcome != VariableRead::Outcome::kRead) {
    return std::string (kResultName) + " " + Result.why;
  }
  SECURE_FLASH_RESULT R;
  std::string Why;
  if (!Decode (Result, R, Why)) {
    char Attributes[16];
    std::snprintf (Attributes, sizeof (Attributes), "0x%X", Result.attributes);
    return std::string (kResultName) + " (" + std::to_string (Result.data.size ()) + " bytes, attributes " + Attributes
           + ") is not read: " + Why;
  }
  std::string Tool;
  switch (R.ToolState) {
    case SECURE_FLASH_RESULT_TOOL_NOT_LOADED:
      Tool = "not loaded";
      break;
    case SECURE_FLASH_RESULT_TOOL_REFUSED:
      Tool = "refused by the firmware's loader (" + StatusName (R.ToolStatus) + ")";
      break;
    case SECURE_FLASH_RESULT_TOOL_STARTED:
      Tool = R.ToolStatus == EFI_NOT_STARTED ? "not started (" + StatusName (R.ToolStatus) + ")" : "returned " + StatusName (R.ToolStatus);
      break;
    default:
      Tool = "in an unknown state " + std::to_string (R.ToolState);
      break;
  }
  const std::string Source = R.ImageSource == SECURE_FLASH_RESULT_SOURCE_FILE                ? "the image file"
                             : R.ImageSource == SECURE_FLASH_RESULT_SOURCE_MEMORY            ? "the image in memory"
                             : R.ImageSource == SECURE_FLASH_RESULT_SOURCE_MEMORY_COMPRESSED ? "the compressed image in memory"
                             : R.ImageSource == SECURE_FLASH_RESULT_SOURCE_NONE              ? "no image"
                                                                                             : "an unknown image source";
  return Outcome (R) + "; " + Source + ", flash tool " + Tool + ", power " + PowerReason (R.PowerVerdict)
         + "\n             BIOS " + Utf8 (R.BiosVersionBefore) + " -> " + Utf8 (R.BiosVersionAfter) + ", EC " + Utf8 (R.EcVersionBefore)
         + " -> " + Utf8 (R.EcVersionAfter);
}

}  // namespace vk::request
