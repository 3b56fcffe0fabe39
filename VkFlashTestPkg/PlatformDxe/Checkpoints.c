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

  EDK II's image loader stops the machine at ready-to-lock (an ASSERT and a
  dead loop) when an image from outside the firmware volumes was loaded
  between End of DXE and that point, and the flash tool is such an image. An
  update run that ended the boot never gets there; one that returned (the
  tool failed or was refused) would. This platform therefore watches the
  images loaded while the update checkpoint runs, and when the run returned
  after one came from outside the volumes, it resets the machine instead of
  booting on: the next boot starts clean, with the request already consumed.
**/
#include <Guid/EventGroup.h>
#include <Guid/UpdateCheckpoints.h>
#include <Library/CheckpointLib.h>
#include <Library/DebugLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/LoadFile.h>
#include <Protocol/UpdateRunMarkers.h>
#include "PlatformDxe.h"

//
// What the harness looks for in the debug log.
//
#define VK_FLASH_TEST_RESET_AFTER_RUN \
  "the update run returned after loading an image from outside the firmware volumes; resetting"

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

STATIC VOID     *mImageRegistration;
STATIC VOID     *mLoadFileRegistration;
STATIC BOOLEAN  mOutsideImageLoaded;

/**
  Whether a handle's device path leads to a firmware volume, as EDK II's
  image loader tells images of the platform from third-party ones.
**/
STATIC
BOOLEAN
FromFirmwareVolume (
  IN EFI_HANDLE  Handle
  )
{
  EFI_DEVICE_PATH_PROTOCOL  *Path;
  EFI_HANDLE                Volume;

  if ((Handle == NULL) || EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiDevicePathProtocolGuid, (VOID **)&Path))) {
    return FALSE;
  }

  return !EFI_ERROR (gBS->LocateDevicePath (&gEfiFirmwareVolume2ProtocolGuid, &Path, &Volume));
}

/**
  Notes every image loaded, and every load-file handle published (the flash
  tool's, which the run offers to the image loader; an image the loader
  refuses is never announced), while the update checkpoint runs that does
  not come from a firmware volume.
**/
STATIC
VOID
EFIAPI
OnImageOrLoadFile (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_HANDLE                 Handle;
  UINTN                      Size;
  EFI_LOADED_IMAGE_PROTOCOL  *Image;

  for ( ; ;) {
    Size = sizeof (Handle);
    if (EFI_ERROR (gBS->LocateHandle (ByRegisterNotify, NULL, *(VOID **)Context, &Size, &Handle))) {
      return;
    }

    if (Context == &mLoadFileRegistration) {
      mOutsideImageLoaded |= !FromFirmwareVolume (Handle);
    } else if (!EFI_ERROR (gBS->HandleProtocol (Handle, &gEfiLoadedImageProtocolGuid, (VOID **)&Image))) {
      mOutsideImageLoaded |= !FromFirmwareVolume (Image->DeviceHandle);
    }
  }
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
  EFI_EVENT        Images;
  EFI_EVENT        LoadFiles;

  gBS->CloseEvent (Event);
  Images    = NULL;
  LoadFiles = NULL;
  if (Context == &gUpdateCheckpoint2Guid) {
    // TPL_NOTIFY: the run triggers at TPL_CALLBACK, and the flash tool has
    // come and gone before a notification at that level would run.
    Images    = EfiCreateProtocolNotifyEvent (&gEfiLoadedImageProtocolGuid, TPL_NOTIFY, OnImageOrLoadFile, &mImageRegistration, &mImageRegistration);
    LoadFiles = EfiCreateProtocolNotifyEvent (&gEfiLoadFileProtocolGuid, TPL_NOTIFY, OnImageOrLoadFile, &mLoadFileRegistration, &mLoadFileRegistration);
  }

  Data.Size   = sizeof (Data);
  Data.Status = 0;
  Status      = CheckpointTrigger ((EFI_GUID *)Context, &Data);
  DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: checkpoint %g triggered: %r\n", Context, Status));
  LogUpdateResult ();

  if (Images != NULL) {
    gBS->CloseEvent (Images);
  }

  if (LoadFiles != NULL) {
    gBS->CloseEvent (LoadFiles);
  }

  if (mOutsideImageLoaded) {
    DEBUG ((DEBUG_INFO, "VkFlashTestPlatform: " VK_FLASH_TEST_RESET_AFTER_RUN "\n"));
    gRT->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, NULL);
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
  EFI_EVENT   Update;
  EFI_EVENT   Event;
  EFI_STATUS  Status;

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
