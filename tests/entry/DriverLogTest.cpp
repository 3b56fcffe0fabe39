// The driver's debug log over whole update runs: the stages of a run at
// DEBUG_INFO, and on each way a run fails a DEBUG_ERROR line that names the
// step and carries its status as EDK II's %r prints it.
#include "scenario/Scenario.h"
#include "support/Harness.h"

namespace vk::test {
namespace {

using nlohmann::json;

constexpr const char *kImagePath = vk::names::kImagePathUtf8;

// A pending update with the sample image on the ESP, good power and a tool
// that reports a short run; Machine adds to or replaces parts of it.
json Update (json Machine = json::object (), json Faults = json::array ())
{
  json M = { { "secure_flash_info", { { "update_pending", 1 } } },
             { "file_systems", json::array ({ { { "files", json::array ({ { { "path", kImagePath }, { "sample_image", json::object () } } }) } } }) },
             { "flash_tool", { { "progress", json::array ({ 0, 50, 100 }) }, { "step_ms", 100 } } } };
  for (auto &[Key, Value] : Machine.items ()) {
    M[Key] = Value;
  }
  json Boot = { { "steps", json::array ({ { { "trigger", "update2" } } }) }, { "faults", Faults } };
  return { { "name", "update" }, { "machine", M }, { "boots", json::array ({ Boot }) } };
}

std::vector<std::string> Lines (const json &Boot, const char *Key)
{
  return Boot.value (Key, json::array ()).get<std::vector<std::string>> ();
}

bool HasLine (const std::vector<std::string> &Lines, const std::string &Part)
{
  for (const std::string &Line : Lines) {
    if (Line.find (Part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// A run that goes through leaves each stage in order and no error line.
TEST (DriverLog, StagesOfARunInOrder)
{
  const json Boot = RunScenario (ParseScenario (Update ()))["boots"][0];
  const std::vector<std::string> Stages = {
    "SecureFlashDxe: update request found",
    "SecureFlashDxe: update request taken",
    "SecureFlashDxe: image source: file EFI\\Velkor\\vkflash.bin",
    "SecureFlashDxe: versions read: BIOS \"VK.01.00.0002\"",
    "SecureFlashDxe: power good",
    "SecureFlashDxe: launching the flash tool",
    "SecureFlashDxe: flash tool returned: Success",
    "SecureFlashDxe: post-update action 1",
  };
  const std::vector<std::string> Log = Lines (Boot, "log");
  size_t At = 0;
  for (const std::string &Stage : Stages) {
    while (At < Log.size () && Log[At].rfind (Stage, 0) != 0) {
      At++;
    }
    EXPECT_LT (At, Log.size ()) << "missing or out of order: " << Stage;
  }
  EXPECT_EQ (Lines (Boot, "log_errors"), std::vector<std::string> ());
}

TEST (DriverLog, EachFailureLeavesItsErrorLineWithTheStatus)
{
  const json Garbage = { { "address", "0x30000000" }, { "size", 4096 }, { "fill", 90 } };
  const json Unusable = json::array ({ { { "files", json::array ({ { { "path", kImagePath }, { "size", 512 }, { "fill", 0 } } }) } } });
  struct Case {
    const char  *name;
    json        machine;
    json        faults;
    const char  *line;     // a DEBUG_ERROR line holds this
    const char  *result;   // and the run's last line this status, null: no result line
  } Cases[] = {
    { "image file missing", { { "file_systems", json::array () } }, json::array (),
      "SecureFlashDxe: no image file EFI\\Velkor\\vkflash.bin on any volume: Not Found", "update run ended: 0000003C" },
    { "no usable file and no image in memory", { { "file_systems", Unusable } }, json::array (),
      "SecureFlashDxe: image file EFI\\Velkor\\vkflash.bin unusable and no image in reported memory: ", "update run ended: Access Denied" },
    { "no AC adapter", { { "ec", { { "power_flags", 2 }, { "battery_percent", 80 } } } }, json::array (),
      "SecureFlashDxe: power refused (97: ", "update run ended: Aborted" },
    { "battery low", { { "ec", { { "power_flags", 3 }, { "battery_percent", 10 } } } }, json::array (),
      "SecureFlashDxe: power refused (99: ", "update run ended: Aborted" },
    { "LoadImage fails", {}, json::array ({ { { "op", "LoadImage" } } }), "SecureFlashDxe: loading the flash tool: Out of Resources",
      "update run ended: Access Denied" },
    { "refused by the security check", { { "image_security", "refuse" } }, json::array (),
      "SecureFlashDxe: loading the flash tool: Access Denied", "update run ended: Access Denied" },
    { "the tool fails", { { "flash_tool", { { "progress", json::array ({ 0, 40 }) }, { "status", "EFI_DEVICE_ERROR" } } } },
      json::array (), "SecureFlashDxe: flash tool returned: Device Error", "update run ended: Aborted" },
    { "compressed image in memory that does not unpack",
      { { "file_systems", Unusable }, { "capsules", json::array ({ Garbage }) },
        { "secure_flash_info", { { "update_pending", 1 }, { "image_compressed", 1 } } } },
      json::array (), "SecureFlashDxe: decompressing the image in memory: Invalid Parameter", "update run ended: Invalid Parameter" },
    { "image in memory that is no flash tool", { { "file_systems", Unusable }, { "capsules", json::array ({ Garbage }) } },
      json::array (), "SecureFlashDxe: the image in memory is no flash tool: ", "update run ended: Access Denied" },
    { "request unreadable in the run", {},
      json::array ({ { { "op", "GetVariable" }, { "guid", GuidToString (gSecureFlashInfoGuid) }, { "calls", json::array ({ 2 }) },
                       { "status", "EFI_DEVICE_ERROR" } } }),
      "SecureFlashDxe: SecureFlashInfo unreadable, no update run: Device Error", nullptr },
    { "request unreadable at the entry", {},
      json::array ({ { { "op", "GetVariable" }, { "guid", GuidToString (gSecureFlashInfoGuid) }, { "calls", json::array ({ 1 }) },
                       { "status", "EFI_DEVICE_ERROR" } } }),
      "SecureFlashDxe: SecureFlashInfo unreadable, left for the next boot: Device Error", nullptr },
    // The PSP never gives the flash up: no recognition at load, no record
    // erased or written, and so no tool started.
    { "PSP never answers", { { "flash", { { "psp", { { "hold_us", 3600000000ULL } } } } } }, json::array (),
      "FlashDeviceLib: the PSP kept the flash for 2500000 us: Time out", "update run ended: Aborted" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const json Boot = RunScenario (ParseScenario (Update (C.machine, C.faults)))["boots"][0];
    const std::vector<std::string> Errors = Lines (Boot, "log_errors");
    EXPECT_TRUE (HasLine (Errors, C.line)) << Boot["log"].dump (1);
    if (C.result != nullptr) {
      ASSERT_FALSE (Errors.empty ());
      EXPECT_NE (Errors.back ().find (C.result), std::string::npos) << Errors.back ();
    }
  }
}

}  // namespace
}  // namespace vk::test
