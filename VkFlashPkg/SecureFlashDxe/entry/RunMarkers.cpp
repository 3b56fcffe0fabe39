/** @file
  The markers of an update run's start and end, and the result protocol
  that publishes how the run ended.
**/
#include "RunMarkers.h"
#include <VkFlashNames.h>
#include "CheckpointHandlers.h"
#include "UpdateRun.h"

extern "C" {
#include <Library/SecureFlashVarLib.h>
#include <Protocol/UpdateRunMarkers.h>
}

namespace vk {

VOID InstallMarkerWhenAbsent (EFI_GUID *Protocol)
{
  VOID *Interface = nullptr;
  if (EFI_ERROR (gBS->LocateProtocol (Protocol, nullptr, &Interface))) {
    EFI_HANDLE Handle = nullptr;
    (void)gBS->InstallProtocolInterface (&Handle, Protocol, EFI_NATIVE_INTERFACE, nullptr);
  }
}

EFI_STATUS FinishRun (bool KeepRequest)
{
  InstallMarkerWhenAbsent (&gUpdateRunEndedProtocolGuid);
  (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashSetupMode), 0, 0, nullptr);
  if (!KeepRequest) {
    (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashInfo), SECURE_FLASH_INFO_ATTRIBUTES, 0, nullptr);
  }
  EFI_HANDLE Handle = mDriverImageHandle;
  return gBS->InstallProtocolInterface (&Handle, &gUpdateResultProtocolGuid, EFI_NATIVE_INTERFACE, &mUpdateStatus);
}

}  // namespace vk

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

extern "C" EFI_STATUS
EFIAPI
FinishUpdateRun (
  VOID
  )
{
  return vk::FinishRun (false);
}
