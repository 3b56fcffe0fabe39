/** @file
  The PSP's MMIO base from the processor's PSP address MSR, and the family
  table of the flash handshake register offsets.
**/
#include <Cxx/Edk2.h>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/PspMmioLib.h>
}

namespace {

constexpr UINT32 kPspAddressMsr = 0xC00110A2;
constexpr UINT32 kDefaultHandshakeOffset = 0x10500;

struct FamilyOffset {
  UINT32    Family;
  UINT32    Offset;
};

constexpr FamilyOffset kHandshakeOffsets[] = {
  { 0x17, 0x10500 },
  { 0x19, 0x10900 },
  { 0x1A, 0x10A00 },
};

// The displayed family: the base family, plus the extended family when the
// base family is 0xF.
UINT32 ProcessorFamily ()
{
  UINT32 Eax = 0;
  AsmCpuid (1, &Eax, nullptr, nullptr, nullptr);
  const UINT32 Base = (Eax >> 8) & 0xF;
  return Base == 0xF ? Base + ((Eax >> 20) & 0xFF) : Base;
}

}  // namespace

extern "C" BOOLEAN
EFIAPI
GetPspMmioBase (
  OUT UINT64  *Base
  )
{
  if (Base == nullptr) {
    return FALSE;
  }
  const UINT64 Value = AsmReadMsr64 (kPspAddressMsr);
  if (Value == 0 || Value == MAX_UINT64) {
    return FALSE;
  }
  *Base = Value;
  return TRUE;
}

extern "C" UINT32
EFIAPI
GetPspHandshakeOffset (
  VOID
  )
{
  const UINT32 Family = ProcessorFamily ();
  for (const FamilyOffset &Entry : kHandshakeOffsets) {
    if (Entry.Family == Family) {
      return Entry.Offset;
    }
  }
  return kDefaultHandshakeOffset;
}
