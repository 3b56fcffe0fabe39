/** @file
  The flash tool launch: the update image is published as a memory-mapped
  device path with a load-file protocol on one handle, the firmware's loader
  pulls it from there, and it runs with ResetSystem disabled and the
  capsule-file record in flash.
**/
#include "../include/SecureFlashDxe.h"
#include "FlashToolLaunch.h"

extern "C" {
#include <Library/CapsuleFileRecordLib.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>
}

namespace {

#pragma pack(1)
struct FLASH_TOOL_DEVICE_PATH {
  MEMMAP_DEVICE_PATH          MemoryMapped;
  EFI_DEVICE_PATH_PROTOCOL    End;
};
#pragma pack()

static_assert (sizeof (MEMMAP_DEVICE_PATH) == 24, "memory-mapped node");
static_assert (OFFSET_OF (MEMMAP_DEVICE_PATH, MemoryType) == 4, "MemoryType");
static_assert (OFFSET_OF (MEMMAP_DEVICE_PATH, StartingAddress) == 8, "StartingAddress");
static_assert (OFFSET_OF (MEMMAP_DEVICE_PATH, EndingAddress) == 16, "EndingAddress");
static_assert (sizeof (FLASH_TOOL_DEVICE_PATH) == 28, "flash tool device path");

}  // namespace

extern "C" {

EFI_HANDLE        mFlashToolHandle  = nullptr;
EFI_RESET_SYSTEM  mSavedResetSystem = nullptr;

}

//
// Both are installed on mFlashToolHandle while the run needs them, so they
// live in driver-wide storage rather than in the update run's frame.
//
static FLASH_TOOL_DEVICE_PATH  mFlashToolDevicePath;
static EFI_LOAD_FILE_PROTOCOL  mFlashToolLoadFile = { FlashToolLoadFile };

extern "C" {

VOID
EFIAPI
NullResetSystem (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID            *ResetData OPTIONAL
  )
{
}

EFI_STATUS
EFIAPI
FlashToolLoadFile (
  IN     EFI_LOAD_FILE_PROTOCOL    *This,
  IN     EFI_DEVICE_PATH_PROTOCOL  *FilePath,
  IN     BOOLEAN                   BootPolicy,
  IN OUT UINTN                     *BufferSize,
  IN     VOID                      *Buffer OPTIONAL
  )
{
  if (FilePath == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The loader hands over what is left of the path after the node that
  // matched this handle: the end node, right behind the memory-mapped node.
  MEMMAP_DEVICE_PATH Node;
  CopyMem (&Node, reinterpret_cast<const UINT8 *>(FilePath) - sizeof (Node), sizeof (Node));
  if (Node.Header.Type != HARDWARE_DEVICE_PATH || Node.Header.SubType != HW_MEMMAP_DP) {
    return EFI_SUCCESS;
  }
  const UINTN Length   = static_cast<UINTN>(Node.EndingAddress - Node.StartingAddress + 1);
  const UINTN Capacity = *BufferSize;
  *BufferSize = Length;
  if (Capacity < Length) {
    return EFI_BUFFER_TOO_SMALL;
  }
  const VOID *Source = reinterpret_cast<const VOID *>(static_cast<UINTN>(Node.StartingAddress));
  if (Length != 0 && Buffer != Source) {
    CopyMem (Buffer, Source, Length);
  }
  return EFI_SUCCESS;
}

VOID
EFIAPI
PublishFlashTool (
  IN SECURE_FLASH_INFO  *Info
  )
{
  const UINT64 Start = Info->ImageAddress;
  mFlashToolDevicePath.MemoryMapped.Header.Type    = HARDWARE_DEVICE_PATH;
  mFlashToolDevicePath.MemoryMapped.Header.SubType = HW_MEMMAP_DP;
  SetDevicePathNodeLength (&mFlashToolDevicePath.MemoryMapped.Header, sizeof (MEMMAP_DEVICE_PATH));
  mFlashToolDevicePath.MemoryMapped.MemoryType      = EfiReservedMemoryType;
  mFlashToolDevicePath.MemoryMapped.StartingAddress = Start;
  mFlashToolDevicePath.MemoryMapped.EndingAddress   = Start + static_cast<UINT32>(Info->ImageSize) - 1;
  SetDevicePathEndNode (&mFlashToolDevicePath.End);
  (void)gBS->InstallMultipleProtocolInterfaces (&mFlashToolHandle, &gEfiDevicePathProtocolGuid, &mFlashToolDevicePath,
                                                &gEfiLoadFileProtocolGuid, &mFlashToolLoadFile, nullptr);
}

EFI_STATUS
EFIAPI
LoadFlashTool (
  IN  SECURE_FLASH_INFO  *Info,
  OUT EFI_HANDLE         *ToolHandle
  )
{
  *ToolHandle = nullptr;
  EFI_HANDLE       Loaded = nullptr;
  const EFI_STATUS Status = gBS->LoadImage (TRUE, mDriverImageHandle,
                                            reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(&mFlashToolDevicePath), nullptr,
                                            Info->ImageSize, &Loaded);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: loading the flash tool: %r\n", Status));
    // An image the security check refused comes back loaded, with
    // EFI_SECURITY_VIOLATION: it is never started, so it is unloaded here.
    if (Loaded != nullptr) {
      (void)gBS->UnloadImage (Loaded);
    }
    return EFI_ACCESS_DENIED;
  }
  *ToolHandle = Loaded;
  return EFI_SUCCESS;
}

VOID
EFIAPI
WithdrawFlashTool (
  VOID
  )
{
  if (mFlashToolHandle == nullptr) {
    return;
  }
  // The boot manager makes a boot option of every load-file handle: left
  // installed, this one would let the firmware boot an image buffer the run
  // is about to free, or start the flash tool a second time with ResetSystem
  // live and no capsule-file record.
  if (!EFI_ERROR (gBS->UninstallMultipleProtocolInterfaces (mFlashToolHandle, &gEfiDevicePathProtocolGuid, &mFlashToolDevicePath,
                                                            &gEfiLoadFileProtocolGuid, &mFlashToolLoadFile, nullptr)))
  {
    // The handle went with its last protocol; the next publish makes a new one.
    mFlashToolHandle = nullptr;
  }
}

EFI_STATUS
EFIAPI
RunFlashTool (
  IN EFI_HANDLE  ToolHandle
  )
{
  mSavedResetSystem         = gRT->ResetSystem;
  gRT->ResetSystem          = NullResetSystem;
  UpdateCapsuleFileRecord (TRUE);
  // A run that loses the power is recognised on the next boot only by its
  // record: where the map has a record area but the record did not reach
  // it, the tool is not started at all.
  if (CapsuleFileRecordAreaFound () && !CapsuleFileRecordPresent ()) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: the capsule-file record did not reach flash, the tool is not started: %r\n", EFI_NOT_STARTED));
    gRT->ResetSystem = mSavedResetSystem;
    return EFI_NOT_STARTED;
  }
  UINTN ExitDataSize        = 0;
  const EFI_STATUS Status   = gBS->StartImage (ToolHandle, &ExitDataSize, nullptr);
  UpdateCapsuleFileRecord (FALSE);
  gRT->ResetSystem          = mSavedResetSystem;
  return Status;
}

}  // extern "C"
