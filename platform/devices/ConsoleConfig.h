// What a machine's console devices, PCI functions and DXE dispatcher look
// like, as a scenario describes them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

// The USB identity a USB short-form device path is matched against.
struct UsbIdentity {
  uint16_t  vendor = 0x046D;
  uint16_t  product = 0xC31C;
  uint8_t   deviceClass = 3;
  uint8_t   subclass = 1;
  uint8_t   protocol = 1;
};

// A device that a driver creates when its parent is connected: the parent is
// the device (or PCI function) whose path is the longest leading part of its
// own.
struct ConsoleDeviceSpec {
  std::string                path;        // device path text
  std::vector<std::string>   protocols;   // "text_in", "text_out"
  bool                       present = false;      // there from the start, like an enumerated function
  uint64_t                   afterDispatch = 0;    // its driver is there only after this many dispatches
  std::optional<EFI_STATUS>  connectStatus;        // creating it fails with this status
  std::optional<UsbIdentity> usb;                  // a USB device, reachable through a short-form path
};

// A PCI function enumerated before the driver runs: a handle with its device
// path and EFI_PCI_IO_PROTOCOL over its own 256-byte configuration space.
struct PciFunctionSpec {
  std::string  path;
  uint16_t     vendor = 0x1022;
  uint16_t     device = 0;
  uint32_t     classCode = 0;   // base class << 16 | subclass << 8 | programming interface
  Bytes        config;          // bytes from offset 0 that replace the defaults
};

struct ConsoleSpec {
  std::vector<ConsoleDeviceSpec>                   devices;
  // "ConIn", "ConOut", "ErrOut": device path texts, one per instance. A name
  // that is missing here is a variable that does not exist.
  std::map<std::string, std::vector<std::string>>  variables;
};

struct DispatchSpec {
  uint64_t  count = 0;   // calls of Dispatch that dispatch something; later calls find nothing
};

// A laptop's usual set: a graphics console on the GPU, a USB keyboard behind
// the xHCI controller and a serial terminal behind the LPC bridge.
ConsoleSpec DefaultConsoles ();
std::vector<PciFunctionSpec> DefaultPciFunctions ();

}  // namespace vk::platform
