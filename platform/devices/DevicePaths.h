// Device paths on the platform side: text forms for scenarios and reports,
// and the device-path utilities protocol that the driver walks its console
// variables with. Both come from EDK II's UefiDevicePathLib compiled for the
// host.
#pragma once

#include <string>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

constexpr size_t kEndNodeLength = 4;

// The binary form of a device path text such as "PciRoot(0x0)/Pci(0x2,0x0)"
// (instances separated by ','); false when the text gives no path.
bool DevicePathFromText (const std::string &Text, Bytes &Path);
// The text form, or "" for a null path. Only for well-formed paths.
std::string DevicePathToText (const void *Path);
// Size of a path up to and including its first end node (of any subtype),
// walking whole nodes only; 0 when a node is shorter than its header.
size_t DevicePathInstanceSize (const void *Path);

// Installs EFI_DEVICE_PATH_UTILITIES_PROTOCOL. What its members return lives
// in the boot's pool, so the driver frees it with FreePool; every allocation
// can be made to fail as "AllocatePool" with the size of the new path.
void AttachDevicePathUtilities (Boot &Bt);

}  // namespace vk::platform
