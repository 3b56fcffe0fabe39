/** @file
  What the optional UPDATE_IMAGE_HEADER in front of a flash tool says, as
  every reader of an image takes it: the driver's header strip and the
  requester's check before it stages an image.

  Pure: a bounded view in, a verdict out; nothing here allocates, moves or
  calls a service.
**/
#pragma once

#include <Cxx/Support.h>

extern "C" {
#include <Guid/UpdateImage.h>
}

namespace vk::image {

struct HeaderParse {
  bool    found = false;      // the image starts with gUpdateImageSignatureGuid
  // HeaderSize lies inside the image and claims no more bytes than it holds;
  // otherwise nothing of the image is usable.
  bool    fits = false;
  UINT32  headerSize = 0;     // as stored; 0 when the field itself lies past the end
};

// The signature is compared as two 64-bit words, as the firmware's own
// readers of the format do.
inline HeaderParse ParseUpdateImageHeader (const ByteView &Image)
{
  HeaderParse Parse;
  UINT64      Words[2];
  UINT64      Signature[2];
  if (!Image.Read (0, Words)) {
    return Parse;
  }
  CopyMem (Signature, &gUpdateImageSignatureGuid, sizeof (Signature));
  if (Words[0] != Signature[0] || Words[1] != Signature[1]) {
    return Parse;
  }
  Parse.found = true;
  Parse.fits  = Image.Read (OFFSET_OF (UPDATE_IMAGE_HEADER, HeaderSize), Parse.headerSize) && Parse.headerSize <= Image.Length ();
  return Parse;
}

}  // namespace vk::image
