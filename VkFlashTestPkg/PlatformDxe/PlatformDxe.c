/** @file
  Entry of the test platform's DXE module. Each part reports its own
  failure in the debug log; none of them stops the others.
**/
#include <Library/DebugLib.h>
#include "PlatformDxe.h"

EFI_STATUS
EFIAPI
VkFlashTestPlatformEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_STATUS  Status;

  Status = InstallPictureDecoder ();
  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: picture decoder: %r\n", Status));
  Status = RegisterFonts ();
  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: ttf fonts: %r\n", Status));
  LogFontMatches ();
  Status = PublishTelsiBlock ();
  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: TELSI block: %r\n", Status));
  Status = ArmCheckpointTriggers ();
  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: checkpoint triggers: %r\n", Status));
  return EFI_SUCCESS;
}
