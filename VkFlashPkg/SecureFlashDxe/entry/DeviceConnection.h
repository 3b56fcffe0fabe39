/** @file
  Device connection before an update: the console variables and the system
  table's console fields.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
#include <Protocol/DevicePath.h>
#include <Protocol/DevicePathUtilities.h>

[[nodiscard]] EFI_STATUS EFIAPI ConnectDefaultConsoles (VOID);
[[nodiscard]] EFI_STATUS EFIAPI ConnectConsoleVariable (IN CHAR16 *Name);
VOID EFIAPI RemoveConsoleInstance (IN CHAR16 *Name, IN EFI_DEVICE_PATH_PROTOCOL *Instance);
BOOLEAN EFIAPI FillSystemTableConsole (IN CHAR16 *Name, IN EFI_GUID *ProtocolGuid, IN OUT EFI_HANDLE *Handle, IN OUT VOID **Interface);
// The system table's console handles and protocols as the boot had them
// before the run, kept by the first call until the restore puts them back.
VOID EFIAPI SaveSystemTableConsole (VOID);
VOID EFIAPI RestoreSystemTableConsole (VOID);
VOID *EFIAPI GetEfiVariable (IN CHAR16 *Name, IN EFI_GUID *Guid, OUT UINTN *Size);
// A console variable under gEfiGlobalVariableGuid in new pool, checked to be
// a well-formed device path within its size, with the utilities to walk it;
// NULL when absent, malformed or without the utilities protocol.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetConsoleVariable (IN CHAR16 *Name, OUT EFI_DEVICE_PATH_UTILITIES_PROTOCOL **Utilities);
}
