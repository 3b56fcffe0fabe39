/** @file
  The version tags of the update image: found once, then read into the
  versions record the caller hands in.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
VOID EFIAPI LocateVersionTags (IN SECURE_FLASH_INFO *Info);
VOID EFIAPI ForgetVersionTags (VOID);
[[nodiscard]] EFI_STATUS EFIAPI ReadBiosVersionTag (IN SECURE_FLASH_INFO *Info, IN OUT UPDATE_VERSIONS *Versions);
[[nodiscard]] EFI_STATUS EFIAPI ReadEcVersionTag (IN SECURE_FLASH_INFO *Info, IN OUT UPDATE_VERSIONS *Versions);
[[nodiscard]] EFI_STATUS EFIAPI ReadPdVersionsFromImage (IN SECURE_FLASH_INFO *Info, IN OUT UPDATE_VERSIONS *Versions);
}
