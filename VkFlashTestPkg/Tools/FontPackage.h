// The glyph cells of the "ttf" fonts and the HII font package that holds
// them, rendered from DejaVu Sans with FreeType, 1 bit per pixel. Two
// programs build this one header: MakeFontPackages, which writes the
// packages the OVMF test platform registers with EDK II's HII database, and
// the virtual platform's font service, which draws from packages it makes
// the same way. Both therefore draw the same bits.
//
// A cell is FontSize rows high (the face's ascender to its descender) and
// the glyph's advance wide, with the ink cut to it; the baseline divides the
// rows in the ratio of ascender to descender. Every glyph is stored as its
// whole cell: the glyph image GetGlyph hands out is then as wide as the
// glyph advances and as high as its line, which is what text is measured
// with.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vkfont {

// The characters a package holds: printable ASCII.
inline constexpr unsigned kFirstChar = 0x20;
inline constexpr unsigned kLastChar  = 0x7E;
// The sizes the package tool accepts.
inline constexpr int      kMinSize   = 6;
inline constexpr int      kMaxSize   = 200;

inline constexpr uint8_t  kPackageFonts = 0x05;   // EFI_HII_PACKAGE_FONTS
inline constexpr uint8_t  kGlyphBlock   = 0x10;   // EFI_HII_GIBT_GLYPH
inline constexpr uint8_t  kSkip2Block   = 0x21;   // EFI_HII_GIBT_SKIP2
inline constexpr uint8_t  kEndBlock     = 0x00;   // EFI_HII_GIBT_END

// One glyph cell: rows of (width + 7) / 8 bytes, the leftmost pixel in the
// most significant bit of the first byte.
struct Cell {
  int                   width = 0;
  int                   height = 0;
  std::vector<uint8_t>  bits;
  bool At (int X, int Y) const { return (bits[static_cast<size_t>(Y) * RowBytes () + X / 8] & (0x80 >> (X % 8))) != 0; }
  size_t RowBytes () const { return static_cast<size_t>((width + 7) / 8); }
};

// Sizes Face for cells of Size rows; the baseline's row from the cell's top,
// or -1 when FreeType cannot size the face.
inline int SizeFace (FT_Face Face, int Size)
{
  FT_Size_RequestRec Request{ FT_SIZE_REQUEST_TYPE_CELL, 0, static_cast<FT_Long>(Size) * 64, 0, 0 };
  if (FT_Request_Size (Face, &Request) != 0) {
    return -1;
  }
  const int Ascender  = static_cast<int>((Face->size->metrics.ascender + 32) >> 6);
  const int Descender = static_cast<int>((-Face->size->metrics.descender + 32) >> 6);
  return Size * Ascender / (Ascender + Descender > 0 ? Ascender + Descender : 1);
}

// The cell of Char in Face as sized by SizeFace (Size, Baseline): Width
// columns, or the glyph's advance when Width is 0. False when FreeType
// cannot render the glyph; a character the face has no glyph for is drawn
// as the face's missing-glyph box.
inline bool RenderCell (FT_Face Face, unsigned Char, int Size, int Baseline, Cell &Out, int Width = 0)
{
  if (FT_Load_Char (Face, Char, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) {
    return false;
  }
  const FT_GlyphSlot G = Face->glyph;
  Out.width  = Width != 0 ? Width : static_cast<int>((G->advance.x + 32) >> 6);
  Out.height = Size;
  Out.bits.assign (Out.RowBytes () * static_cast<size_t>(Size), 0);
  for (int Y = 0; Y < Size; Y++) {
    const int SourceY = Y - (Baseline - G->bitmap_top);
    for (int X = 0; X < Out.width && SourceY >= 0 && SourceY < static_cast<int>(G->bitmap.rows); X++) {
      const int SourceX = X - G->bitmap_left;
      if (SourceX < 0 || SourceX >= static_cast<int>(G->bitmap.width)) {
        continue;
      }
      const uint8_t *Source = G->bitmap.buffer + static_cast<ptrdiff_t>(SourceY) * G->bitmap.pitch;
      if ((Source[SourceX / 8] & (0x80 >> (SourceX % 8))) != 0) {
        Out.bits[static_cast<size_t>(Y) * Out.RowBytes () + static_cast<size_t>(X / 8)] |= static_cast<uint8_t>(0x80 >> (X % 8));
      }
    }
  }
  return true;
}

namespace detail {

struct Bytes {
  std::vector<uint8_t> v;
  void u8 (unsigned x) { v.push_back (static_cast<uint8_t>(x)); }
  void u16 (int x) { u8 (static_cast<unsigned>(x) & 0xFF); u8 ((static_cast<unsigned>(x) >> 8) & 0xFF); }
  void u32 (uint32_t x) { u16 (static_cast<int>(x & 0xFFFF)); u16 (static_cast<int>(x >> 16)); }
  void put32 (size_t at, uint32_t x) { for (int i = 0; i < 4; i++) v[at + i] = static_cast<uint8_t>(x >> (8 * i)); }
};

}  // namespace detail

// One font package (EFI_HII_FONT_PACKAGE_HDR, then its glyph blocks) named
// Name with the characters kFirstChar..kLastChar in cells of Size rows:
// a skip to the first character, one glyph block per character (its whole
// cell, the cell's bottom row OffsetY rows from the baseline), the end
// block. Empty, with Error set, when the face cannot be sized or rendered.
inline std::vector<uint8_t> FontPackage (FT_Face Face, int Size, uint32_t Style, const std::u16string &Name, std::string &Error)
{
  if (Size < kMinSize || Size > kMaxSize) {
    Error = "unreasonable size " + std::to_string (Size);
    return {};
  }
  const int Baseline = SizeFace (Face, Size);
  if (Baseline < 0) {
    Error = "cannot size the face";
    return {};
  }
  detail::Bytes Glyphs;
  Glyphs.u8 (kSkip2Block);
  Glyphs.u16 (kFirstChar - 1);   // characters are counted from 1
  int MaxAdvance = 0;
  for (unsigned C = kFirstChar; C <= kLastChar; C++) {
    Cell G;
    if (!RenderCell (Face, C, Size, Baseline, G)) {
      Error = "cannot render a glyph";
      return {};
    }
    MaxAdvance = G.width > MaxAdvance ? G.width : MaxAdvance;
    Glyphs.u8 (kGlyphBlock);
    Glyphs.u16 (G.width);
    Glyphs.u16 (Size);
    Glyphs.u16 (0);
    Glyphs.u16 (Baseline - Size);
    Glyphs.u16 (G.width);
    for (uint8_t B : G.bits) {
      Glyphs.u8 (B);
    }
  }
  Glyphs.u8 (kEndBlock);

  detail::Bytes P;
  const uint32_t HdrSize = static_cast<uint32_t>(4 + 4 + 4 + 10 + 4 + (Name.size () + 1) * 2);
  P.u32 (0);   // length and type, set below
  P.u32 (HdrSize);
  P.u32 (HdrSize);
  P.u16 (MaxAdvance);
  P.u16 (Size);
  P.u16 (0);
  P.u16 (Baseline - Size);
  P.u16 (MaxAdvance);
  P.u32 (Style);
  for (char16_t Ch : Name) {
    P.u16 (Ch);
  }
  P.u16 (0);
  P.v.insert (P.v.end (), Glyphs.v.begin (), Glyphs.v.end ());
  if (P.v.size () >= (1u << 24)) {
    Error = "package too large";
    return {};
  }
  P.put32 (0, static_cast<uint32_t>(P.v.size ()) | (static_cast<uint32_t>(kPackageFonts) << 24));
  return P.v;
}

}  // namespace vkfont
