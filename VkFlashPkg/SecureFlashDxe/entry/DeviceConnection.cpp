/** @file
  Connection of the consoles and all controllers before an update run.
**/
#include "../include/SecureFlashDxe.h"

extern "C" EFI_STATUS
EFIAPI
ConnectAllBeforeUpdate (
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
