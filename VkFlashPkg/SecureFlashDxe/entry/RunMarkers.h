/** @file
  What an update run announces to the rest of the boot: the markers of its
  start and end, and the result protocol with the run's status.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

namespace vk {

VOID InstallMarkerWhenAbsent (EFI_GUID *Protocol);

// The end of a run: the end marker, the setup mode and (unless KeepRequest)
// the request deleted, and the result protocol over mUpdateStatus.
[[nodiscard]] EFI_STATUS FinishRun (bool KeepRequest);

}  // namespace vk
