#include "PciExpress.h"

#include "core/Boot.h"
#include "core/Machine.h"

namespace vk::platform {

namespace {

constexpr uint64_t Function (uint64_t Bus, uint64_t Device, uint64_t Fn) { return (Bus << 20) | (Device << 15) | (Fn << 12); }

// The first 64 bytes of a function's configuration header; the rest reads 0.
void Header (const PciSpec &Spec, uint64_t Fn, uint8_t (&Out)[64], bool &Present)
{
  Present = false;
  auto Put32 = [&](size_t At, uint32_t V) {
    for (size_t I = 0; I < 4; I++) {
      Out[At + I] = static_cast<uint8_t>(V >> (8 * I));
    }
  };
  if (Spec.bridge && Fn == Function (0, 3, 1)) {
    Present = true;
    Put32 (0x00, Spec.bridgeId);
    Out[0x0E] = 0x01;               // type 1 header
    Out[0x0A] = 0x04;               // PCI-to-PCI bridge
    Out[0x0B] = 0x06;
    Out[0x18] = 0;                  // primary bus
    Out[0x19] = Spec.secondaryBus;
    Out[0x1A] = Spec.secondaryBus;  // subordinate bus
  } else if (Spec.bridge && Spec.device && Spec.secondaryBus != 0 && Fn == Function (Spec.secondaryBus, 0, 0)) {
    Present = true;
    Put32 (0x00, *Spec.device);
    Out[0x0B] = 0x03;               // display controller
  }
}

}  // namespace

uint64_t PciConfigRead (const PciSpec &Spec, uint64_t Offset, unsigned Width)
{
  uint8_t Bytes[64]{};
  bool Present = false;
  Header (Spec, Offset & ~0xFFFull, Bytes, Present);
  if (!Present) {
    return UINT64_MAX;
  }
  uint64_t Value = 0;
  for (unsigned I = 0; I < Width; I++) {
    const uint64_t At = (Offset & 0xFFF) + I;
    Value |= uint64_t (At < sizeof (Bytes) ? Bytes[At] : 0) << (8 * I);
  }
  return Value;
}

void AttachPciExpress (Boot &Bt)
{
  const PciSpec Spec = Bt.machine.config.pci;
  Bt.mmio.push_back ({ kPciExpressBase, kPciExpressBase + kPciExpressSize - 1,
                       [Spec](uint64_t Address, unsigned Width) { return PciConfigRead (Spec, Address - kPciExpressBase, Width); },
                       [](uint64_t, unsigned, uint64_t) {} });
}

}  // namespace vk::platform
