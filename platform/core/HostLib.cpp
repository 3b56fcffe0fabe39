// The platform's instances of the hardware library classes: IoLib, TimerLib,
// the CPU functions of BaseLib and DebugLib. Module images leave these
// symbols undefined and bind to the ones exported here, so every port, MMIO
// and clock access of the driver reaches the virtual machine.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Boot.h"

extern "C" {
#include <Library/PrintLib.h>
}

// Default visibility with C linkage gives each function an unmangled dynamic symbol, which an
// image's undefined reference can bind to by name.
#define VK_EXPORT extern "C" __attribute__ ((visibility ("default")))

namespace vk::platform {

namespace {

// The first handler in list order wins where ranges overlap. Both ends of a range are inclusive,
// and only the starting address is tested: a 4-byte access at the last address of a range goes
// whole to that handler. The result points into the list, so it holds only while the list is
// unchanged.
const IoHandler *Claim (const std::vector<IoHandler> &Handlers, uint64_t Address)
{
  for (const IoHandler &H : Handlers) {
    if (Address >= H.first && Address <= H.last) {
      return &H;
    }
  }
  return nullptr;
}

// The mask for an access of Width bytes: 2 gives 0xFFFF. Eight is handled apart because shifting a
// 64-bit value by 64 bits is undefined.
uint64_t AllOnes (unsigned Width)
{
  return Width >= 8 ? UINT64_MAX : (1ULL << (8 * Width)) - 1;
}

// Each access to a device costs a little time, so that polling loops move
// the clock forward the way they would on hardware.
constexpr uint64_t kIoAccessNs   = 1000;
constexpr uint64_t kTscReadNs    = 50;

}  // namespace

uint64_t Boot::PortRead (uint64_t Port, unsigned Width)
{
  // The cost is charged before the handler runs, so a device that looks at the clock sees the time
  // after the access.
  Advance (kIoAccessNs);
  // A range whose handler has no read function answers like an unclaimed one. The mask drops bits
  // a handler returns beyond the access width.
  const IoHandler *H = Claim (ports, Port);
  // Unclaimed ports float high, as on the LPC bus.
  return H != nullptr && H->read ? H->read (Port, Width) & AllOnes (Width) : AllOnes (Width);
}

void Boot::PortWrite (uint64_t Port, unsigned Width, uint64_t Value)
{
  Advance (kIoAccessNs);
  if (const IoHandler *H = Claim (ports, Port); H != nullptr && H->write) {
    H->write (Port, Width, Value & AllOnes (Width));
  } else {
    // A write that no handler takes is kept in the record instead of being lost, and that includes
    // writes to a claimed range with no write function.
    record.List ("port_writes").push_back ({ { "port", Port }, { "width", Width }, { "value", Value & AllOnes (Width) } });
  }
}

uint64_t Boot::MmioRead (uint64_t Address, unsigned Width)
{
  // A memory-mapped access costs a tenth of a port access: 100 ns against 1000.
  Advance (kIoAccessNs / 10);
  const IoHandler *H = Claim (mmio, Address);
  return H != nullptr && H->read ? H->read (Address, Width) & AllOnes (Width) : AllOnes (Width);
}

void Boot::MmioWrite (uint64_t Address, unsigned Width, uint64_t Value)
{
  Advance (kIoAccessNs / 10);
  if (const IoHandler *H = Claim (mmio, Address); H != nullptr && H->write) {
    H->write (Address, Width, Value & AllOnes (Width));
  } else {
    record.List ("mmio_writes").push_back ({ { "address", Address }, { "width", Width }, { "value", Value & AllOnes (Width) } });
  }
}

}  // namespace vk::platform

using vk::platform::Boot;

// The wrappers pass the width in bytes. The narrowing casts lose nothing, since the read is
// already masked to that width, and each write returns the value it was given without reading the
// device back.
VK_EXPORT UINT8 EFIAPI IoRead8 (UINTN Port) { return static_cast<UINT8>(Boot::Active ().PortRead (Port, 1)); }
VK_EXPORT UINT16 EFIAPI IoRead16 (UINTN Port) { return static_cast<UINT16>(Boot::Active ().PortRead (Port, 2)); }
VK_EXPORT UINT32 EFIAPI IoRead32 (UINTN Port) { return static_cast<UINT32>(Boot::Active ().PortRead (Port, 4)); }
VK_EXPORT UINT8 EFIAPI IoWrite8 (UINTN Port, UINT8 Value) { Boot::Active ().PortWrite (Port, 1, Value); return Value; }
VK_EXPORT UINT16 EFIAPI IoWrite16 (UINTN Port, UINT16 Value) { Boot::Active ().PortWrite (Port, 2, Value); return Value; }
VK_EXPORT UINT32 EFIAPI IoWrite32 (UINTN Port, UINT32 Value) { Boot::Active ().PortWrite (Port, 4, Value); return Value; }
VK_EXPORT UINT8 EFIAPI MmioRead8 (UINTN Address) { return static_cast<UINT8>(Boot::Active ().MmioRead (Address, 1)); }
VK_EXPORT UINT16 EFIAPI MmioRead16 (UINTN Address) { return static_cast<UINT16>(Boot::Active ().MmioRead (Address, 2)); }
VK_EXPORT UINT32 EFIAPI MmioRead32 (UINTN Address) { return static_cast<UINT32>(Boot::Active ().MmioRead (Address, 4)); }
VK_EXPORT UINT64 EFIAPI MmioRead64 (UINTN Address) { return Boot::Active ().MmioRead (Address, 8); }
VK_EXPORT UINT8 EFIAPI MmioWrite8 (UINTN Address, UINT8 Value) { Boot::Active ().MmioWrite (Address, 1, Value); return Value; }
VK_EXPORT UINT16 EFIAPI MmioWrite16 (UINTN Address, UINT16 Value) { Boot::Active ().MmioWrite (Address, 2, Value); return Value; }
VK_EXPORT UINT32 EFIAPI MmioWrite32 (UINTN Address, UINT32 Value) { Boot::Active ().MmioWrite (Address, 4, Value); return Value; }
VK_EXPORT UINT64 EFIAPI MmioWrite64 (UINTN Address, UINT64 Value) { Boot::Active ().MmioWrite (Address, 8, Value); return Value; }

VK_EXPORT UINT64 EFIAPI AsmReadTsc (VOID)
{
  Boot &Bt = Boot::Active ();
  Bt.Advance (vk::platform::kTscReadNs);
  // The division below must be exact: a rate of 2.5 GHz would be cut to 2 ticks per nanosecond.
  static_assert (vk::platform::Clock::kTscHz % 1000000000 == 0, "whole ticks per nanosecond");
  // At 3 ticks per nanosecond, a read at 1000 ns first moves the clock to 1050 and returns 3150.
  return Bt.clock.Now () * (vk::platform::Clock::kTscHz / 1000000000);
}

VK_EXPORT VOID EFIAPI CpuPause (VOID)
{
  Boot::Active ().Advance (10);
}

VK_EXPORT VOID EFIAPI CpuDeadLoop (VOID)
{
  // Spinning here would hang the host process, so the boot is ended as a hang instead.
  Boot::Active ().End (vk::platform::BootEnd::kHang, "CpuDeadLoop");
}

VK_EXPORT UINTN EFIAPI MicroSecondDelay (UINTN MicroSeconds)
{
  // Microseconds become the clock's nanoseconds: 5 becomes 5000.
  Boot::Active ().Wait (static_cast<uint64_t>(MicroSeconds) * 1000);
  return MicroSeconds;
}

VK_EXPORT UINTN EFIAPI NanoSecondDelay (UINTN NanoSeconds)
{
  Boot::Active ().Advance (NanoSeconds);
  return NanoSeconds;
}

// The counter is the virtual clock itself, one tick per nanosecond. Unlike AsmReadTsc, reading it
// costs no time.
VK_EXPORT UINT64 EFIAPI GetPerformanceCounter (VOID)
{
  return Boot::Active ().clock.Now ();
}

// Either pointer may be null. A start below the end tells the caller that the counter counts up.
// The returned frequency, 1 GHz, must stay in step with GetPerformanceCounter and
// GetTimeInNanoSecond.
VK_EXPORT UINT64 EFIAPI GetPerformanceCounterProperties (UINT64 *StartValue, UINT64 *EndValue)
{
  if (StartValue != nullptr) {
    *StartValue = 0;
  }
  if (EndValue != nullptr) {
    *EndValue = UINT64_MAX;
  }
  return 1000000000;
}

// Ticks are already nanoseconds at 1 GHz, so no conversion is needed.
VK_EXPORT UINT64 EFIAPI GetTimeInNanoSecond (UINT64 Ticks)
{
  return Ticks;
}

// DebugLib: DEBUG () output goes into the boot's record, and the lines of
// DEBUG_ERROR level once more into its own list; a failed ASSERT is a driver
// bug and fails the run loudly.
static constexpr UINTN kDebugError = 0x80000000;   // DEBUG_ERROR

static void RecordDebugLine (Boot &Bt, UINTN ErrorLevel, std::string Text)
{
  // Trailing line ends go, so "a\r\n" is stored as "a". Breaks inside the text stay, and a bare
  // newline still adds an empty entry.
  while (!Text.empty () && (Text.back () == '\n' || Text.back () == '\r')) {
    Text.pop_back ();
  }
  // ErrorLevel is a bit mask, so the error bit is tested rather than compared for equality.
  if ((ErrorLevel & kDebugError) != 0) {
    Bt.record.List ("log_errors").push_back (Text);
  }
  // The move comes last because the error list above needs its own copy of the text first.
  Bt.record.log.push_back (std::move (Text));
}

VK_EXPORT VOID EFIAPI DebugVPrint (UINTN ErrorLevel, CONST CHAR8 *Format, VA_LIST Marker)
{
  // Output printed while no boot is active has no record to go to and is dropped.
  Boot *Bt = Boot::ActiveOrNull ();
  if (Bt != nullptr && Format != nullptr) {
    CHAR8 Line[512];
    // PrintLib does the formatting, so its format rules apply and not those of the C library.
    // Longer text is cut to 511 characters and the terminator.
    AsciiVSPrint (Line, sizeof (Line), Format, Marker);
    RecordDebugLine (*Bt, ErrorLevel, Line);
  }
}

VK_EXPORT VOID EFIAPI DebugPrint (UINTN ErrorLevel, CONST CHAR8 *Format, ...)
{
  VA_LIST Marker;
  VA_START (Marker, Format);
  DebugVPrint (ErrorLevel, Format, Marker);
  VA_END (Marker);
}

// The same path as DebugVPrint, for arguments already packed into a BASE_LIST.
VK_EXPORT VOID EFIAPI DebugBPrint (UINTN ErrorLevel, CONST CHAR8 *Format, BASE_LIST Marker)
{
  Boot *Bt = Boot::ActiveOrNull ();
  if (Bt != nullptr && Format != nullptr) {
    CHAR8 Line[512];
    AsciiBSPrint (Line, sizeof (Line), Format, Marker);
    RecordDebugLine (*Bt, ErrorLevel, Line);
  }
}

VK_EXPORT VOID EFIAPI DebugAssert (CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description)
{
  // Printed before the throw, so the message is out even if the exception never reaches a handler.
  std::fprintf (stderr, "ASSERT %s(%lu): %s\n", FileName, static_cast<unsigned long>(LineNumber), Description);
  // The throw means a failed ASSERT does not return to the code after it.
  throw vk::platform::PlatformError (std::string ("ASSERT ") + FileName + ":" + std::to_string (LineNumber) + ": " + Description);
}

VK_EXPORT VOID *EFIAPI DebugClearMemory (VOID *Buffer, UINTN Length)
{
  std::memset (Buffer, 0xAF, Length);
  return Buffer;
}

// These answers steer the DebugLib macros: asserts, prints and debug-only code are on, while
// clearing memory is off. A direct call to DebugClearMemory still fills the buffer.
VK_EXPORT BOOLEAN EFIAPI DebugAssertEnabled (VOID) { return TRUE; }
VK_EXPORT BOOLEAN EFIAPI DebugPrintEnabled (VOID) { return TRUE; }
VK_EXPORT BOOLEAN EFIAPI DebugCodeEnabled (VOID) { return TRUE; }
VK_EXPORT BOOLEAN EFIAPI DebugClearMemoryEnabled (VOID) { return FALSE; }
// The level is ignored, so messages of every level get through to the record.
VK_EXPORT BOOLEAN EFIAPI DebugPrintLevelEnabled (CONST UINTN) { return TRUE; }
