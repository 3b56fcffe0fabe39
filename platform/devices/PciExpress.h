// PCI Express configuration space, memory-mapped at 0xE0000000 (bus in
// address bits 27-20, device 19-15, function 14-12): the bridge at bus 0,
// device 3, function 1, its secondary bus and the device behind it.
#pragma once

#include <cstdint>

#include "EcConfig.h"

namespace vk::platform {

class Boot;

constexpr uint64_t kPciExpressBase = 0xE0000000;
constexpr uint64_t kPciExpressSize = 0x10000000;

// One read of configuration space as the machine's PCI description answers it;
// absent functions read all ones.
uint64_t PciConfigRead (const PciSpec &Desc, uint64_t Offset, unsigned Width);

void AttachPciExpress (Boot &Bt);

}  // namespace vk::platform
