/** @file
  The platform's picture decoder over EDK II's BMP support library: the
  pictures in the firmware volumes are 24-bit BMP files.
**/
#include <Library/BmpSupportLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PictureDecoder.h>
#include "PlatformDxe.h"

STATIC
EFI_STATUS
EFIAPI
DecodePicture (
  IN     PICTURE_DECODER_PROTOCOL       *This,
  IN     VOID                           *Image,
  IN     UINTN                          ImageSize,
  OUT    EFI_GRAPHICS_OUTPUT_BLT_PIXEL  **BltBuffer,
  OUT    UINTN                          *BltSize,
  OUT    UINTN                          *Height,
  OUT    UINTN                          *Width
  )
{
  if ((Image == NULL) || (BltBuffer == NULL) || (BltSize == NULL) || (Height == NULL) || (Width == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // A null buffer makes the library allocate one from pool, which the
  // caller frees.
  *BltBuffer = NULL;
  return TranslateBmpToGopBlt (Image, ImageSize, BltBuffer, BltSize, Height, Width);
}

STATIC PICTURE_DECODER_PROTOCOL  mPictureDecoder = { DecodePicture };

EFI_STATUS
InstallPictureDecoder (
  VOID
  )
{
  EFI_HANDLE  Handle = NULL;

  return gBS->InstallProtocolInterface (&Handle, &gPictureDecoderProtocolGuid, EFI_NATIVE_INTERFACE, &mPictureDecoder);
}
