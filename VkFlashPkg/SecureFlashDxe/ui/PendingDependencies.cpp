/** @file
  Stand-ins for operations of other subsystems that the screens call and
  that this branch does not have yet; each goes when the real one arrives.
**/
#include "../include/SecureFlashDxe.h"

extern "C" {
#include <Library/IoLib.h>
}

CHAR16   mNewBiosVersion[32] = {};
CHAR16   mNewEcVersion[64]   = {};
CHAR16   mPd1Version[32]     = {};
CHAR16   mPd2Version[32]     = {};
CHAR16   mPd3Version[32]     = {};
BOOLEAN  mEcImagePresent     = FALSE;

// Reads of the EC's upper window only, whose offsets are its port numbers.
extern "C" EFI_STATUS EFIAPI EcWindowCopy (IN UINT32 Direction, IN UINT16 Offset, IN UINT16 Length, IN OUT VOID *Buffer)
{
  if (Direction != 0 || Buffer == nullptr || Length == 0 || Offset < 0xE00 || Offset + Length > 0x1000) {
    return EFI_UNSUPPORTED;
  }
  for (UINT16 Index = 0; Index < Length; Index++) {
    static_cast<UINT8 *>(Buffer)[Index] = IoRead8 (Offset + Index);
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI GetEcVersionString (IN BOOLEAN UseImageVersion, OUT CHAR16 *Version)
{
  return EFI_SUCCESS;
}

extern "C" BOOLEAN EFIAPI IsThirdPdPresent (VOID)
{
  return FALSE;
}

extern "C" EFI_STATUS EFIAPI GetFlashBvdtRegion (OUT UINT64 *Address OPTIONAL, OUT UINT64 *Size OPTIONAL)
{
  return EFI_NOT_FOUND;
}
