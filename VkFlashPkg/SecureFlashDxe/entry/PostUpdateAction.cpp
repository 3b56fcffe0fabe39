/** @file
  The post-update action byte in the lock box and the ends of the boot that
  it asks for.
**/
#include "PostUpdateAction.h"
#include "../ec/EcQueries.h"
#include "FlashToolLaunch.h"

extern "C" {
#include <Guid/SecureFlashInfo.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>
#include <Library/LockBoxLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DxeSmmReadyToLock.h>
}

namespace vk::action {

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

VOID Save (UINT8 Value)
{
  if (SmmLocked ()) {
    return;
  }
  (void)SaveLockBox (&gSecureFlashInfoGuid, &Value, sizeof (Value));
}

UINT8 Restore ()
{
  UINT8 Value  = kNone;
  UINTN Length = sizeof (Value);
  if (SmmLocked ()) {
    return kNone;
  }
  if (EFI_ERROR (RestoreLockBox (&gSecureFlashInfoGuid, &Value, &Length))) {
    return kNone;
  }
  return Value;
}

VOID Carry (UINT8 Action)
{
  switch (Action) {
    case kColdReboot:
      EcRequestColdReboot ();
      (void)gBS->Stall (1000000);
      // The EC cuts the power; nothing after this point runs.
      CpuDeadLoop ();
      break;
    case kShutdown:
      if (gRT->ResetSystem != NullResetSystem) {
        gRT->ResetSystem (EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
      }
      break;
    default:
      break;
  }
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

}  // namespace vk::action
