/** @file
  The SMM half of the routed secure-flash variable write: answers the
  SECURE_SET_VARIABLE_MESSAGE (signature "SSVS", function 0x21) that the
  driver sends under gEfiSmmVariableProtocolGuid, and writes the variable
  through EDK II's SMM variable service.

  EDK II's own variable handler answers under the same GUID and stops the
  handler list at every message, its own or not (a message over its payload
  size, as this one is, it drops with EFI_SUCCESS). This handler therefore
  registers before it: the module lies in the firmware volume just before
  the SMM variable driver, and the SMM core dispatches in volume order. It
  passes on every message that is not a routed write.

  The message is copied into SMRAM before it is checked, and only variables
  of gSecureFlashInfoGuid are written.
**/
#include <PiSmm.h>
#include <Guid/SecureFlashInfo.h>
#include <Guid/SecureSetVariableMessage.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmVariable.h>

//
// The handler is given the message from behind the communication header.
//
#define HEADER_SIZE  OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, ReturnStatus)
#define FIXED_SIZE   (sizeof (SECURE_SET_VARIABLE_MESSAGE) - HEADER_SIZE)
#define FIELD(Name)  (OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, Name) - HEADER_SIZE)

STATIC
EFI_STATUS
WriteRoutedVariable (
  IN CONST UINT8  *Fixed,
  IN CONST UINT8  *Payload,
  IN UINTN        PayloadSize
  )
{
  EFI_GUID                   Vendor;
  UINT32                     Attributes;
  UINT64                     NameSize;
  UINT64                     DataSize;
  CHAR16                     *Name;
  EFI_SMM_VARIABLE_PROTOCOL  *Variable;
  EFI_STATUS                 Status;

  CopyMem (&Vendor, Fixed + FIELD (VendorGuid), sizeof (Vendor));
  CopyMem (&Attributes, Fixed + FIELD (Attributes), sizeof (Attributes));
  CopyMem (&NameSize, Fixed + FIELD (NameSize), sizeof (NameSize));
  CopyMem (&DataSize, Fixed + FIELD (DataSize), sizeof (DataSize));
  if (!CompareGuid (&Vendor, &gSecureFlashInfoGuid)) {
    return EFI_ACCESS_DENIED;
  }

  if ((NameSize < sizeof (CHAR16)) || ((NameSize % sizeof (CHAR16)) != 0) ||
      (NameSize > PayloadSize) || (DataSize > PayloadSize - NameSize))
  {
    return EFI_INVALID_PARAMETER;
  }

  Name = (CHAR16 *)AllocateCopyPool ((UINTN)(NameSize + DataSize), Payload);
  if (Name == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  if (StrnLenS (Name, (UINTN)(NameSize / sizeof (CHAR16))) != NameSize / sizeof (CHAR16) - 1) {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Status = gSmst->SmmLocateProtocol (&gEfiSmmVariableProtocolGuid, NULL, (VOID **)&Variable);
    if (!EFI_ERROR (Status)) {
      Status = Variable->SmmSetVariable (Name, &Vendor, Attributes, (UINTN)DataSize, (UINT8 *)Name + NameSize);
    }

    DEBUG ((
      DEBUG_INFO,
      "VkFlashTestSecureVariableSmm: routed SetVariable %s attributes 0x%x data %lu bytes: %r\n",
      Name,
      Attributes,
      DataSize,
      Status
      ));
  }

  FreePool (Name);
  return Status;
}

STATIC
EFI_STATUS
EFIAPI
RoutedVariableHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  UINT8       Fixed[FIXED_SIZE];
  UINT32      Signature;
  UINT32      Function;
  UINTN       Size;
  EFI_STATUS  Status;

  if ((CommBuffer == NULL) || (CommBufferSize == NULL) || (*CommBufferSize < FIXED_SIZE)) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }

  Size = *CommBufferSize;
  if (!SmmIsBufferOutsideSmmValid ((EFI_PHYSICAL_ADDRESS)(UINTN)CommBuffer, Size)) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }

  CopyMem (Fixed, CommBuffer, sizeof (Fixed));
  CopyMem (&Signature, Fixed + FIELD (Signature), sizeof (Signature));
  CopyMem (&Function, Fixed + FIELD (Function), sizeof (Function));
  if ((Signature != SECURE_SET_VARIABLE_SIGNATURE) || (Function != SECURE_SET_VARIABLE_FUNCTION)) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }

  Status = WriteRoutedVariable (Fixed, (UINT8 *)CommBuffer + FIXED_SIZE, Size - FIXED_SIZE);
  CopyMem ((UINT8 *)CommBuffer + FIELD (ReturnStatus), &Status, sizeof (Status));
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
VkFlashTestSecureVariableSmmEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  Handle;

  Handle = NULL;
  return gSmst->SmiHandlerRegister (RoutedVariableHandler, &gEfiSmmVariableProtocolGuid, &Handle);
}
