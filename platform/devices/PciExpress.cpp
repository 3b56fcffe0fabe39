/*
 * Answers memory-mapped reads of PCI configuration space straight from the machine's PCI
 * description, keeping no register state. AttachPciExpress adds the window to the boot's MMIO
 * ranges; its read handler turns the address into an offset for PciConfigRead, which has Header
 * rebuild the addressed function's header and picks the bytes out of it. Writes are dropped, so
 * bus numbers stay as described.
 */
#include "PciExpress.h"

#include "core/Boot.h"
#include "core/Machine.h"

namespace vk::platform {

namespace {

// Offset of a function's 4 KiB page: bus 0, device 3, function 1 gives 0x18000 + 0x1000 = 0x19000.
constexpr uint64_t Function (uint64_t Bus, uint64_t Device, uint64_t Fn) { return (Bus << 20) | (Device << 15) | (Fn << 12); }

// The first 64 bytes of a function's configuration header; the rest reads 0.
void Header (const PciSpec &Desc, uint64_t Fn, uint8_t (&Out)[64], bool &Present)
{
  Present = false;
  auto Put32 = [&](size_t At, uint32_t V) {
    for (size_t I = 0; I < 4; I++) {
      Out[At + I] = static_cast<uint8_t>(V >> (8 * I));
    }
  };
  if (Desc.bridge && Fn == Function (0, 3, 1)) {
    Present = true;
    Put32 (0x00, Desc.bridgeId);
    Out[0x0E] = 0x01;               // type 1 header
    Out[0x0A] = 0x04;               // PCI-to-PCI bridge
    Out[0x0B] = 0x06;
    Out[0x18] = 0;                  // primary bus
    Out[0x19] = Desc.secondaryBus;
    Out[0x1A] = Desc.secondaryBus;  // subordinate bus
  } else if (Desc.bridge && Desc.device && Desc.secondaryBus != 0 && Fn == Function (Desc.secondaryBus, 0, 0)) {
    Present = true;
    Put32 (0x00, *Desc.device);
    Out[0x0B] = 0x03;               // display controller
  }
}

}  // namespace

uint64_t PciConfigRead (const PciSpec &Desc, uint64_t Offset, unsigned Width)
{
  uint8_t Bytes[64]{};
  bool Present = false;
  Header (Desc, Offset & ~0xFFFull, Bytes, Present);
  if (!Present) {
    return UINT64_MAX;
  }
  uint64_t Value = 0;
  for (unsigned I = 0; I < Width; I++) {
    // Bytes are joined lowest first: with secondary bus 2, a 4-byte read at 0x19018 gives
    // 0x00020200.
    const uint64_t At = (Offset & 0xFFF) + I;
    Value |= uint64_t (At < sizeof (Bytes) ? Bytes[At] : 0) << (8 * I);
  }
  return Value;
}

void AttachPciExpress (Boot &Bt)
{
  const PciSpec Desc = Bt.machine.config.pcie;
  Bt.mmio.push_back ({ kPciExpressBase, kPciExpressBase + kPciExpressSize - 1,
                       [Desc](uint64_t Address, unsigned Width) { return PciConfigRead (Desc, Address - kPciExpressBase, Width); },
                       [](uint64_t, unsigned, uint64_t) {} });
}

}  // namespace vk::platform
