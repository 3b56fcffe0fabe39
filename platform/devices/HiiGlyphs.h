// The glyphs of the platform's HII database and how they are drawn, as EDK II
// 2022.11's HiiDatabaseDxe (Font.c) keeps and draws them.
//
// A "ttf" font of one size is a font package made by the same code as the
// OVMF test platform's (VkFlashTestPkg/Tools/FontPackage.h): DejaVu Sans,
// 1 bit per pixel, every glyph its whole cell. Glyphs are found in it by
// walking its glyph blocks (FindGlyphBlock), and the package's line height
// and baseline are what that walk collects. The system font's narrow glyphs
// (8 x 19) are DejaVu Sans at 19 rows, cut to 8 columns, in the same 1-bit
// rendering.
#pragma once

#include <cstdint>
#include <vector>

#include <vkplatform/Common.h>

extern "C" {
#include <Uefi.h>
#include <Uefi/UefiInternalFormRepresentation.h>
#include <Protocol/GraphicsOutput.h>
}

namespace vk::platform {

// How the HII database draws a glyph buffer (its NARROW_GLYPH and
// PROPORTIONAL_GLYPH attributes).
inline constexpr uint8_t kNarrowGlyph       = 0x40;
inline constexpr uint8_t kProportionalGlyph = 0x80;

// A glyph as GetGlyphBuffer hands it out: its bitmap (empty: none), cell
// and attributes.
struct HiiGlyph {
  std::vector<uint8_t>  bits;
  EFI_HII_GLYPH_INFO    cell{};
  uint8_t               attributes = 0;
};

// One font package as the database holds it, with the line height and
// baseline its glyphs give it.
struct HiiFontPackage {
  std::vector<uint8_t>  bytes;
  size_t                glyphBlock = 0;   // GlyphBlockOffset
  uint16_t              baseLine = 0;     // rows from the line's top to the baseline
  uint16_t              height = 0;       // the line's rows
};

// The sizes a "ttf" font has: those the package tool makes.
bool TtfHasSize (uint16_t Size);
uint16_t NearestTtfSize (uint16_t Size);
// The "ttf" package of cells Size rows high (TtfHasSize).
const HiiFontPackage &TtfPackage (uint16_t Size);

// EDK II's GetGlyphBuffer: the glyph of Char in Package (a proportional
// glyph), or in the system font's narrow glyphs when Package is null.
// EFI_NOT_FOUND when the font has no glyph for it.
EFI_STATUS GetGlyphBuffer (const HiiFontPackage *Package, CHAR16 Char, HiiGlyph &Out);
// Whether Package has a glyph for Char (FindGlyphBlock's answer).
bool PackageHasGlyph (const HiiFontPackage &Package, CHAR16 Char);

// A buffer glyphs are drawn into: Count pixels from Pixels. Origin, where a
// glyph's baseline starts, is an index into it.
struct GlyphCanvas {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *pixels;
  size_t                         count;
};

// EDK II's GlyphToImage (with NarrowGlyphToBlt and GlyphToBlt): draws Glyph
// at Origin in a buffer ImageWidth pixels wide, at most RowWidth columns and
// RowHeight rows of the line, and moves Origin on by its advance. A pixel
// that EDK II would write outside the buffer stops the boot.
void GlyphToImage (const HiiGlyph &Glyph, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background,
                   uint16_t ImageWidth, uint16_t BaseLine, uint64_t RowWidth, uint64_t RowHeight, bool Transparent, const GlyphCanvas &Canvas,
                   int64_t &Origin);

// Fails the boot early when there is no font file.
void CheckFontFile ();

}  // namespace vk::platform
