// The PSP's handshake registers with a PSP that follows Peterson's algorithm
// on its side, the MSR and CPUID values the chip vendor's lookups read, and
// the FCH SMI control register.
#include "Psp.h"

#include <memory>

#include "FlashPart.h"
#include "core/Boot.h"

#define VK_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace vk::platform {

namespace {

// Offsets from the handshake base. The three 32-bit registers are adjacent, so relative to
// kCpuFlag they lie at 0, 4 and 8.
constexpr uint64_t kCpuFlag = 0x5C;
constexpr uint64_t kPspFlag = 0x60;
constexpr uint64_t kTurn    = 0x64;

struct PspState {
  PspSpec   config;
  uint64_t  registers = 0;   // address of the processor's flag
  uint32_t  cpuFlag = 0;
  uint32_t  pspFlag = 0;
  uint32_t  turn = 0;        // 1: the PSP's turn, 0: the processor's
  // Set from the request until the release, so it stays true while the PSP is holding.
  bool      wanting = false;
  bool      holding = false;
  uint64_t  releaseAt = 0;
  // UINT64_MAX means that no request is due.
  uint64_t  nextRequest = 0;
  uint32_t  smiControl = 0;
  bool      participates = true;  // the PSP takes part in the handshake
};

// The state belongs to the boot, through Bt.owned; this pointer is set by AttachPsp and cleared
// when the boot ends. Null means that no PSP is attached.
PspState *gPsp = nullptr;

// The PSP's side: flag, then the turn to the processor, then wait while the
// processor wants the flash and it is the processor's turn.
void Tick (Boot &Bt)
{
  // The PSP moves only when something calls Tick. A hold that ran out between two calls is
  // released, and its event stamped, at the time of the later call.
  PspState &P = *gPsp;
  const uint64_t Now = Bt.clock.Now ();
  if (P.holding && Now >= P.releaseAt) {
    P.holding = false;
    P.wanting = false;
    P.pspFlag = 0;
    // The interval counts from the release: released at 5000 with an interval of 2000, the PSP
    // asks again at 7000. An interval of 0 leaves it at a single hold.
    P.nextRequest = P.config.requestEveryNs != 0 ? Now + P.config.requestEveryNs : UINT64_MAX;
    Bt.record.List ("psp_events").push_back ({ { "at_ns", Now }, { "event", "release" } });
  }
  if (!P.holding && !P.wanting && Now >= P.nextRequest) {
    P.wanting = true;
    P.pspFlag = 1;
    P.turn    = 0;
  }
  // The flag and the turn were set above, so a processor that raised its flag earlier goes first.
  // If the processor then sets the turn to 1 or drops its flag, the PSP gets the flash on the next
  // Tick.
  if (P.wanting && !P.holding && !(P.cpuFlag == 1 && P.turn == 0)) {
    P.holding   = true;
    P.releaseAt = Now + P.config.holdNs;
    Bt.record.List ("psp_events").push_back ({ { "at_ns", Now }, { "event", "hold" } });
  }
}

// Ticks before it reads, so a driver polling the flag sees a hold end as soon as the clock has
// reached releaseAt.
uint64_t ReadRegister (uint64_t Address, unsigned)
{
  Boot &Bt = Boot::Active ();
  Tick (Bt);
  auto &Reads = Bt.record.extra["psp_register_reads"];
  // The counter does not exist before the first read, so a value that is not a number starts it at
  // 1.
  Reads = Reads.is_number () ? Reads.get<uint64_t> () + 1 : 1;
  switch (Address - gPsp->registers) {
    case 0: return gPsp->cpuFlag;
    case kPspFlag - kCpuFlag: return gPsp->pspFlag;
    case kTurn - kCpuFlag: return gPsp->turn;
    default: return 0;
  }
}

void WriteRegister (uint64_t Address, unsigned, uint64_t Value)
{
  Boot &Bt = Boot::Active ();
  // Turns the address back into an offset from the handshake base: registers + 8 gives 0x64, the
  // turn.
  const uint64_t Register = Address - gPsp->registers + kCpuFlag;
  Bt.record.List ("arbitration_writes").push_back ({ { "register", Register == kCpuFlag ? "cpu_flag" : Register == kTurn ? "turn" : "other" },
                                                      { "value", Value }, { "at_ns", Bt.clock.Now () } });
  // A write to the PSP's own flag is recorded as "other" and changes nothing.
  if (Register == kCpuFlag) {
    gPsp->cpuFlag = static_cast<uint32_t>(Value);
  } else if (Register == kTurn) {
    gPsp->turn = static_cast<uint32_t>(Value);
  }
  // Only after the new value is stored, so that a waiting PSP reacts to it at once.
  Tick (Bt);
}

}  // namespace

void AttachPsp (Boot &Bt, const PspSpec &Desc, bool Participates)
{
  auto State = std::make_shared<PspState> ();
  State->config    = Desc;
  State->participates = Participates && Desc.baseFound;
  State->registers = Desc.mmioBase + Desc.handshakeOffset + kCpuFlag;
  State->nextRequest = UINT64_MAX;
  // With a hold time the first request is due at time 0, so the Tick below already takes the
  // flash. With an interval alone, the first request waits for one interval.
  if (State->participates && (Desc.holdNs != 0 || Desc.requestEveryNs != 0)) {
    State->nextRequest = Desc.holdNs != 0 ? 0 : Desc.requestEveryNs;
  }
  gPsp = State.get ();
  Bt.owned.push_back (State);
  Bt.atEnd.push_back ([]() { gPsp = nullptr; });
  Tick (Bt);

  // The end is inclusive: 12 bytes for the three registers.
  Bt.mmio.push_back (IoHandler{ State->registers, State->registers + 11, ReadRegister, WriteRegister });
  Bt.mmio.push_back (IoHandler{ kSmiControlRegister, kSmiControlRegister + 3,
                                [](uint64_t, unsigned) -> uint64_t { return gPsp->smiControl; },
                                [](uint64_t, unsigned, uint64_t Value) {
                                  Boot &B = Boot::Active ();
                                  gPsp->smiControl = static_cast<uint32_t>(Value);
                                  B.record.List ("arbitration_writes").push_back ({ { "register", "smi_control" }, { "value", Value },
                                                                                    { "at_ns", B.clock.Now () } });
                                } });
}

bool FlashAccessGuarded ()
{
  if (gPsp == nullptr) {
    return false;
  }
  Boot &Bt = Boot::Active ();
  Tick (Bt);
  // A PSP outside the handshake makes the processor's flag unnecessary, but bit 31 of the SMI
  // control is still required.
  const bool Handshake = !gPsp->participates || gPsp->cpuFlag == 1;
  return Handshake && !gPsp->holding && (gPsp->smiControl & 0x80000000u) != 0;
}

void PlatformAcquireFlash (Boot &Bt)
{
  if (gPsp == nullptr) {
    return;
  }
  // Peterson's order: raise the flag, then give the turn away, and only then let the PSP act and
  // look at its flag.
  gPsp->cpuFlag = 1;
  gPsp->turn    = 1;
  for (Tick (Bt); gPsp->pspFlag == 1 && gPsp->turn == 1; Tick (Bt)) {
    // Time has to move inside the loop, since a hold ends only when the clock reaches releaseAt;
    // without this the wait would never finish.
    Bt.Advance (1000);
  }
  gPsp->smiControl |= 0x80000000u;
}

void PlatformReleaseFlash (Boot &Bt)
{
  if (gPsp == nullptr) {
    return;
  }
  // Undoes the acquire in reverse order. The closing Tick lets a PSP that was waiting take the
  // flash at once.
  gPsp->smiControl &= ~0x80000000u;
  gPsp->cpuFlag = 0;
  Tick (Bt);
}

}  // namespace vk::platform

// The chip vendor's lookups read these; the PSP's base MSR reads 0 when the
// machine has none to report.
VK_EXPORT UINT64 EFIAPI AsmReadMsr64 (UINT32 Index)
{
  using namespace vk::platform;
  Boot::Active ();
  // Other MSR indexes read 0, as does this one when no base was found.
  if (Index == kPspAddressMsr && gPsp != nullptr && gPsp->config.baseFound) {
    return gPsp->config.mmioBase;
  }
  return 0;
}

VK_EXPORT UINT32 EFIAPI AsmCpuid (UINT32 Index, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx)
{
  using namespace vk::platform;
  // Only leaf 1 carries a value, the configured signature or a fixed one when no PSP is attached.
  // Output pointers may be null.
  const uint32_t Signature = gPsp != nullptr ? gPsp->config.cpuid1Eax : 0x00800F11;
  if (Eax != nullptr) *Eax = Index == 1 ? Signature : 0;
  if (Ebx != nullptr) *Ebx = 0;
  if (Ecx != nullptr) *Ecx = 0;
  if (Edx != nullptr) *Edx = 0;
  return Index;
}
