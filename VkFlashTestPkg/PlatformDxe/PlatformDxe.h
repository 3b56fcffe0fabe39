/** @file
  The parts of the test platform's DXE module.
**/
#ifndef VKFLASH_TEST_PLATFORM_DXE_H_
#define VKFLASH_TEST_PLATFORM_DXE_H_

#include <Uefi.h>

EFI_STATUS
InstallPictureDecoder (
  VOID
  );

EFI_STATUS
RegisterFonts (
  VOID
  );

VOID
LogFontMatches (
  VOID
  );

EFI_STATUS
PublishTelsiBlock (
  VOID
  );

EFI_STATUS
ArmCheckpointTriggers (
  VOID
  );

#endif
