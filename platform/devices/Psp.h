// The chipset's side of flash arbitration: the PSP, which shares the flash
// with the processor through a two-party Peterson handshake in its MMIO
// space, and the FCH SMI control register, whose bit 31 turns SMI generation
// off.
#pragma once

#include <cstdint>

namespace vk::platform {

class Boot;
struct PspSpec;

constexpr uint64_t kSmiControlRegister = 0xFED80298;
// The chip vendor's lookup reads the PSP's MMIO base from this MSR (0: none).
constexpr uint32_t kPspAddressMsr = 0xC00110A2;

// Participates is false when the chip vendor's switch takes the PSP out of
// the handshake; the PSP then never holds the flash.
void AttachPsp (Boot &Bt, const PspSpec &Desc, bool Participates);

// True when a flash operation now would be inside the processor's side of
// the handshake (or the PSP takes no part in it) with SMI generation off and
// the PSP not holding the flash.
bool FlashAccessGuarded ();

// The platform's own flash drivers (the erase/write protocol) take the same
// bracket around their work, as the processor would.
void PlatformAcquireFlash (Boot &Bt);
void PlatformReleaseFlash (Boot &Bt);

}  // namespace vk::platform
