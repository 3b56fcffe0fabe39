// The parts of the platform's EFI_HII_FONT_PROTOCOL that its StringToImage
// (HiiStringToImage.cpp) shares with the rest of the service (HiiFont.cpp).
#pragma once

#include "Display.h"
#include "HiiGlyphs.h"

namespace vk::platform {

// The font a record names and how text in it is drawn, as HiiStringToImage
// and HiiGetGlyph settle it: a package (null: the system font) and the
// colours.
struct FontChoice {
  const HiiFontPackage           *package = nullptr;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL  foreground{};
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL  background{};
};

// IsSystemFontInfo, else HiiGetFontInfo with String: EFI_NOT_FOUND when the
// record names no font the database has (or the font lacks a character of
// String), EFI_INVALID_PARAMETER for a mask HiiGetFontInfo refuses.
EFI_STATUS ChooseFont (Display &D, const EFI_FONT_DISPLAY_INFO *StringInfo, const CHAR16 *String, FontChoice &Choice);

// The text colour index of a colour, or -1.
int TextColourIndex (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour);
// The font name a record asks for, for the report.
std::string AskedFontName (const EFI_FONT_DISPLAY_INFO *StringInfo);

EFI_STATUS EFIAPI HiiStringToImage (CONST EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags, CONST EFI_STRING String,
                                    CONST EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                    EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize, UINTN *ColumnInfoArray);

}  // namespace vk::platform
