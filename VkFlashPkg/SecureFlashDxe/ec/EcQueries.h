/** @file
  The EC queries of the update.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
[[nodiscard]] EFI_STATUS EFIAPI GetEcVersionString (IN CONST CHAR16 *ImageVersion OPTIONAL, OUT CHAR16 *Version);
BOOLEAN EFIAPI EcQuery3E11 (VOID);
BOOLEAN EFIAPI IsThirdPdPresent (VOID);
VOID EFIAPI EcRequestColdReboot (VOID);
}
