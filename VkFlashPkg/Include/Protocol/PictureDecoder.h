/** @file
  The platform's picture decoder: turns a stored picture (as kept in a raw
  section of a firmware file) into graphics-output pixels.
**/
#ifndef PICTURE_DECODER_PROTOCOL_H_
#define PICTURE_DECODER_PROTOCOL_H_

#include <Protocol/GraphicsOutput.h>

#define PICTURE_DECODER_PROTOCOL_GUID \
  { 0xDB585F02, 0x1DD1, 0x41E2, { 0xA7, 0xE5, 0xD4, 0x7B, 0x79, 0x08, 0xCF, 0x7C } }

typedef struct _PICTURE_DECODER_PROTOCOL PICTURE_DECODER_PROTOCOL;

/**
  Decodes Image into a newly allocated pool buffer of pixels, row after row.
  The caller frees *BltBuffer.
**/
typedef
EFI_STATUS
(EFIAPI *PICTURE_DECODER_DECODE)(
  IN     PICTURE_DECODER_PROTOCOL       *This,
  IN     VOID                           *Image,
  IN     UINTN                          ImageSize,
  OUT    EFI_GRAPHICS_OUTPUT_BLT_PIXEL  **BltBuffer,
  OUT    UINTN                          *BltSize,
  OUT    UINTN                          *Height,
  OUT    UINTN                          *Width
  );

struct _PICTURE_DECODER_PROTOCOL {
  PICTURE_DECODER_DECODE    Decode;
};

extern EFI_GUID  gPictureDecoderProtocolGuid;

#endif
