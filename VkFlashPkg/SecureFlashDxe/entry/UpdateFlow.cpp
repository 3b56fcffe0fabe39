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
  EFI_STATUS Status = vk::ClaimCheckpointCall (Handle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return EFI_SUCCESS;
}
