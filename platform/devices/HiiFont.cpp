// EFI_HII_FONT_PROTOCOL of the platform: the font names the machine
// registers (DisplaySpec::fontNames, "ttf" by default) render DejaVu Sans with
// FreeType at any size, FontSize being the height of the character cell
// (ascender to descender). Style bits are accepted and ignored. Without the
// transparency flag the cells are filled with the background colour, over
// the rows the string inks.
//
// A font the database does not have is handled as EDK II's HII database
// does: StringToImage draws with the system font (EFI_GLYPH_WIDTH 8 by
// EFI_GLYPH_HEIGHT 19 cells, in the colours asked for), GetGlyph answers
// EFI_WARN_UNKNOWN_GLYPH and gives no image (HiiGetGlyph finds no font, then
// no replacement glyph U+FFFD either, and reports the warning with *Blt left
// as it was); an empty name is such a font. No font information at all means
// the system font.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "Display.h"
#include "core/Boot.h"

namespace vk::platform {

namespace {

// The text colours of UEFI, to name the colour a text was drawn in.
constexpr uint32_t kTextColours[16] = { 0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
                                        0x303030, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF };

std::string FindFont ()
{
  if (const char *Override = std::getenv ("VKFLASH_FONT"); Override != nullptr) {
    return Override;
  }
  for (const char *Known : { "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/dejavu/DejaVuSans.ttf" }) {
    if (std::filesystem::exists (Known)) {
      return Known;
    }
  }
  std::error_code Error;
  for (const char *Root : { "/usr/share/fonts", "/usr/local/share/fonts" }) {
    for (auto It = std::filesystem::recursive_directory_iterator (Root, Error); !Error && It != std::filesystem::recursive_directory_iterator ();
         It.increment (Error)) {
      if (It->path ().filename () == "DejaVuSans.ttf") {
        return It->path ().string ();
      }
    }
  }
  throw PlatformError ("no DejaVuSans.ttf under /usr/share/fonts (Debian package fonts-dejavu-core); set VKFLASH_FONT");
}

struct Face {
  FT_Face   face = nullptr;
  int       baseline = 0;  // rows from the cell top to the baseline
};

class Fonts {
public:
  static Fonts &Get ()
  {
    static Fonts Instance;
    return Instance;
  }

  ~Fonts ()
  {
    for (auto &[Size, F] : mFaces) {
      FT_Done_Face (F.face);
    }
    if (mLibrary != nullptr) {
      FT_Done_FreeType (mLibrary);
    }
  }

  Face &At (uint16_t Size)
  {
    auto It = mFaces.find (Size);
    if (It != mFaces.end ()) {
      return It->second;
    }
    if (mLibrary == nullptr) {
      if (FT_Init_FreeType (&mLibrary) != 0) {
        throw PlatformError ("FreeType did not start");
      }
      mPath = FindFont ();
    }
    Face F;
    if (FT_New_Face (mLibrary, mPath.c_str (), 0, &F.face) != 0) {
      throw PlatformError ("FreeType cannot read " + mPath);
    }
    // The cell (ascender to descender) is FontSize rows high.
    FT_Size_RequestRec Request{ FT_SIZE_REQUEST_TYPE_CELL, 0, static_cast<FT_Long>(Size) * 64, 0, 0 };
    FT_Request_Size (F.face, &Request);
    const FT_Size_Metrics &M = F.face->size->metrics;
    const int Ascender  = static_cast<int>((M.ascender + 32) >> 6);
    const int Descender = static_cast<int>((-M.descender + 32) >> 6);
    F.baseline = Size * Ascender / std::max (1, Ascender + Descender);
    return mFaces.emplace (Size, F).first->second;
  }

private:
  FT_Library mLibrary = nullptr;
  std::string mPath;
  std::map<uint16_t, Face> mFaces;
};

Display &DisplayOfFont (const EFI_HII_FONT_PROTOCOL *This)
{
  return Hosted<EFI_HII_FONT_PROTOCOL>::Owner (This);
}

uint32_t Pack (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P)
{
  return (static_cast<uint32_t>(P.Red) << 16) | (static_cast<uint32_t>(P.Green) << 8) | P.Blue;
}

uint32_t Blend (uint32_t Back, uint32_t Front, uint8_t Alpha)
{
  uint32_t Out = 0;
  for (int Shift = 0; Shift <= 16; Shift += 8) {
    const uint32_t B = (Back >> Shift) & 0xFF;
    const uint32_t F = (Front >> Shift) & 0xFF;
    Out |= ((B * (255 - Alpha) + F * Alpha + 127) / 255) << Shift;
  }
  return Out;
}

constexpr uint16_t kSystemFontHeight = 19;   // EFI_GLYPH_HEIGHT
constexpr uint32_t kSystemFontWidth  = 8;    // EFI_GLYPH_WIDTH

std::string FontName (const EFI_FONT_DISPLAY_INFO *StringInfo)
{
  std::string Name;
  if (StringInfo != nullptr) {
    for (const CHAR16 *C = StringInfo->FontInfo.FontName; *C != 0 && Name.size () < 32; C++) {
      Name.push_back (static_cast<char>(*C));
    }
  }
  return Name;
}

// Whether StringInfo names a font package the machine registered; false
// means the system font.
bool RegisteredFont (const Display &D, const EFI_FONT_DISPLAY_INFO *StringInfo)
{
  const std::string Name = FontName (StringInfo);
  return !Name.empty () && std::find (D.fontNames.begin (), D.fontNames.end (), Name) != D.fontNames.end ();
}

std::u16string Text16 (const CHAR16 *String)
{
  std::u16string Out;
  for (const CHAR16 *C = String; C != nullptr && *C != 0; C++) {
    Out.push_back (static_cast<char16_t>(*C));
  }
  return Out;
}

EFI_STATUS EFIAPI StringToImage (CONST EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags, CONST EFI_STRING String,
                                 CONST EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                 EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize, UINTN *ColumnInfoArray)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (String == nullptr || Blt == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Flags & EFI_HII_DIRECT_TO_SCREEN) != 0 && (*Blt == nullptr || (*Blt)->Image.Screen == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Flags & EFI_HII_DIRECT_TO_SCREEN) == 0) {
    return EFI_UNSUPPORTED;  // only drawing straight to the screen is offered
  }
  Display &D = DisplayOfFont (This);
  if ((*Blt)->Image.Screen != &D.gop.protocol) {
    return EFI_UNSUPPORTED;
  }
  TextRun Run;
  Run.text        = Text16 (String);
  Run.system      = !RegisteredFont (D, StringInfo);
  Run.size        = !Run.system && StringInfo->FontInfo.FontSize != 0 ? StringInfo->FontInfo.FontSize : kSystemFontHeight;
  Run.colour      = StringInfo != nullptr ? Pack (StringInfo->ForegroundColor) : 0xFFFFFF;
  Run.background  = StringInfo != nullptr ? Pack (StringInfo->BackgroundColor) : 0;
  Run.transparent = (Flags & EFI_HII_OUT_FLAG_TRANSPARENT) != 0;
  uint32_t LineHeight = 0;
  uint32_t Baseline   = 0;
  const uint32_t Drawn = RenderText (D, Run, static_cast<int64_t>(BltX), static_cast<int64_t>(BltY), (*Blt)->Width, (*Blt)->Height,
                                     &LineHeight, &Baseline);
  int Colour = -1;
  for (int I = 0; I < 16; I++) {
    if (kTextColours[I] == Run.colour) {
      Colour = I;
      break;
    }
  }
  nlohmann::json Text = { { "text", Utf16ToUtf8 (String) }, { "x", BltX }, { "y", BltY }, { "size", Run.size },
                          { "colour", Colour < 0 ? nlohmann::json () : nlohmann::json (Colour) },
                          { "width", Drawn }, { "font", FontName (StringInfo) }, { "tpl", Bt.events.Tpl () },
                          { "at_ns", Bt.clock.Now () } };
  if (Run.system) {
    Text["system_font"] = true;
  }
  Bt.record.List ("texts").push_back (std::move (Text));
  if (RowInfoArray != nullptr) {
    auto *Row = static_cast<EFI_HII_ROW_INFO *>(Bt.pool.Allocate (sizeof (EFI_HII_ROW_INFO), EfiBootServicesData));
    Row->StartIndex     = 0;
    Row->EndIndex       = Run.text.empty () ? 0 : Run.text.size () - 1;
    Row->LineHeight     = LineHeight;
    Row->LineWidth      = Drawn;
    Row->BaselineOffset = Baseline;
    *RowInfoArray = Row;
    if (RowInfoArraySize != nullptr) {
      *RowInfoArraySize = 1;
    }
  }
  if (ColumnInfoArray != nullptr) {
    for (size_t I = 0; I < Run.text.size (); I++) {
      ColumnInfoArray[I] = 0;
    }
  }
  Bt.Advance (1000 + 2ULL * Drawn * LineHeight);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StringIdToImage (CONST EFI_HII_FONT_PROTOCOL *, EFI_HII_OUT_FLAGS, EFI_HII_HANDLE, EFI_STRING_ID, CONST CHAR8 *,
                                   CONST EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **, UINTN, UINTN, EFI_HII_ROW_INFO **, UINTN *,
                                   UINTN *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetGlyph (CONST EFI_HII_FONT_PROTOCOL *This, CONST CHAR16 Char, CONST EFI_FONT_DISPLAY_INFO *StringInfo,
                            EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (Blt == nullptr || *Blt != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const bool System = StringInfo == nullptr;
  if (!System && !RegisteredFont (DisplayOfFont (This), StringInfo)) {
    // HiiGetFontInfo finds no such font: EDK II's HiiGetGlyph turns that into
    // the warning, without an image.
    return EFI_WARN_UNKNOWN_GLYPH;
  }
  const uint16_t Size = !System && StringInfo->FontInfo.FontSize != 0 ? StringInfo->FontInfo.FontSize : kSystemFontHeight;
  uint32_t       Width = 0;
  uint32_t       Height = 0;
  std::vector<uint8_t> Coverage;
  bool Known = GlyphCell (static_cast<char16_t>(Char), Size, Width, Height, &Coverage, System);
  if (!Known) {
    // Unknown: the glyph of U+FFFD (or the font's missing-glyph box).
    GlyphCell (u'\xFFFD', Size, Width, Height, &Coverage, System);
  }
  const uint32_t Fore = StringInfo != nullptr ? Pack (StringInfo->ForegroundColor) : 0xFFFFFF;
  const uint32_t Back = StringInfo != nullptr ? Pack (StringInfo->BackgroundColor) : 0;
  auto *Image  = static_cast<EFI_IMAGE_OUTPUT *>(Bt.pool.Allocate (sizeof (EFI_IMAGE_OUTPUT), EfiBootServicesData));
  auto *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(
    Bt.pool.Allocate (std::max<size_t> (1, static_cast<size_t>(Width) * Height) * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL), EfiBootServicesData));
  for (size_t I = 0; I < static_cast<size_t>(Width) * Height; I++) {
    const uint32_t V = Blend (Back, Fore, Coverage[I]);
    Bitmap[I] = EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ static_cast<UINT8>(V), static_cast<UINT8>(V >> 8), static_cast<UINT8>(V >> 16), 0 };
  }
  Image->Width        = static_cast<UINT16>(Width);
  Image->Height       = static_cast<UINT16>(Height);
  Image->Image.Bitmap = Bitmap;
  *Blt = Image;
  if (Baseline != nullptr) {
    *Baseline = static_cast<UINTN>(Fonts::Get ().At (Size).baseline);
  }
  return Known ? EFI_SUCCESS : EFI_WARN_UNKNOWN_GLYPH;
}

EFI_STATUS EFIAPI GetFontInfo (CONST EFI_HII_FONT_PROTOCOL *, EFI_FONT_HANDLE *, CONST EFI_FONT_DISPLAY_INFO *, EFI_FONT_DISPLAY_INFO **,
                               CONST EFI_STRING)
{
  return EFI_UNSUPPORTED;
}

}  // namespace

bool GlyphCell (char16_t Char, uint16_t Size, uint32_t &Width, uint32_t &Height, std::vector<uint8_t> *Coverage, bool System)
{
  Face &F = Fonts::Get ().At (Size);
  const FT_UInt Index = FT_Get_Char_Index (F.face, Char);
  Height = Size;
  if (FT_Load_Glyph (F.face, Index, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) {
    Width = 0;
    return false;
  }
  const FT_GlyphSlot Slot = F.face->glyph;
  // The system font's narrow glyphs all have one width; the outline is cut
  // to it.
  Width = System ? kSystemFontWidth : static_cast<uint32_t>((Slot->advance.x + 32) >> 6);
  if (Coverage != nullptr) {
    Coverage->assign (static_cast<size_t>(Width) * Height, 0);
    const FT_Bitmap &Map = Slot->bitmap;
    for (unsigned Row = 0; Row < Map.rows; Row++) {
      const int Y = F.baseline - Slot->bitmap_top + static_cast<int>(Row);
      if (Y < 0 || Y >= static_cast<int>(Height)) {
        continue;
      }
      for (unsigned Col = 0; Col < Map.width; Col++) {
        const int X = Slot->bitmap_left + static_cast<int>(Col);
        if (X < 0 || X >= static_cast<int>(Width)) {
          continue;
        }
        const uint8_t A = Map.buffer[Row * Map.pitch + Col];
        uint8_t &Out = (*Coverage)[static_cast<size_t>(Y) * Width + X];
        Out = std::max (Out, A);
      }
    }
  }
  return Index != 0 || Char == 0;
}

uint32_t RenderText (Display &D, const TextRun &Run, int64_t X, int64_t Y, uint32_t ClipWidth, uint32_t ClipHeight,
                     uint32_t *LineHeight, uint32_t *Baseline)
{
  const int64_t Right  = std::min<int64_t> (ClipWidth, D.Width ());
  const int64_t Bottom = std::min<int64_t> (ClipHeight, D.Height ());
  struct Cell {
    uint32_t             width;
    std::vector<uint8_t> coverage;
  };
  std::vector<Cell> Cells;
  // The cells are filled from the string's highest to its lowest inked row:
  // lines set closer than their font size then cover only what they draw.
  uint32_t Top = Run.size;
  uint32_t End = 0;
  for (char16_t Char : Run.text) {
    Cell     C;
    uint32_t H = 0;
    GlyphCell (Char, Run.size, C.width, H, &C.coverage, Run.system);
    for (uint32_t Row = 0; Row < H; Row++) {
      for (uint32_t Col = 0; Col < C.width; Col++) {
        if (C.coverage[static_cast<size_t>(Row) * C.width + Col] != 0) {
          Top = std::min (Top, Row);
          End = std::max (End, Row + 1);
        }
      }
    }
    Cells.push_back (std::move (C));
  }
  int64_t Pen = X;
  for (const Cell &C : Cells) {
    for (uint32_t Row = Top; Row < End; Row++) {
      const int64_t Py = Y + Row;
      if (Py < 0 || Py >= Bottom) {
        continue;
      }
      for (uint32_t Col = 0; Col < C.width; Col++) {
        const int64_t Px = Pen + Col;
        if (Px < 0 || Px >= Right) {
          continue;
        }
        uint32_t &Target = D.framebuffer[static_cast<size_t>(Py) * D.Width () + static_cast<size_t>(Px)];
        const uint8_t A = C.coverage[static_cast<size_t>(Row) * C.width + Col];
        Target = Blend (Run.transparent ? Target : Run.background, Run.colour, A);
      }
    }
    Pen += C.width;
  }
  if (LineHeight != nullptr) {
    *LineHeight = Run.size;
  }
  if (Baseline != nullptr) {
    *Baseline = static_cast<uint32_t>(Fonts::Get ().At (Run.size).baseline);
  }
  return static_cast<uint32_t>(Pen - X);
}

void InstallHiiFont (Boot &Bt, Display &D)
{
  D.font.protocol = EFI_HII_FONT_PROTOCOL{ StringToImage, StringIdToImage, GetGlyph, GetFontInfo };
  (void)Fonts::Get ().At (32);  // fails the boot early when there is no font
  EFI_HANDLE Handle = nullptr;
  Bt.protocols.Install (&Handle, gEfiHiiFontProtocolGuid, &D.font.protocol);
}

}  // namespace vk::platform
