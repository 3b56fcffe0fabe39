// The two BaseMemoryLib functions the driver's pure PE/COFF form check calls,
// for a program that links no EDK II library: the same promises (CopyMem
// handles overlapping buffers) over the C library.
#include <cstring>

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/BaseMemoryLib.h>

VOID *EFIAPI CopyMem (OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length)
{
  return Length != 0 ? std::memmove (Destination, Source, Length) : Destination;
}

VOID *EFIAPI ZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  return Length != 0 ? std::memset (Buffer, 0, Length) : Buffer;
}
}
