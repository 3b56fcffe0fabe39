/** @file
  Update image discovery and unwrapping: the image file on a volume, the
  optional header, the compressed container and the check of the flash tool
  inside.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
#include <Guid/UpdateImage.h>
#include <Protocol/SimpleFileSystem.h>

BOOLEAN EFIAPI StripUpdateImageHeader (IN OUT VOID *Buffer, IN OUT UINT32 *Length);
[[nodiscard]] EFI_STATUS EFIAPI DecompressUpdateImage (IN OUT SECURE_FLASH_INFO *Info, OUT VOID **ScratchBuffer, OUT VOID **OutputBuffer);
[[nodiscard]] EFI_STATUS EFIAPI ReadUpdateImageFile (IN OUT SECURE_FLASH_INFO *Info, OUT EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **FileSystem,
                                       IN CHAR16 *FileName);

///
/// What the flash tool check found in an unwrapped image.
///
typedef struct {
  UINT32    PeHeaderOffset;        ///< where the "PE\0\0" signature was looked for
  UINT16    OptionalHeaderMagic;   ///< 0x10B (PE32), 0x20B (PE32+) or whatever the image holds
  UINT32    CertificateTableSize;  ///< size of data directory 4, when the image declares it
  UINT32    FormFault;             ///< 0 for an image of the form, else a vk::pe::FormFault
  UINT32    FormFaultIndex;        ///< the section, directory, debug entry or table offset at fault
} UPDATE_IMAGE_CHECK;

[[nodiscard]] EFI_STATUS EFIAPI CheckUpdateImagePayload (IN CONST VOID *Image, IN UINT32 Length, OUT UPDATE_IMAGE_CHECK *Check OPTIONAL);
}
