/** @file
  The owner of an image the HII font service hands out (GetGlyph): the
  record and the bitmap it points to are two pool buffers.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/MemoryAllocationLib.h>
#include <Protocol/HiiImage.h>
}

namespace vk {

class GlyphOwner {
public:
  constexpr GlyphOwner () noexcept = default;
  GlyphOwner (const GlyphOwner &) = delete;
  GlyphOwner &operator= (const GlyphOwner &) = delete;
  ~GlyphOwner () { Reset (); }

  const EFI_IMAGE_OUTPUT *Get () const noexcept { return mImage; }
  const EFI_IMAGE_OUTPUT *operator-> () const noexcept { return mImage; }
  explicit operator bool () const noexcept { return mImage != nullptr; }

  // The font service refuses an out parameter that already points somewhere.
  EFI_IMAGE_OUTPUT **OutPointer () noexcept
  {
    Reset ();
    return &mImage;
  }

  VOID Reset () noexcept
  {
    if (mImage != nullptr) {
      if (mImage->Image.Bitmap != nullptr) {
        FreePool (mImage->Image.Bitmap);
      }
      FreePool (mImage);
    }
    mImage = nullptr;
  }

private:
  EFI_IMAGE_OUTPUT    *mImage = nullptr;
};

}  // namespace vk
