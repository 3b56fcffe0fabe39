/** @file
  The update user interface, as the update flow calls it.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
// The power check's results that refuse the update.
#define POWER_NO_ADAPTER   97
#define POWER_NO_BATTERY   98
#define POWER_BATTERY_LOW  99

[[nodiscard]] EFI_STATUS EFIAPI SelectDisplayMode (VOID);
VOID EFIAPI RestoreDisplayMembers (VOID);
[[nodiscard]] EFI_STATUS EFIAPI CheckPower (IN OUT UINT64 *Result);
EFI_STATUS EFIAPI UpdateProgress (IN UINTN Completion);
[[nodiscard]] EFI_STATUS EFIAPI StopProgressAnimation (VOID);
[[nodiscard]] EFI_STATUS EFIAPI ShowResult (IN EFI_STATUS *Status);
// The update versions the screens show from here on, handed over by the run.
VOID EFIAPI SetScreenVersions (IN CONST UPDATE_VERSIONS *Versions);
// The running firmware's BIOS version, as the update screen shows it (32 CHAR16).
VOID EFIAPI ReadInstalledBiosVersion (OUT CHAR16 *Version);
}
