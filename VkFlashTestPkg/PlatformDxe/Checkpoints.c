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

  Which checkpoints each point triggers, in order, comes from the words of
  QEMU's fw_cfg file "opt/vkflash/platform": early=N,... (after End of DXE)
  and late=N,... (at the boot option), N the update checkpoint's number;
  "none" triggers nothing there. Without them: the second checkpoint early,
  the third late.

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
#include <Library/FwCfgFileLib.h>
#include <Library/PcdLib.h>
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

#define MAX_TRIGGERS  8

/// The checkpoints one point of the boot triggers, in order.
typedef struct {
  UINTN       Count;
  EFI_GUID    *Guids[MAX_TRIGGERS];
} TRIGGER_LIST;

STATIC BOOLEAN       mUpdateCheckpointRunning;
STATIC TRIGGER_LIST  mEarly = { 1, { &gUpdateCheckpoint2Guid } };
STATIC TRIGGER_LIST  mLate  = { 1, { &gUpdateCheckpoint3Guid } };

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
    DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: reset type %d requested\n", ResetType));
    return;
  }

  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: reset type %d requested during the update checkpoint\n", ResetType));
  LogUpdateResult ();
}

STATIC
VOID
EFIAPI
TriggerList (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  TRIGGER_LIST     *List;
  CHECKPOINT_DATA  Data;
  EFI_STATUS       Status;
  UINTN            Index;

  gBS->CloseEvent (Event);
  List = (TRIGGER_LIST *)Context;
  for (Index = 0; Index < List->Count; Index++) {
    mUpdateCheckpointRunning = TRUE;
    Data.Size                = sizeof (Data);
    Data.Status              = 0;
    Status                   = CheckpointTrigger (List->Guids[Index], &Data);
    mUpdateCheckpointRunning = FALSE;
    DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: checkpoint %g triggered: %r\n", List->Guids[Index], Status));
    LogUpdateResult ();
  }
}

/// "N,N,..." (or "none") as the checkpoints of one point.
STATIC
VOID
ParseTriggers (
  IN  CONST CHAR8   *Text,
  OUT TRIGGER_LIST  *List
  )
{
  STATIC EFI_GUID *CONST  Checkpoints[] = { &gUpdateCheckpoint1Guid, &gUpdateCheckpoint2Guid, &gUpdateCheckpoint3Guid };

  List->Count = 0;
  for ( ; *Text != '\0'; Text++) {
    if ((*Text >= '1') && (*Text <= '3') && (List->Count < MAX_TRIGGERS)) {
      List->Guids[List->Count++] = Checkpoints[*Text - '1'];
    }
  }
}

/**
  The platform's words in fw_cfg: the checkpoint lists, and the display
  resolution the consoles set when they start (OVMF's own PlatformDxe sets
  the same PCDs from its setup form, before the boot manager connects the
  consoles).
**/
STATIC
VOID
ReadPlatformWords (
  VOID
  )
{
  STATIC CHAR8  Config[256];
  CHAR8         Value[40];
  UINT32        Width;
  UINT32        Height;

  if (FwCfgReadFile ("opt/vkflash/platform", Config, sizeof (Config)) == 0) {
    return;
  }

  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: words \"%a\"\n", Config));
  if (FwCfgConfigWord (Config, "early", Value, sizeof (Value))) {
    ParseTriggers (Value, &mEarly);
  }

  if (FwCfgConfigWord (Config, "late", Value, sizeof (Value))) {
    ParseTriggers (Value, &mLate);
  }

  if (FwCfgConfigWord (Config, "width", Value, sizeof (Value))) {
    Width = (UINT32)AsciiStrDecimalToUintn (Value);
    if (FwCfgConfigWord (Config, "height", Value, sizeof (Value))) {
      Height = (UINT32)AsciiStrDecimalToUintn (Value);
      // Source 1, as OVMF's PlatformDxe marks its own setting: QemuVideoDxe
      // then leaves the PCDs to us instead of taking QEMU's EDID.
      if (!EFI_ERROR (PcdSet32S (PcdVideoHorizontalResolution, Width)) &&
          !EFI_ERROR (PcdSet32S (PcdVideoVerticalResolution, Height)) &&
          !EFI_ERROR (PcdSet8S (PcdVideoResolutionSource, 1)))
      {
        DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: display resolution %u x %u\n", Width, Height));
      }
    }
  }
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

  ReadPlatformWords ();
  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TriggerList, &mEarly, &Update);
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

  return EfiCreateEventReadyToBootEx (TPL_CALLBACK, TriggerList, &mLate, &Event);
}
