/** @file
  The form check of the flash tool image: a PE/COFF image (PE32 or PE32+)
  whose certificate-table data directory is not empty.
**/
#include "UpdateImageFile.h"

extern "C" {
#include <IndustryStandard/PeImage.h>
}

/**
  Checks the unwrapped image. Every field is read through a bounded view, so
  an image too short for the DOS header field, the PE signature, the optional
  header magic or the certificate-table size is refused like any other image
  that is not of the form.

  @param Check  when given, receives what was found, as far as it was found.

  @retval EFI_SUCCESS        the image has the form.
  @retval EFI_ACCESS_DENIED  anything else.
**/
extern "C" EFI_STATUS
EFIAPI
CheckUpdateImagePayload (
  IN CONST VOID           *Image,
  IN UINT32               Length,
  OUT UPDATE_IMAGE_CHECK  *Check OPTIONAL
  )
{
  UPDATE_IMAGE_CHECK Found{};
  const vk::ByteView Bytes (Image, Length);
  EFI_STATUS         Status = EFI_ACCESS_DENIED;

  UINT16 DosMagic = 0;
  UINT32 PeOffset = 0;
  UINT32 PeSignature = 0;
  if (Bytes.Read (0, DosMagic) && DosMagic == UPDATE_IMAGE_DOS_MAGIC
      && !Bytes.Read (UPDATE_IMAGE_PE_OFFSET_FIELD, PeOffset))
  {
    PeOffset = MAX_UINT32;
  }
  Found.PeHeaderOffset = PeOffset;

  const vk::ByteView Pe = PeOffset <= Bytes.Length () ? Bytes.Sub (PeOffset, Bytes.Length () - PeOffset) : vk::ByteView ();
  if (Pe.Read (0, PeSignature) && PeSignature == UPDATE_IMAGE_PE_SIGNATURE
      && Pe.Read (UPDATE_IMAGE_MAGIC_OFFSET, Found.OptionalHeaderMagic))
  {
    const UINTN SizeOffset = Found.OptionalHeaderMagic == UPDATE_IMAGE_PE32_MAGIC ? UPDATE_IMAGE_PE32_CERT_SIZE
                                                                                  : UPDATE_IMAGE_PE32PLUS_CERT_SIZE;
    if (Pe.Read (SizeOffset, Found.CertificateTableSize) && Found.CertificateTableSize != 0) {
      Status = EFI_SUCCESS;
    }
  }

  if (Check != nullptr) {
    *Check = Found;
  }
  return Status;
}
