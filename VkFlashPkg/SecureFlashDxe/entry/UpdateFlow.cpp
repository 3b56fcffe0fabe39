/** @file
  The update run: a checkpoint handler registered when an update is pending.
  It takes over the request, finds the image (the file first, the image in
  memory as the fallback), checks the power, runs the flash tool with the
  progress screen, shows the result and ends the boot as the post-update
  action byte asks.
**/
#include "../include/SecureFlashDxe.h"
#include <VkFlashNames.h>
#include "../ec/EcQueries.h"
#include "../image/VersionTags.h"
#include "../ui/UpdateUi.h"
#include "CheckpointHandlers.h"
#include "DeviceConnection.h"
#include "FlashToolLaunch.h"
#include "ImageDecision.h"
#include "PendingRequest.h"
#include "RunRecord.h"
#include <Cxx/FileOwner.h>
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Guid/UpdateImage.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/PcdLib.h>
#include <Library/SecureFlashVarLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/ConsoleControl.h>
#include <Protocol/DxeSmmReadyToLock.h>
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

constexpr UINT8       kActionNone       = 0;
constexpr UINT8       kActionShutdown   = 1;
constexpr UINT8       kActionColdReboot = 2;
constexpr UINTN       kPathChars        = 64;

// Once SMM is locked the lock box refuses every save, and SMM may no longer
// read or write boot-services memory: a restore into this driver's byte is
// refused too, and where no communication region is published the library's
// own message buffer is refused by the SMM core, which SmmLockBoxDxeLib
// asserts on (a DEBUG image stops there). After the lock the run therefore
// does not call the lock box and takes each call as failed, which is what a
// refused call means to it: the save is ignored, the read leaves no action.
bool SmmLocked ()
{
  VOID *Interface = nullptr;
  return !EFI_ERROR (gBS->LocateProtocol (&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface));
}

VOID SaveActionByte (UINT8 Value)
{
  if (SmmLocked ()) {
    return;
  }
  (void)SaveLockBox (&gSecureFlashInfoGuid, &Value, sizeof (Value));
}

UINT8 RestoreActionByte ()
{
  UINT8 Value  = kActionNone;
  UINTN Length = sizeof (Value);
  if (SmmLocked ()) {
    return kActionNone;
  }
  if (EFI_ERROR (RestoreLockBox (&gSecureFlashInfoGuid, &Value, &Length))) {
    return kActionNone;
  }
  return Value;
}

VOID InstallMarkerWhenAbsent (EFI_GUID *Protocol)
{
  VOID *Interface = nullptr;
  if (EFI_ERROR (gBS->LocateProtocol (Protocol, nullptr, &Interface))) {
    EFI_HANDLE Handle = nullptr;
    (void)gBS->InstallProtocolInterface (&Handle, Protocol, EFI_NATIVE_INTERFACE, nullptr);
  }
}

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

}  // namespace

extern "C" EFI_STATUS
EFIAPI
RemovePreUpdateMarkers (
  VOID
  )
{
  UINTN                   Count = 0;
  vk::PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gPreUpdateMarkerProtocolGuid, nullptr, &Count, Handles.OutPointer ()))) {
    return EFI_SUCCESS;
  }
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_STATUS Status = gBS->UninstallProtocolInterface (Handles.Get ()[Index], &gPreUpdateMarkerProtocolGuid, nullptr);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  return EFI_SUCCESS;
}

namespace {

[[nodiscard]] EFI_STATUS FinishRun (bool KeepRequest)
{
  InstallMarkerWhenAbsent (&gUpdateRunEndedProtocolGuid);
  (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashSetupMode), 0, 0, nullptr);
  if (!KeepRequest) {
    (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashInfo), SECURE_FLASH_INFO_ATTRIBUTES, 0, nullptr);
  }
  EFI_HANDLE Handle = mDriverImageHandle;
  return gBS->InstallProtocolInterface (&Handle, &gUpdateResultProtocolGuid, EFI_NATIVE_INTERFACE, &mUpdateStatus);
}

}  // namespace

extern "C" EFI_STATUS
EFIAPI
FinishUpdateRun (
  VOID
  )
{
  return FinishRun (false);
}

namespace {

// The console as the boot had it before the run, given back when the run
// returns and the boot goes on: the system table's console handles and
// protocols (which the device connection before the run may have taken from
// the console variables), the text output's members and the display's mode
// switch. Nothing may disturb the pictures while the tool runs; once the
// result has been shown, whatever the boot runs next needs its console. A
// run that ends the boot never gets here.
class ConsoleGivenBack {
public:
  ConsoleGivenBack () { SaveSystemTableConsole (); }
  ~ConsoleGivenBack ()
  {
    RestoreDisplayMembers ();
    RestoreSystemTableConsole ();
  }
  ConsoleGivenBack (const ConsoleGivenBack &)            = delete;
  ConsoleGivenBack &operator= (const ConsoleGivenBack &) = delete;
};

VOID InstallProgressInterface ()
{
  mUpdateProgressProtocol.UpdateProgress = UpdateProgress;
  CopyGuid (&mUpdateProgressProtocol.Signature, &gUpdateImageSignatureGuid);
  EFI_HANDLE Handle = nullptr;
  (void)gBS->InstallProtocolInterface (&Handle, &gUpdateProgressProtocolGuid, EFI_NATIVE_INTERFACE, &mUpdateProgressProtocol);
}

// The end stage, reached by every path that has not reset the machine.
[[nodiscard]] EFI_STATUS EndStage ()
{
  DEBUG ((EFI_ERROR (mUpdateStatus) ? DEBUG_ERROR : DEBUG_INFO, "SecureFlashDxe: update run ended: %r\n", mUpdateStatus));
  SaveActionByte (kActionNone);
  (void)StopProgressAnimation ();
  (void)ShowResult (&mUpdateStatus);
  vk::record::Write ();
  return FinishUpdateRun ();
}

// The end stage of a run that found no request to carry out. It updated
// nothing, so it has no result of its own: the status an earlier run of this
// boot published, and the screen that shows it, stay as they are (a second
// checkpoint after a failed run must not turn the failure into "complete").
// A request that could not be read is not consumed; it stays for the next
// boot.
[[nodiscard]] EFI_STATUS EndStageWithoutRequest (bool KeepRequest)
{
  SaveActionByte (kActionNone);
  (void)StopProgressAnimation ();
  return FinishRun (KeepRequest);
}

// EDK II's image loader (SecurityStubDxe's Defer3rdPartyImageLoad) stops the
// machine at SMM ready-to-lock, with an ASSERT and a dead loop in RELEASE as
// well, when an image from outside the firmware volumes was handed to it
// after End of DXE; the flash tool from memory is such an image, whether it
// was then refused, failed or returned. A run that gets this far has shown
// its result and consumed the request, so where SMM is not locked yet the
// boot ends with a cold reset instead, and the next boot starts clean.
VOID ResetBeforeSmmLockStops ()
{
  if constexpr (FixedPcdGetBool (PcdResetAfterReturnedToolRun)) {
    if (SmmLocked ()) {
      return;
    }
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: update run returned after the flash tool was loaded, SMM not locked: cold reset\n"));
    gRT->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
}

}  // namespace

// The run's gate between the versions and the image: the screen is set up
// and the power checked before any image is unwrapped.
EFI_STATUS PassRunGate ()
{
  if (gST->ConOut != nullptr) {
    (void)gST->ConOut->ClearScreen (gST->ConOut);
  }
  (void)SelectDisplayMode ();
  InstallProgressInterface ();

  UINT64 PowerResult = 0;
  (void)CheckPower (&PowerResult);
  vk::record::PowerVerdict (PowerResult);
  if (PowerResult == POWER_NO_ADAPTER || PowerResult == POWER_NO_BATTERY || PowerResult == POWER_BATTERY_LOW) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: power refused (%lu: 97 no adapter, 98 no battery, 99 battery low): %r\n", PowerResult,
            EFI_ABORTED));
    return EFI_ABORTED;
  }
  DEBUG ((DEBUG_INFO, "SecureFlashDxe: power good\n"));
  return EFI_SUCCESS;
}

namespace {

// Launch stage: publish the tool, load it, run it, delete the image file and
// act on the post-update action byte. Returns only when the boot goes on.
VOID LaunchStage (SECURE_FLASH_INFO &Info, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem, CHAR16 *Path)
{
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
    mUpdateStatus = EFI_ACCESS_DENIED;
    vk::record::ToolRefused (LoadStatus);
    return;
  }
  vk::record::ToolStarting ();
  const EFI_STATUS ToolStatus = RunFlashTool (ToolHandle);
  vk::record::ToolReturned (ToolStatus);
  DEBUG ((EFI_ERROR (ToolStatus) ? DEBUG_ERROR : DEBUG_INFO, "SecureFlashDxe: flash tool returned: %r\n", ToolStatus));

  if (FileSystem != nullptr) {
    DeleteImageFile (FileSystem, Path);
  }
  (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashInfo), SECURE_FLASH_INFO_ATTRIBUTES, 0, nullptr);

  if (EFI_ERROR (ToolStatus)) {
    mUpdateStatus = EFI_ABORTED;
  } else {
    (void)StopProgressAnimation ();
    (void)ShowResult (&mUpdateStatus);
    // Before the action, so that a shutdown or a cold reboot keeps it.
    vk::record::Write ();
    const UINT8 Action = RestoreActionByte ();
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: post-update action %u (0 none, 1 shutdown, 2 cold reboot)\n", Action));
    switch (Action) {
      case kActionColdReboot:
        EcRequestColdReboot ();
        (void)gBS->Stall (1000000);
        // The EC cuts the power; nothing after this point runs.
        CpuDeadLoop ();
        break;
      case kActionShutdown:
        if (gRT->ResetSystem != NullResetSystem) {
          gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        }
        break;
      default:
        break;
    }
  }
  (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashSetupMode), 0, 0, nullptr);
}

}  // namespace

extern "C" EFI_STATUS
EFIAPI
RunPendingUpdate (
  IN EFI_EVENT  Event,
  IN VOID       *Handle
  )
{
  const ConsoleGivenBack Console;
  EFI_STATUS             Status = vk::ClaimCheckpointCall (Handle);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The folder and the file name, joined as the format "%s\vkflash.bin"
  // would join them: BaseLib's bounded string calls do that without
  // PrintLib's whole formatter (some 3 KiB of a RELEASE image).
  CHAR16 Path[kPathChars];
  Path[0] = 0;
  (void)StrCatS (Path, kPathChars, VK_WSTR (vk::names::kImageFolder));
  (void)StrCatS (Path, kPathChars, VK_WSTR (u"\\" VK_IMAGE_FILE_NAME));

  vk::PoolPtr<VOID>               Scratch;
  vk::PoolPtr<VOID>               Out;

  Status = RemovePreUpdateMarkers ();
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: removing the pre-update markers: %r\n", Status));
    return Status;
  }
  InstallMarkerWhenAbsent (&gUpdateRunStartedProtocolGuid);

  // The request goes into the decision, which turns it into the image to launch.
  UPDATE_IMAGE_DECISION Decision;
  Decision.FileSystem = nullptr;
  SECURE_FLASH_INFO     &Info = Decision.Info;
  const vk::RequestRead Read = vk::ReadPendingRequest (Info);
  if (Read.Owned ()) {
    (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashInfo), SECURE_FLASH_INFO_ATTRIBUTES, 0, nullptr);
  }
  if (!Read.Pending (Info)) {
    // A request that could not be read is not an update that succeeded:
    // the result says why, unless an earlier run of this boot already took
    // the request and published its own outcome. A foreign variable is no
    // request at all.
    if (!Read.Answered () && !mRequestTaken) {
      mUpdateStatus = Read.Status;
    }
    if (!Read.Answered ()) {
      DEBUG ((DEBUG_ERROR, "SecureFlashDxe: SecureFlashInfo unreadable, no update run: %r\n", Read.Status));
    } else {
      DEBUG ((DEBUG_INFO, "SecureFlashDxe: no update request to carry out\n"));
    }
    return EndStageWithoutRequest (!Read.Owned ());
  }
  mUpdateStatus = EFI_SUCCESS;
  mRequestTaken = true;
  vk::record::Begin ();
  DEBUG ((DEBUG_INFO, "SecureFlashDxe: update request taken (image in memory at 0x%lx, %u bytes, compressed %u)\n",
          Info.ImageAddress, Info.ImageSize, Info.ImageCompressed));

  SaveActionByte (kActionShutdown);
  Status = DecideUpdateImage (&Decision, Path, TRUE, Scratch.OutVoid (), Out.OutVoid ());
  if (EFI_ERROR (Status)) {
    mUpdateStatus = Status;
    return EndStage ();
  }
  LaunchStage (Info, Decision.FileSystem, Path);
  // The run goes on without a reset: the tool's handle goes before the
  // buffers its device path names are freed.
  WithdrawFlashTool ();

  Scratch.Reset ();
  Out.Reset ();
  Status = EndStage ();
  ResetBeforeSmmLockStops ();
  return Status;
}
