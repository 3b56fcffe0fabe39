/** @file
  The driver's entry point and the checkpoint handlers that the entry
  registers, with the first steps that every handler shares.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
#include <Library/CheckpointLib.h>

EFI_STATUS EFIAPI SecureFlashDriverEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

// Checkpoint handlers registered by the entry.
[[nodiscard]] EFI_STATUS EFIAPI RemovePreUpdateMarkers (VOID);
[[nodiscard]] EFI_STATUS EFIAPI FinishUpdateRun (VOID);
EFI_STATUS EFIAPI RunPendingUpdate (IN EFI_EVENT Event, IN VOID *Handle);
EFI_STATUS EFIAPI ConnectAllBeforeUpdate (IN EFI_EVENT Event, IN VOID *Handle);
EFI_STATUS EFIAPI TelsiOnCheckpoint3 (IN EFI_EVENT Event, IN VOID *Handle);
VOID EFIAPI TelsiOnReadyToLock (IN EFI_EVENT Event, IN VOID *Context);
}

namespace vk {

//
// The first steps of every checkpoint handler of the driver: the handle must
// be a live registration (else its status is returned and nothing is done),
// and the registration is withdrawn so that the handler runs once.
//
[[nodiscard]] inline EFI_STATUS ClaimCheckpointCall (VOID *Handle)
{
  VOID             *Data  = nullptr;
  const EFI_STATUS Status = CheckpointGetData (Handle, &Data, nullptr);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  (void)CheckpointUnregisterHandler (Handle);
  return EFI_SUCCESS;
}

}  // namespace vk
