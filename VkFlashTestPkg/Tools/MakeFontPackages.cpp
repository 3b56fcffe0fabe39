// Renders DejaVu Sans (the font the virtual platform draws with) into one HII
// package list of simple-glyph font packages named "ttf", one per cell height
// the update screens ask for, so that OVMF's own HII database measures and
// draws the screens' text. Glyphs are 1 bit per pixel, as HII fonts are.
//
// Usage: MakeFontPackages OUT FONT.ttf STYLE SIZE...
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kPackageFonts = 0x05;
constexpr uint8_t kPackageEnd   = 0xDF;
constexpr uint8_t kGlyphBlock   = 0x10;
constexpr uint8_t kSkip2Block   = 0x21;
constexpr uint8_t kEndBlock     = 0x00;
constexpr unsigned kFirstChar   = 0x20;
constexpr unsigned kLastChar    = 0x7E;
// The package list's GUID only names the list; the fonts are found by name.
constexpr uint8_t kListGuid[16] = { 0x4d, 0x1f, 0x6a, 0x2b, 0x93, 0x0e, 0x4c, 0x7d,
                                    0xa5, 0x18, 0x3e, 0x62, 0xb0, 0x9c, 0x41, 0xd7 };

struct Bytes {
  std::vector<uint8_t> v;
  void u8 (unsigned x) { v.push_back (static_cast<uint8_t>(x)); }
  void u16 (int x) { u8 (x & 0xFF); u8 ((x >> 8) & 0xFF); }
  void u32 (uint32_t x) { u16 (static_cast<int>(x & 0xFFFF)); u16 (static_cast<int>(x >> 16)); }
  void put32 (size_t at, uint32_t x) { for (int i = 0; i < 4; i++) v[at + i] = static_cast<uint8_t>(x >> (8 * i)); }
};

[[noreturn]] void Fail (const std::string &What)
{
  std::fprintf (stderr, "MakeFontPackages: %s\n", What.c_str ());
  std::exit (1);
}

// One font package with the printable ASCII characters at a cell height of
// Size rows (ascender to descender), the measure the virtual platform uses.
std::vector<uint8_t> FontPackage (FT_Face Face, int Size, uint32_t Style)
{
  FT_Size_RequestRec Request{ FT_SIZE_REQUEST_TYPE_CELL, 0, static_cast<FT_Long>(Size) * 64, 0, 0 };
  if (FT_Request_Size (Face, &Request) != 0) Fail ("cannot size the face");
  const int Ascender  = static_cast<int>((Face->size->metrics.ascender + 32) >> 6);
  const int Descender = static_cast<int>((-Face->size->metrics.descender + 32) >> 6);
  const int Baseline  = Size * Ascender / (Ascender + Descender > 0 ? Ascender + Descender : 1);

  Bytes Glyphs;
  Glyphs.u8 (kSkip2Block);
  Glyphs.u16 (kFirstChar - 1);
  int MaxAdvance = 0;
  for (unsigned C = kFirstChar; C <= kLastChar; C++) {
    if (FT_Load_Char (Face, C, FT_LOAD_RENDER | FT_LOAD_TARGET_MONO) != 0) Fail ("cannot render a glyph");
    const FT_GlyphSlot G = Face->glyph;
    const int Advance = static_cast<int>((G->advance.x + 32) >> 6);
    MaxAdvance = Advance > MaxAdvance ? Advance : MaxAdvance;
    // Every glyph is its whole cell, Advance wide and Size high with the
    // ink cut to it, as the virtual platform's font draws it: the image
    // GetGlyph hands out is then as wide as the glyph advances and as high
    // as its line, which is what the driver measures text with.
    Glyphs.u8 (kGlyphBlock);
    Glyphs.u16 (Advance);
    Glyphs.u16 (Size);
    Glyphs.u16 (0);
    Glyphs.u16 (Baseline - Size);   // bottom row, counted up from the baseline
    Glyphs.u16 (Advance);
    const int RowBytes = (Advance + 7) / 8;
    for (int Y = 0; Y < Size; Y++) {
      std::vector<uint8_t> Row (static_cast<size_t>(RowBytes), 0);
      const int SourceY = Y - (Baseline - G->bitmap_top);
      for (int X = 0; X < Advance && SourceY >= 0 && SourceY < static_cast<int>(G->bitmap.rows); X++) {
        const int SourceX = X - G->bitmap_left;
        if (SourceX < 0 || SourceX >= static_cast<int>(G->bitmap.width)) continue;
        const uint8_t *Source = G->bitmap.buffer + static_cast<ptrdiff_t>(SourceY) * G->bitmap.pitch;
        if ((Source[SourceX / 8] & (0x80 >> (SourceX % 8))) != 0) Row[X / 8] |= static_cast<uint8_t>(0x80 >> (X % 8));
      }
      for (uint8_t B : Row) Glyphs.u8 (B);
    }
  }
  Glyphs.u8 (kEndBlock);

  Bytes P;
  const char16_t Name[] = u"ttf";
  const uint32_t HdrSize = 4 + 4 + 4 + 10 + 4 + sizeof (Name);
  P.u32 (0);  // length and type, set below
  P.u32 (HdrSize);
  P.u32 (HdrSize);
  P.u16 (MaxAdvance);
  P.u16 (Size);
  P.u16 (0);
  P.u16 (Baseline - Size);
  P.u16 (MaxAdvance);
  P.u32 (Style);
  for (char16_t Ch : Name) P.u16 (Ch);
  P.v.insert (P.v.end (), Glyphs.v.begin (), Glyphs.v.end ());
  if (P.v.size () >= (1u << 24)) Fail ("package too large");
  P.put32 (0, static_cast<uint32_t>(P.v.size ()) | (static_cast<uint32_t>(kPackageFonts) << 24));
  return P.v;
}

}  // namespace

int main (int argc, char **argv)
{
  if (argc < 5) Fail ("usage: MakeFontPackages OUT FONT.ttf STYLE SIZE...");
  FT_Library Library;
  FT_Face Face;
  if (FT_Init_FreeType (&Library) != 0 || FT_New_Face (Library, argv[2], 0, &Face) != 0) {
    Fail (std::string ("cannot read ") + argv[2]);
  }
  const uint32_t Style = static_cast<uint32_t>(std::strtoul (argv[3], nullptr, 0));
  Bytes List;
  for (uint8_t B : kListGuid) List.u8 (B);
  List.u32 (0);
  for (int I = 4; I < argc; I++) {
    const int Size = std::atoi (argv[I]);
    if (Size < 6 || Size > 200) Fail (std::string ("unreasonable size ") + argv[I]);
    const std::vector<uint8_t> P = FontPackage (Face, Size, Style);
    List.v.insert (List.v.end (), P.begin (), P.end ());
  }
  List.u32 (4u | (static_cast<uint32_t>(kPackageEnd) << 24));
  List.put32 (16, static_cast<uint32_t>(List.v.size ()));
  FILE *Out = std::fopen (argv[1], "wb");
  if (Out == nullptr || std::fwrite (List.v.data (), 1, List.v.size (), Out) != List.v.size () || std::fclose (Out) != 0) {
    Fail (std::string ("cannot write ") + argv[1]);
  }
  FT_Done_Face (Face);
  FT_Done_FreeType (Library);
  return 0;
}
