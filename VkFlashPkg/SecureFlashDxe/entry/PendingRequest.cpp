/** @file
  The read of the pending-update request, shared by the driver entry and the
  update run.
**/
#include "PendingRequest.h"
#include <VkFlashNames.h>

extern "C" {
#include <Library/UefiRuntimeServicesTableLib.h>
}

namespace vk {

// The attributes start as 0: a variable service that does not report them
// with EFI_BUFFER_TOO_SMALL makes an overlong record foreign, which only
// spares it the rewrite.
RequestRead ReadPendingRequest (SECURE_FLASH_INFO &Info)
{
  ZeroMem (&Info, sizeof (Info));
  UINT32      Attributes = 0;
  UINTN       Size       = sizeof (Info);
  RequestRead Read{ gRT->GetVariable (VK_WSTR (vk::names::kSecureFlashInfo), &gSecureFlashInfoGuid, &Attributes, &Size, &Info), false };
  Read.Foreign = (Read.Status == EFI_SUCCESS || Read.Status == EFI_BUFFER_TOO_SMALL) && Attributes != SECURE_FLASH_INFO_ATTRIBUTES;
  if (Read.Foreign) {
    ZeroMem (&Info, sizeof (Info));
  }
  return Read;
}

}  // namespace vk
