// Fixtures for the console connection: machines with chosen console
// variables and devices, and reading console variables back.
#pragma once

#include "support/Harness.h"

#include "devices/DevicePaths.h"

extern "C" {
#include <Guid/GlobalVariable.h>
}

namespace vk::test {

constexpr const char *kGop      = "PciRoot(0x0)/Pci(0x1,0x0)/AcpiAdr(0x80010100)";
constexpr const char *kTerminal = "PciRoot(0x0)/Pci(0x14,0x3)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenPcAnsi()";
constexpr const char *kUsbClass = "UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)";
constexpr const char *kMissing  = "PciRoot(0x0)/Pci(0x1F,0x0)/AcpiAdr(0x1)";

// The default laptop with its console variables replaced.
inline MachineConfig WithConsoleVariables (std::map<std::string, std::vector<std::string>> Variables)
{
  MachineConfig Config;
  Config.consoles.variables = std::move (Variables);
  return Config;
}

// A multi-instance device path value built from instance texts.
inline Bytes PathValue (const std::vector<std::string> &Instances)
{
  Bytes Value;
  for (const std::string &Text : Instances) {
    Bytes One (4);
    One = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 };  // "" is the empty instance
    if (!Text.empty ()) {
      EXPECT_TRUE (DevicePathFromText (Text, One)) << Text;
    }
    if (!Value.empty ()) {
      Value[Value.size () - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    }
    Value.insert (Value.end (), One.begin (), One.end ());
  }
  return Value;
}

inline const Variable *ConsoleVariable (const Machine &M, const std::u16string &Name)
{
  return M.variables.Find (gEfiGlobalVariableGuid, Name);
}

inline uint64_t TriggerCount (const nlohmann::json &Report, const EFI_GUID &Guid)
{
  for (const auto &Header : Report["checkpoints"]["headers"]) {
    if (Header["guid"] == GuidToString (Guid)) {
      return Header["trigger_count"];
    }
  }
  return 0;
}

}  // namespace vk::test
