// What a machine's embedded controller, its USB-PD controllers and the PCI
// Express configuration space look like, as a scenario describes them. Part of
// the machine, so it carries from one boot to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

// A fault of the EC for chosen host-command exchanges.
struct EcFault {
  enum class Kind {
    kIdleAfterNs,     // busy for value ns after the command byte
    kNeverIdle,       // busy for ever once the command byte is written
    kResultByte,      // result port reads value
    kStructVersion,   // response struct_version = value
    kReserved,        // response reserved = value
    kDataLen,         // response data_len = value (the window holds whatever lies there)
    kBadChecksum,     // response checksum off by one
    kResultField,     // response result field = value; result port still 0
  };
  Kind                     kind = Kind::kResultByte;
  uint64_t                 value = 0;
  std::optional<uint16_t>  command;   // only exchanges of this command
  std::vector<uint64_t>    calls;     // 1-based among matching exchanges; empty = every one
};

struct EcSpec {
  uint8_t               powerFlags = 0x03;       // window 0xE4C: bit 0 AC, bit 1 battery
  uint8_t               batteryPercent = 80;     // window 0xF06
  std::string           versionRo = "VK-EC-RO-1.0.0";
  std::string           versionRw = "VK-EC-RW-1.0.0";
  Bytes                 answer3E11 = Bytes (24, 0);  // response data of command 0x3E11
  uint64_t              busyNs = 20000;          // processing time of one command
  bool                  neverIdle = false;       // status busy from the start of every boot
  std::vector<EcFault>  faults;
  // Rewrites an answer after the EC built it: the response packet in the
  // window (header first, room for 256 bytes) and the result byte. For
  // harnesses that play an EC which answers anything at all.
  std::function<void (uint16_t Command, uint8_t *Packet, uint8_t &ResultByte)> rewrite;
};

// A fault of one I2C pass-through transfer to a PD controller.
struct PdFault {
  enum class Kind { kNak, kTimeout, kShortRead, kEcError };
  Kind                   kind = Kind::kNak;
  std::vector<uint64_t>  calls;   // 1-based among transfers to this controller; empty = every one
};

struct PdSpec {
  uint8_t               port = 1;       // EC I2C port
  uint8_t               address = 0x42; // 7-bit address
  uint8_t               mode = 0x12;    // register 0x0000
  Bytes                 registers;      // registers from 0x0001 on; reads past the end give 0
  std::vector<PdFault>  faults;
};

// The three controllers of the laptop.
inline std::vector<PdSpec> DefaultPds ()
{
  return { PdSpec{ 1, 0x42, 0x12, {}, {} }, PdSpec{ 2, 0x40, 0x12, {}, {} }, PdSpec{ 5, 0x42, 0x12, {}, {} } };
}

struct PciSpec {
  bool                     bridge = false;              // bus 0, device 3, function 1 answers
  uint32_t                 bridgeId = 0x14831022;
  uint8_t                  secondaryBus = 1;
  std::optional<uint32_t>  device;                      // id dword of device 0, function 0 behind it
};

}  // namespace vk::platform
