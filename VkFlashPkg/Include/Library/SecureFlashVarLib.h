/** @file
  Variable access of the secure-flash driver: a read wrapper, a write wrapper
  that routes writes through SMM when the platform asks for it, and the step
  that publishes the certificate data for the flash tool.
**/
#ifndef SECURE_FLASH_VAR_LIB_H_
#define SECURE_FLASH_VAR_LIB_H_

#include <Uefi.h>
#include <Guid/SecureFlashInfo.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  The runtime service GetVariable with a null attributes pointer.
**/
EFI_STATUS
EFIAPI
VarLibGetVariable (
  IN     CHAR16    *Name,
  IN     EFI_GUID  *VendorGuid,
  IN OUT UINTN     *DataSize,
  OUT    VOID      *Data
  );

/**
  Writes Name under gSecureFlashInfoGuid: directly, or routed through SMM when
  both the SMM variable protocol and the write gate are installed.

  @retval EFI_UNSUPPORTED        ExitBootServices has been seen.
  @retval EFI_INVALID_PARAMETER  Routed write: no name, the append attribute,
                                 or data size without data.
  @retval EFI_OUT_OF_RESOURCES   Routed write: no buffer, or the message does not fit.
**/
EFI_STATUS
EFIAPI
SetSecureFlashVariable (
  IN CHAR16  *Name,
  IN UINT32  Attributes,
  IN UINTN   DataSize,
  IN VOID    *Data
  );

/**
  Replaces "SecureFlashCertData" with the raw section of the certificate file
  found in the first firmware volume that holds it.

  @retval EFI_NOT_FOUND  No volume holds the section; the variable stays deleted.
**/
EFI_STATUS
EFIAPI
PublishSecureFlashCert (
  VOID
  );

#ifdef __cplusplus
}
#endif

#endif
