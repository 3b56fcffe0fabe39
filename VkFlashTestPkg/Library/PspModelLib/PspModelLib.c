/** @file
  The PSP's MMIO base and handshake offset of the test platform's modelled
  PSP.
**/
#include <Base.h>
#include <Guid/VkFlashTestFlash.h>
#include <Library/PspMmioLib.h>

BOOLEAN
EFIAPI
GetPspMmioBase (
  OUT UINT64  *Base
  )
{
  if (Base == NULL) {
    return FALSE;
  }

  *Base = VKFLASH_TEST_PSP_MMIO_BASE;
  return TRUE;
}

UINT32
EFIAPI
GetPspHandshakeOffset (
  VOID
  )
{
  return VKFLASH_TEST_PSP_HANDSHAKE;
}
