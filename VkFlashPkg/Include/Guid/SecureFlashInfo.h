/** @file
  The pending-update record "SecureFlashInfo" and the vendor GUID that the
  secure-flash variables and the post-update lock box share.
**/
#ifndef SECURE_FLASH_INFO_H_
#define SECURE_FLASH_INFO_H_

#include <Uefi.h>

extern EFI_GUID  gSecureFlashInfoGuid;
extern EFI_GUID  gSecureFlashCertFileGuid;

/* SetVariable refuses to rewrite an existing variable with different attributes, so changing this
   set affects variables already stored in flash. */
#define SECURE_FLASH_INFO_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)
/* Without the non-volatile bit the value does not survive a reset. */
#define SECURE_FLASH_VOLATILE_ATTRIBUTES \
  (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

#pragma pack(1)
typedef struct {
  UINT32    ImageSize;
  /* Packing puts this at offset 4, so it is not 8-byte aligned; natural alignment would move it to
     8 and grow the record from 14 to 24 bytes. */
  UINT64    ImageAddress;
  UINT8     UpdatePending;
  UINT8     ImageCompressed;
} SECURE_FLASH_INFO;
#pragma pack()

STATIC_ASSERT (sizeof (SECURE_FLASH_INFO) == 14, "SECURE_FLASH_INFO layout");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_INFO, ImageAddress) == 4, "SECURE_FLASH_INFO.ImageAddress");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_INFO, UpdatePending) == 12, "SECURE_FLASH_INFO.UpdatePending");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_INFO, ImageCompressed) == 13, "SECURE_FLASH_INFO.ImageCompressed");

#endif
