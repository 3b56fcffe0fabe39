/*
 * Sets up a page of reserved memory as the TELSI parameter block, publishes its address in a
 * variable and answers the command byte on port 0xB0. A matching write leads to OnSmi, which
 * records the slots and, if the signature fits, writes a status into slot 1. AttachTelsi has to
 * run first, because the slot reads go through gBlock, which is 0 again once the boot has ended.
 */
#include "Telsi.h"

#include <cstring>

#include "core/Boot.h"
#include "core/Machine.h"
#include <VkFlashNames.h>

extern "C" {
#include <Guid/TelsiParamBuffer.h>
}

namespace vk::platform {

namespace {

constexpr uint64_t kSmiCommandPort = 0xB0;
constexpr uint8_t  kTelsiCommand   = 0xEF;
constexpr uint64_t kSignature      = 0x24515658;  // "$QVX"

uint64_t gBlock = 0;

// Slots are 64 bits wide: slot 3 starts at byte 24 of the block.
uint64_t Slot (unsigned Index)
{
  uint64_t Value;
  std::memcpy (&Value, reinterpret_cast<const void *>(gBlock + Index * 8), sizeof (Value));
  return Value;
}

// The handler reads its own block (the address it published, whatever the
// variable holds now) and answers only a call that carries the signature.
void OnSmi (Boot &Bt)
{
  nlohmann::json Slots = nlohmann::json::array ();
  for (unsigned I = 0; I < kTelsiBlockSize / 8; I++) {
    Slots.push_back (Slot (I));
  }
  const uint32_t Function = static_cast<uint32_t>(Slot (3));
  // The low 32 bits of slot 3 are taken as four characters, lowest byte first; unprintable ones
  // become '?' for the report.
  std::string    Name (reinterpret_cast<const char *>(&Function), sizeof (Function));
  for (char &C : Name) {
    C = (C >= 0x20 && C < 0x7F) ? C : '?';
  }
  const bool SignatureOk = Slot (2) == kSignature;
  Bt.record.List ("telsi_calls").push_back ({ { "function", Name }, { "signature_ok", SignatureOk }, { "slots", Slots } });
  if (SignatureOk) {
    // Keeps the upper bytes of slot 1: 0x1234EF with status 0 becomes 0x123400.
    const uint64_t Rax = (Slot (1) & ~uint64_t{ 0xFF }) | Bt.machine.config.telsi.status;
    std::memcpy (reinterpret_cast<void *>(gBlock + 8), &Rax, sizeof (Rax));
  }
}

}  // namespace

void AttachTelsi (Boot &Bt)
{
  uint64_t Address = 0;
  if (EFI_ERROR (Bt.memory.Allocate (AllocateAnyPages, EfiReservedMemoryType, 1, Address))) {
    throw PlatformError ("no memory for the TELSI parameter block");
  }
  gBlock = Address;
  Bt.atEnd.push_back ([]() { gBlock = 0; });

  const TelsiSpec &Desc = Bt.machine.config.telsi;
  if (Desc.variable != TelsiSpec::Variable::kAbsent) {
    const auto *Raw = reinterpret_cast<const uint8_t *>(&Address);
    // The short form publishes only the low four bytes of the address.
    Bt.variables.Put (gTelsiParamBufferGuid, vk::names::kTelsiParamBuffer, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                      Bytes (Raw, Raw + (Desc.variable == TelsiSpec::Variable::kShort ? 4 : 8)));
  }
  Bt.ports.push_back (IoHandler{ kSmiCommandPort, kSmiCommandPort, {}, [&Bt](uint64_t, unsigned Width, uint64_t Value) {
    // Both the width and the value must match; other writes to the port are just recorded.
    if (Width == 1 && Value == kTelsiCommand) {
      OnSmi (Bt);
    } else {
      Bt.record.List ("port_writes").push_back ({ { "port", kSmiCommandPort }, { "width", Width }, { "value", Value } });
    }
  } });
}

uint64_t TelsiBlockAddress ()
{
  return gBlock;
}

}  // namespace vk::platform
