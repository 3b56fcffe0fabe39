/** @file
  The update run: a checkpoint handler registered when an update is pending.
  It takes over the request, finds the image (the file first, the image in
  memory as the fallback), checks the power, runs the flash tool with the
  progress screen, shows the result and ends the boot as the post-update
  action byte asks. Each stage works on the run's record and hands its
  status on; every path that does not end the boot meets one end stage.
**/
#include "../include/SecureFlashDxe.h"
#include <VkFlashNames.h>
#include "../ui/UpdateUi.h"
#include "CheckpointHandlers.h"
#include "ConsoleGivenBack.h"
#include "FlashToolLaunch.h"
#include "ImageDecision.h"
#include "PendingRequest.h"
#include "PostUpdateAction.h"
#include "RunMarkers.h"
#include "RunRecord.h"
#include "UpdateRun.h"
#include <Cxx/FileOwner.h>
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Guid/UpdateImage.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/SecureFlashVarLib.h>
#include <Protocol/ConsoleControl.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UpdateProgress.h>
#include <Protocol/UpdateRunMarkers.h>
}

EFI_STATUS  mUpdateStatus = EFI_SUCCESS;

/// Set once a run of this boot has taken a pending request.
static bool  mRequestTaken = false;

///
/// The progress interface offered to the flash tool; filled by every run
/// that gets as far as the display.
///
static UPDATE_PROGRESS_PROTOCOL  mUpdateProgressProtocol;

namespace {

VOID DeleteImageFile (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, CHAR16 *Path)
{
  EFI_FILE_PROTOCOL *Directory = nullptr;
  if (EFI_ERROR (FileSystem->OpenVolume (FileSystem, &Directory))) {
    return;
  }
  const vk::FileOwner Root (Directory);
  // Delete closes the file's handle, whatever it answers.
  EFI_FILE_PROTOCOL *File = nullptr;
  if (Root->Open (Root.Get (), &File, Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0) == EFI_SUCCESS) {
    (void)File->Delete (File);
  }
}

VOID InstallProgressInterface ()
{
  mUpdateProgressProtocol.UpdateProgress = UpdateProgress;
  CopyGuid (&mUpdateProgressProtocol.Signature, &gUpdateImageSignatureGuid);
  EFI_HANDLE Handle = nullptr;
  (void)gBS->InstallProtocolInterface (&Handle, &gUpdateProgressProtocolGuid, EFI_NATIVE_INTERFACE, &mUpdateProgressProtocol);
}

// The folder and the file name, joined as the format "%s\vkflash.bin"
// would join them: BaseLib's bounded string calls do that without
// PrintLib's whole formatter (some 3 KiB of a RELEASE image).
VOID JoinImagePath (CHAR16 (&Path)[kUpdateImagePathChars])
{
  Path[0] = 0;
  (void)StrCatS (Path, kUpdateImagePathChars, VK_WSTR (vk::names::kImageFolder));
  (void)StrCatS (Path, kUpdateImagePathChars, VK_WSTR (u"\\" VK_IMAGE_FILE_NAME));
}

// Start stage: the markers of the boot before the update give way to the
// run's own.
[[nodiscard]] EFI_STATUS MarkRunStarted ()
{
  const EFI_STATUS Status = RemovePreUpdateMarkers ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: removing the pre-update markers: %r\n", Status));
    return Status;
  }
  vk::InstallMarkerWhenAbsent (&gUpdateRunStartedProtocolGuid);
  return EFI_SUCCESS;
}

// Request stage: the request goes into the run's decision, which turns it
// into the image to launch. A request the driver owns is consumed at once.
vk::RequestRead TakeRequest (UPDATE_RUN &Run)
{
  SECURE_FLASH_INFO     &Info = Run.Decision.Info;
  const vk::RequestRead Read  = vk::ReadPendingRequest (Info);
  if (Read.Owned ()) {
    (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashInfo), SECURE_FLASH_INFO_ATTRIBUTES, 0, nullptr);
  }
  if (Read.Pending (Info)) {
    Run.Status ()   = EFI_SUCCESS;
    mRequestTaken = true;
    vk::record::Begin (Run);
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: update request taken (image in memory at 0x%lx, %u bytes, compressed %u)\n",
            Info.ImageAddress, Info.ImageSize, Info.ImageCompressed));
    vk::action::Save (vk::action::kShutdown);
  }
  return Read;
}

// Image stage: the one decision on the image, with the run's gate.
[[nodiscard]] EFI_STATUS DecideStage (UPDATE_RUN &Run)
{
  return DecideUpdateImage (&Run.Decision, Run.Path, TRUE, Run.Scratch.OutVoid (), Run.Out.OutVoid ());
}

// Launch stage: publish the tool, load it, run it, delete the image file and
// act on the post-update action byte. Returns only when the boot goes on;
// the run's status is set the moment the tool is refused or has failed, so
// a boot that ends before the end stage shows it.
VOID LaunchStage (UPDATE_RUN &Run)
{
  SECURE_FLASH_INFO &Info = Run.Decision.Info;
  PublishFlashTool (&Info);
  UINT8 SetupMode = 0;
  (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashSetupMode), SECURE_FLASH_VOLATILE_ATTRIBUTES, sizeof (SetupMode), &SetupMode);
  EFI_CONSOLE_CONTROL_PROTOCOL *ConsoleControl = nullptr;
  if (!EFI_ERROR (vk::Locate (ConsoleControl))) {
    (void)ConsoleControl->SetMode (ConsoleControl, EfiConsoleControlScreenText);
  }
  (void)PublishSecureFlashCert ();

  EFI_HANDLE ToolHandle = nullptr;
  DEBUG ((DEBUG_INFO, "SecureFlashDxe: launching the flash tool (%u bytes at 0x%lx)\n", Info.ImageSize, Info.ImageAddress));
  const EFI_STATUS LoadStatus = LoadFlashTool (&Info, &ToolHandle);
  if (EFI_ERROR (LoadStatus)) {
    Run.Status () = EFI_ACCESS_DENIED;
    vk::record::ToolRefused (Run, LoadStatus);
    return;
  }
  vk::record::ToolStarting (Run);
  const EFI_STATUS ToolStatus = RunFlashTool (ToolHandle);
  vk::record::ToolReturned (Run, ToolStatus);
  DEBUG ((EFI_ERROR (ToolStatus) ? DEBUG_ERROR : DEBUG_INFO, "SecureFlashDxe: flash tool returned: %r\n", ToolStatus));

  if (Run.Decision.FileSystem != nullptr) {
    DeleteImageFile (Run.Decision.FileSystem, Run.Path);
  }
  (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashInfo), SECURE_FLASH_INFO_ATTRIBUTES, 0, nullptr);

  if (EFI_ERROR (ToolStatus)) {
    Run.Status () = EFI_ABORTED;
  } else {
    (void)StopProgressAnimation ();
    (void)ShowResult (&Run.Status ());
    // Before the action, so that a shutdown or a cold reboot keeps it.
    vk::record::Write (Run);
    const UINT8 Action = vk::action::Restore ();
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: post-update action %u (0 none, 1 shutdown, 2 cold reboot)\n", Action));
    vk::action::Carry (Action);
  }
  (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashSetupMode), 0, 0, nullptr);
}

// The run goes on without a reset: the tool's handle goes before the
// buffers its device path names are freed.
VOID ReleaseToolStage (UPDATE_RUN &Run)
{
  WithdrawFlashTool ();
  Run.Scratch.Reset ();
  Run.Out.Reset ();
}

// The end stage, reached by every path of a run that took a request and has
// not reset the machine: the run's status is shown and published.
[[nodiscard]] EFI_STATUS EndStage (UPDATE_RUN &Run)
{
  DEBUG ((EFI_ERROR (Run.Status ()) ? DEBUG_ERROR : DEBUG_INFO, "SecureFlashDxe: update run ended: %r\n", Run.Status ()));
  vk::action::Save (vk::action::kNone);
  (void)StopProgressAnimation ();
  (void)ShowResult (&Run.Status ());
  vk::record::Write (Run);
  return FinishUpdateRun ();
}

// The end stage of a run that found no request to carry out. It updated
// nothing, so it has no result of its own: the status an earlier run of this
// boot published, and the screen that shows it, stay as they are (a second
// checkpoint after a failed run must not turn the failure into "complete").
// A request that could not be read is not an update that succeeded: the
// result says why, unless an earlier run of this boot already took the
// request and published its own outcome; it is not consumed and stays for
// the next boot. A foreign variable is no request at all.
[[nodiscard]] EFI_STATUS EndStageWithoutRequest (UPDATE_RUN &Run, const vk::RequestRead &Read)
{
  if (!Read.Answered () && !mRequestTaken) {
    Run.Status () = Read.Status;
  }
  if (!Read.Answered ()) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: SecureFlashInfo unreadable, no update run: %r\n", Read.Status));
  } else {
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: no update request to carry out\n"));
  }
  vk::action::Save (vk::action::kNone);
  (void)StopProgressAnimation ();
  return vk::FinishRun (!Read.Owned ());
}

}  // namespace

// The run's gate between the versions and the image: the screen is set up
// with the versions read and the power checked before any image is
// unwrapped.
EFI_STATUS PassRunGate (UPDATE_IMAGE_DECISION *Decision)
{
  UPDATE_RUN &Run = *BASE_CR (Decision, UPDATE_RUN, Decision);
  if (gST->ConOut != nullptr) {
    (void)gST->ConOut->ClearScreen (gST->ConOut);
  }
  SetScreenVersions (&Run.Decision.Versions);
  (void)SelectDisplayMode ();
  InstallProgressInterface ();

  UINT64 PowerResult = 0;
  (void)CheckPower (&PowerResult);
  vk::record::PowerVerdict (Run, PowerResult);
  if (PowerResult == POWER_NO_ADAPTER || PowerResult == POWER_NO_BATTERY || PowerResult == POWER_BATTERY_LOW) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: power refused (%lu: 97 no adapter, 98 no battery, 99 battery low): %r\n", PowerResult,
            EFI_ABORTED));
    return EFI_ABORTED;
  }
  DEBUG ((DEBUG_INFO, "SecureFlashDxe: power good\n"));
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS
EFIAPI
RunPendingUpdate (
  IN EFI_EVENT  Event,
  IN VOID       *Handle
  )
{
  const vk::ConsoleGivenBack Console;
  EFI_STATUS                 Status = vk::ClaimCheckpointCall (Handle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  UPDATE_RUN Run;
  ZeroMem (&Run, OFFSET_OF (UPDATE_RUN, Scratch));
  JoinImagePath (Run.Path);

  Status = MarkRunStarted ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  const vk::RequestRead Read = TakeRequest (Run);
  if (!Read.Pending (Run.Decision.Info)) {
    return EndStageWithoutRequest (Run, Read);
  }
  Run.Status () = DecideStage (Run);
  if (EFI_ERROR (Run.Status ())) {
    return EndStage (Run);
  }
  LaunchStage (Run);
  ReleaseToolStage (Run);
  Status = EndStage (Run);
  vk::action::ResetBeforeSmmLockStops ();
  return Status;
}
