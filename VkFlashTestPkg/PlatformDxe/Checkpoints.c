/** @file
  Triggers the driver's checkpoints where the platform's boot reaches them:
  the update checkpoint once every driver is dispatched and End of DXE has
  been handled by everyone, but before SMM is locked, so that the image
  loader takes the flash tool (before End of DXE it defers images that do not
  come from a firmware volume) and the lock box still takes saves; the third
  checkpoint when the boot manager is about to start a boot option.

  OVMF's boot manager signals End of DXE and installs the SMM ready-to-lock
  protocol right after. Notifications of one event group run newest first,
  so a handler of ours would run before the image loader's; it only signals
  a second event of the same TPL, which runs after every End of DXE handler
  and before the signal returns to the boot manager.

  An update run that loaded the flash tool and returned ends the boot itself
  with a reset (the driver's PcdResetAfterReturnedToolRun, TRUE here as in
  the package): this platform adds nothing to it. It only registers for
  reset notifications so that the harness still learns the result of a run
  that the driver ended with a reset.
**/
#include <Guid/EventGroup.h>
#include <Guid/UpdateCheckpoints.h>
#include <Library/CheckpointLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/ResetNotification.h>
#include <Protocol/UpdateRunMarkers.h>
#include "PlatformDxe.h"

/**
  What an update run that returned left on the driver's image handle, for
  the harness: the run's status, as the result screen showed it.
**/
STATIC
VOID
LogUpdateResult (
  VOID
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  EFI_STATUS  *Result;
  UINTN       Index;

  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gUpdateResultProtocolGuid, NULL, &Count, &Handles))) {
    return;
  }

  for (Index = 0; Index < Count; Index++) {
    if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gUpdateResultProtocolGuid, (VOID **)&Result)) && (Result != NULL)) {
      DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: update result 0x%lx\n", (UINT64)*Result));
    }
  }

  gBS->FreePool (Handles);
}

STATIC BOOLEAN  mUpdateCheckpointRunning;

/**
  A reset requested while the update checkpoint runs: the driver ending the
  boot. What the run published is logged before the machine goes.
**/
STATIC
VOID
EFIAPI
OnReset (
  IN EFI_RESET_TYPE  ResetType,
  IN EFI_STATUS      ResetStatus,
  IN UINTN           DataSize,
  IN VOID            *ResetData OPTIONAL
  )
{
  if (!mUpdateCheckpointRunning) {
    return;
  }

  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: reset type %d requested during the update checkpoint\n", ResetType));
  LogUpdateResult ();
}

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
  mUpdateCheckpointRunning = (BOOLEAN)(Context == &gUpdateCheckpoint2Guid);
  Data.Size                = sizeof (Data);
  Data.Status              = 0;
  Status                   = CheckpointTrigger ((EFI_GUID *)Context, &Data);
  mUpdateCheckpointRunning = FALSE;
  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: checkpoint %g triggered: %r\n", Context, Status));
  LogUpdateResult ();
}

STATIC
VOID
EFIAPI
AfterEndOfDxe (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  gBS->CloseEvent (Event);
  gBS->SignalEvent ((EFI_EVENT)Context);
}

EFI_STATUS
ArmCheckpointTriggers (
  VOID
  )
{
  EFI_EVENT                        Update;
  EFI_EVENT                        Event;
  EFI_STATUS                       Status;
  EFI_RESET_NOTIFICATION_PROTOCOL  *ResetNotification;

  Status = gBS->LocateProtocol (&gEfiResetNotificationProtocolGuid, NULL, (VOID **)&ResetNotification);
  if (!EFI_ERROR (Status)) {
    Status = ResetNotification->RegisterResetNotify (ResetNotification, OnReset);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TriggerOnce, &gUpdateCheckpoint2Guid, &Update);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = gBS->CreateEventEx (
                  EVT_NOTIFY_SIGNAL,
                  TPL_CALLBACK,
                  AfterEndOfDxe,
                  Update,
                  &gEfiEndOfDxeEventGroupGuid,
                  &Event
                  );
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return EfiCreateEventReadyToBootEx (TPL_CALLBACK, TriggerOnce, &gUpdateCheckpoint3Guid, &Event);
}
