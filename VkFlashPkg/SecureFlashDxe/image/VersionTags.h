/** @file
  The version tags of the update image: found once, then read into the
  driver's version texts.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
VOID EFIAPI LocateVersionTags (IN SECURE_FLASH_INFO *Info);
VOID EFIAPI ForgetVersionTags (VOID);
[[nodiscard]] EFI_STATUS EFIAPI ReadBiosVersionTag (IN SECURE_FLASH_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI ReadEcVersionTag (IN SECURE_FLASH_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI ReadPdVersionsFromImage (IN SECURE_FLASH_INFO *Info);
}
