/** @file
  The TELSI parameter block: one page of reserved memory whose address the
  platform's SMM side publishes in "TelsiParamBuffer".
**/
#include <Guid/TelsiParamBuffer.h>
#include <VkFlashNames.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include "PlatformDxe.h"

EFI_STATUS
PublishTelsiBlock (
  VOID
  )
{
  EFI_PHYSICAL_ADDRESS  Block = 0xFFFFFFFF;
  EFI_STATUS            Status;

  Status = gBS->AllocatePages (AllocateMaxAddress, EfiReservedMemoryType, 1, &Block);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem ((VOID *)(UINTN)Block, EFI_PAGE_SIZE);
  return gRT->SetVariable (
                L"" VK_TELSI_PARAM_BUFFER_NAME,
                &gTelsiParamBufferGuid,
                EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                sizeof (Block),
                &Block
                );
}
