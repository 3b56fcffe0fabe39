/** @file
  Removal of the optional header in front of the flash tool image.
**/
#include "UpdateImageFile.h"
#include "UpdateImageHeaderParse.h"

extern "C" {
#include <IndustryStandard/PeImage.h>
}

/**
  Removes an UPDATE_IMAGE_HEADER in place: the payload moves down to the
  buffer's first byte and *Length shrinks by HeaderSize.

  A header that claims more bytes than the image holds (or whose HeaderSize
  field itself lies past the end) leaves nothing usable: it is reported as
  found with *Length 0 and no byte is moved, so every caller then refuses the
  image instead of moving memory from outside the buffer.

  @return TRUE when the buffer starts with the signature.
**/
extern "C" BOOLEAN
EFIAPI
StripUpdateImageHeader (
  IN OUT VOID    *Buffer,
  IN OUT UINT32  *Length
  )
{
  const vk::image::HeaderParse Header = vk::image::ParseUpdateImageHeader (vk::ByteView (Buffer, *Length));
  if (!Header.found) {
    return FALSE;
  }
  if (!Header.fits) {
    *Length = 0;
    return TRUE;
  }

  const UINT32 HeaderSize = Header.headerSize;
  const UINT32 NewLength = *Length - HeaderSize;
  if (NewLength != 0 && HeaderSize != 0) {
    CopyMem (Buffer, static_cast<UINT8 *>(Buffer) + HeaderSize, NewLength);
  }
  *Length = NewLength;
  return TRUE;
}
