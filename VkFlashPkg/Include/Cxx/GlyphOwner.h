/** @file
  The owner of an image the HII font service hands out (GetGlyph): the
  record and the bitmap it points to are two pool buffers.
**/
#pragma once

#include <Cxx/Edk2.h>
#include <Cxx/Owner.h>

extern "C" {
#include <Library/MemoryAllocationLib.h>
#include <Protocol/HiiImage.h>
}

namespace vk {

inline VOID FreeGlyph (EFI_IMAGE_OUTPUT *Image) noexcept
{
  if (Image->Image.Bitmap != nullptr) {
    FreePool (Image->Image.Bitmap);
  }
  FreePool (Image);
}

// Frees the bitmap and the record on scope exit. The font service refuses
// an out parameter that already points somewhere; OutPointer gives it null.
using GlyphOwner = Owner<EFI_IMAGE_OUTPUT, FreeGlyph>;

}  // namespace vk
