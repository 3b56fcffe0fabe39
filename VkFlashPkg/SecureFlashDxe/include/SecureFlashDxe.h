/** @file
  Driver-wide state and the operations that the driver's subsystems call on
  each other.
**/
#pragma once

#include <Cxx/Support.h>

extern "C" {
#include <Guid/SecureFlashInfo.h>
#include <Library/CheckpointLib.h>
#include <Library/SecureFlashVarLib.h>

extern EFI_GUID  gUpdateCheckpoint1Guid;
extern EFI_GUID  gUpdateCheckpoint2Guid;
extern EFI_GUID  gUpdateCheckpoint3Guid;
extern EFI_GUID  gTelsiParamBufferGuid;

///
/// The driver's own image handle, saved first by the entry.
///
extern EFI_HANDLE  mDriverImageHandle;

///
/// Why the update run failed, or EFI_SUCCESS.
///
extern EFI_STATUS  mUpdateStatus;

EFI_STATUS EFIAPI SecureFlashDriverEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Checkpoint handlers registered by the entry.
EFI_STATUS EFIAPI RunPendingUpdate (IN EFI_EVENT Event, IN VOID *Handle);
EFI_STATUS EFIAPI ConnectAllBeforeUpdate (IN EFI_EVENT Event, IN VOID *Handle);
EFI_STATUS EFIAPI TelsiOnCheckpoint3 (IN EFI_EVENT Event, IN VOID *Handle);
VOID EFIAPI TelsiOnReadyToLock (IN EFI_EVENT Event, IN VOID *Context);

// TELSI software-SMI calls.
EFI_STATUS EFIAPI GetTelsiParamBuffer (OUT UINT64 *Buffer, OUT UINTN *Size);
UINT8 EFIAPI TelsiSmiCall (IN UINT32 FunctionCode);
VOID EFIAPI RaiseTelsiSmi (IN UINT64 *Block);
}

namespace vk {

constexpr UINTN kCapsuleRegionPages = 0x2200;
constexpr UINTN kPageSize           = 4096;

}  // namespace vk
