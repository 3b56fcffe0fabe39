/** @file
  Connection of the consoles and all controllers before an update run.
**/
#include "CheckpointHandlers.h"
#include "DeviceConnection.h"

extern "C" {
#include <Pi/PiDxeCis.h>
#include <Library/DxeServicesTableLib.h>
}

extern "C" EFI_STATUS
EFIAPI
ConnectAllBeforeUpdate (
  IN EFI_EVENT  Event,
  IN VOID       *Handle
  )
{
  EFI_STATUS Status = vk::ClaimCheckpointCall (Handle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The run that follows gives the system table's consoles back as they
  // are now.
  SaveSystemTableConsole ();
  (void)ConnectDefaultConsoles ();

  // Every pass may give drivers new controllers to bind, and a dispatched
  // driver may bring more: go on until the dispatcher has nothing left.
  for (;;) {
    UINTN                 Count = 0;
    vk::PoolPtr<EFI_HANDLE> Handles;
    Status = gBS->LocateHandleBuffer (AllHandles, nullptr, nullptr, &Count, Handles.OutPointer ());
    if (EFI_ERROR (Status)) {
      return Status;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
      (void)gBS->ConnectController (Handles.Get ()[Index], nullptr, nullptr, TRUE);
    }
    Handles.Reset ();
    Status = gDS->Dispatch ();
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
}
