/** @file
  The software-SMI port write of a TELSI call on the virtual platform: the
  port write alone, the platform reads the block the way the SMM side would.
**/
extern "C" {
#include <Library/IoLib.h>
#include <Library/TelsiSmiLib.h>
}

extern "C" VOID
EFIAPI
RaiseTelsiSmi (
  IN UINT64  *Block
  )
{
  IoWrite8 (static_cast<UINTN>(Block[4] & 0xFFFF), static_cast<UINT8>(Block[1] & 0xFF));
}
