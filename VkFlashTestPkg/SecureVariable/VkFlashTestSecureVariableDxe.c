/** @file
  The DXE half of the platform's routed secure-flash variable write.

  The driver routes its writes through SMM when the write gate is installed
  and the SMM variable service is announced in DXE with an interface. EDK
  II's variable driver already installs the gate's GUID (it is that of its
  variable policy protocol, EDKII_VARIABLE_POLICY_PROTOCOL), but announces the
  SMM variable service with a null interface, so a stock EDK II firmware
  writes directly. This module stands for a platform that announces the
  service with an interface: it installs gEfiSmmVariableProtocolGuid before
  the SMM variable driver does (a TRUE depex; the first instance is the one
  LocateProtocol returns), with a marker as the interface, which nothing
  calls, and the communication buffer that SMM reads (reserved memory,
  allocated before End of DXE, so that SMM still takes it once it is locked).
**/
#include <Uefi.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmCommBuffer.h>
#include <Protocol/SmmVariable.h>

//
// The routed message names its whole name field (0x4E + 2 * 0x8880 bytes)
// behind the communication header; the buffer holds all of it.
//
#define VK_FLASH_TEST_COMM_BUFFER_PAGES  18

STATIC VOID   *mCommBuffer;
STATIC UINT8  mSmmVariableAnnouncement;

STATIC
EFI_STATUS
EFIAPI
GetCommBuffer (
  OUT VOID   **Buffer,
  OUT UINTN  *BufferSize
  )
{
  if ((Buffer == NULL) || (BufferSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  *Buffer     = mCommBuffer;
  *BufferSize = EFI_PAGES_TO_SIZE (VK_FLASH_TEST_COMM_BUFFER_PAGES);
  return EFI_SUCCESS;
}

STATIC SMM_COMM_BUFFER_PROTOCOL  mCommBufferProtocol = { GetCommBuffer };

EFI_STATUS
EFIAPI
VkFlashTestSecureVariableDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  Handle;

  mCommBuffer = AllocateReservedPages (VK_FLASH_TEST_COMM_BUFFER_PAGES);
  if (mCommBuffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  DEBUG ((DEBUG_INFO, "VkFlashTestSecureVariable: communication buffer 0x%p, %u pages\n", mCommBuffer, VK_FLASH_TEST_COMM_BUFFER_PAGES));
  Handle = NULL;
  return gBS->InstallMultipleProtocolInterfaces (
                &Handle,
                &gSmmCommBufferProtocolGuid,
                &mCommBufferProtocol,
                &gEfiSmmVariableProtocolGuid,
                &mSmmVariableAnnouncement,
                NULL
                );
}
