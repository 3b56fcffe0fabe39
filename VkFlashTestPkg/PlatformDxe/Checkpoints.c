/** @file
  Triggers the driver's checkpoints where the platform's boot reaches them:
  the update checkpoint once every driver is dispatched, at End of DXE, so
  that it runs before SMM is locked and the lock box still takes saves; the
  third checkpoint when the boot manager is about to start a boot option.
**/
#include <Guid/EventGroup.h>
#include <Library/CheckpointLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include "PlatformDxe.h"

extern EFI_GUID  gUpdateCheckpoint2Guid;
extern EFI_GUID  gUpdateCheckpoint3Guid;

STATIC
VOID
EFIAPI
TriggerOnce (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  CHECKPOINT_DATA  Data;
  EFI_STATUS       Status;

  gBS->CloseEvent (Event);
  Data.Size   = sizeof (Data);
  Data.Status = 0;
  Status      = CheckpointTrigger ((EFI_GUID *)Context, &Data);
  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: checkpoint %g triggered: %r\n", Context, Status));
}

EFI_STATUS
ArmCheckpointTriggers (
  VOID
  )
{
  EFI_EVENT   Event;
  EFI_STATUS  Status;

  Status = gBS->CreateEventEx (
                  EVT_NOTIFY_SIGNAL,
                  TPL_CALLBACK,
                  TriggerOnce,
                  &gUpdateCheckpoint2Guid,
                  &gEfiEndOfDxeEventGroupGuid,
                  &Event
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return EfiCreateEventReadyToBootEx (TPL_CALLBACK, TriggerOnce, &gUpdateCheckpoint3Guid, &Event);
}
