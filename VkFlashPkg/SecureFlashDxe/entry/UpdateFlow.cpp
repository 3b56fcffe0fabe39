/** @file
  The update run, a checkpoint handler registered when an update is pending.
**/
#include "../include/SecureFlashDxe.h"

EFI_STATUS  mUpdateStatus = EFI_SUCCESS;

extern "C" EFI_STATUS
EFIAPI
RunPendingUpdate (
  IN EFI_EVENT  Event,
  IN VOID       *Handle
  )
{
  VOID       *Data  = nullptr;
  EFI_STATUS Status = CheckpointGetData (Handle, &Data, nullptr);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  (void)CheckpointUnregisterHandler (Handle);
  return EFI_SUCCESS;
}
