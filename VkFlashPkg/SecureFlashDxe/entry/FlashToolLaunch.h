/** @file
  Flash tool launch, in the order the update run calls them: publish the
  image as a memory-mapped device path with a load-file protocol, load it
  (EFI_ACCESS_DENIED when the loader refuses it), run it with ResetSystem
  disabled and the capsule-file record in flash (the tool's status).
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>

extern EFI_HANDLE        mFlashToolHandle;
extern EFI_RESET_SYSTEM  mSavedResetSystem;
VOID EFIAPI PublishFlashTool (IN SECURE_FLASH_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI LoadFlashTool (IN SECURE_FLASH_INFO *Info, OUT EFI_HANDLE *ToolHandle);
[[nodiscard]] EFI_STATUS EFIAPI RunFlashTool (IN EFI_HANDLE ToolHandle);
// Uninstalls the device path and the load file from mFlashToolHandle.
VOID EFIAPI WithdrawFlashTool (VOID);
EFI_STATUS EFIAPI FlashToolLoadFile (IN EFI_LOAD_FILE_PROTOCOL *This, IN EFI_DEVICE_PATH_PROTOCOL *FilePath, IN BOOLEAN BootPolicy,
                                     IN OUT UINTN *BufferSize, IN VOID *Buffer OPTIONAL);
VOID EFIAPI NullResetSystem (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL);
}
