/** @file
  The form check of the flash tool image: a PE/COFF image (PE32 or PE32+)
  with a certificate table, whose geometry the firmware's loader can follow
  without leaving the image (PeImageForm.h).
**/
#include "UpdateImageFile.h"
#include "PeImageForm.h"

/**
  Checks the unwrapped image. Every field is read through a bounded view, so
  an image too short for any of them is refused like any other image that is
  not of the form.

  @param Check  when given, receives what was found, as far as it was found,
                and what made the image fail.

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
  const vk::pe::FormVerdict Verdict = vk::pe::CheckPeForm (vk::ByteView (Image, Length));
  if (Check != nullptr) {
    Check->PeHeaderOffset       = Verdict.peHeaderOffset;
    Check->OptionalHeaderMagic  = Verdict.optionalHeaderMagic;
    Check->CertificateTableSize = Verdict.certificateTableSize;
    Check->FormFault            = static_cast<UINT32>(Verdict.fault);
    Check->FormFaultIndex       = Verdict.index;
  }
  return Verdict.Sound () ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}
