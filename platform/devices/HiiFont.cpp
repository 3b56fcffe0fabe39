// EFI_HII_FONT_PROTOCOL of the platform: the font names the machine
// registers (DisplaySpec::fontNames, "ttf" by default) render DejaVu Sans with
// FreeType at any size, FontSize being the height of the character cell
// (ascender to descender). Each registered name is a font package of every
// size in one style (DisplaySpec::fontStyle); the style changes nothing of the
// drawing. Without the transparency flag the cells are filled with the
// background colour, over the rows the string inks.
//
// Which font a font record names is decided as EDK II 2022.11's HII database
// decides it (HiiDatabaseDxe/Font.c): IsSystemFontInfo first, then
// HiiGetFontInfo's mask checks and IsFontInfoExisted's match for each mask,
// case by case. FontInfoMask 0 matches no font there, so an exact request
// finds nothing; EFI_FONT_INFO_ANY_STYLE finds a font of that name and size.
// A font the database does not have is handled as EDK II's is: StringToImage
// draws with the system font (EFI_GLYPH_WIDTH 8 by EFI_GLYPH_HEIGHT 19
// cells, in the colours asked for), GetGlyph answers EFI_WARN_UNKNOWN_GLYPH
// and gives no image (HiiGetGlyph finds no font, then no replacement glyph
// U+FFFD either, and reports the warning with *Blt left as it was). No font
// information at all, or a record that names the system font, means the
// system font in its own colours (light grey on black).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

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

// The system font as EDK II's GetSystemFont describes it.
constexpr char16_t                       kSystemFontName[] = u"sysdefault";
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL  kSystemForeground = { 0x98, 0x98, 0x98, 0 };  // EFI_LIGHTGRAY
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL  kSystemBackground = { 0x00, 0x00, 0x00, 0 };  // EFI_BLACK
// SYS_FONT_INFO_MASK of the HII database: the bits IsFontInfoExisted leaves
// to its callers.
constexpr EFI_FONT_INFO_MASK             kSysFontInfoMask  = 0x37;
// A font name longer than this is not a name but a record without a
// terminator.
constexpr size_t                         kMaxFontNameChars = 1024;

std::u16string Name16 (const CHAR16 *Name)
{
  std::u16string Out;
  for (const CHAR16 *C = Name; *C != 0; C++) {
    if (Out.size () == kMaxFontNameChars) {
      throw PlatformError ("HII font: a font name without its terminator within " + std::to_string (kMaxFontNameChars) + " characters");
    }
    Out.push_back (static_cast<char16_t>(*C));
  }
  return Out;
}

bool SamePixel (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &A, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &B)
{
  return std::memcmp (&A, &B, sizeof (A)) == 0;
}

// EDK II's IsSystemFontInfo: no record, or one that asks for the system
// font in its size, style and colours (each unless the mask waives it).
bool IsSystemFontInfo (const EFI_FONT_DISPLAY_INFO *Info)
{
  if (Info == nullptr) {
    return true;
  }
  const EFI_FONT_INFO_MASK Mask = Info->FontInfoMask;
  if ((Mask & (EFI_FONT_INFO_SYS_FONT | EFI_FONT_INFO_ANY_FONT)) == 0 && Name16 (Info->FontInfo.FontName) != kSystemFontName) {
    return false;
  }
  if ((Mask & (EFI_FONT_INFO_SYS_SIZE | EFI_FONT_INFO_ANY_SIZE)) == 0 && Info->FontInfo.FontSize != EFI_GLYPH_HEIGHT) {
    return false;
  }
  if ((Mask & (EFI_FONT_INFO_SYS_STYLE | EFI_FONT_INFO_ANY_STYLE)) == 0 && Info->FontInfo.FontStyle != 0) {
    return false;
  }
  if ((Mask & EFI_FONT_INFO_SYS_FORE_COLOR) == 0 && !SamePixel (Info->ForegroundColor, kSystemForeground)) {
    return false;
  }
  if ((Mask & EFI_FONT_INFO_SYS_BACK_COLOR) == 0 && !SamePixel (Info->BackgroundColor, kSystemBackground)) {
    return false;
  }
  return true;
}

// Whether the face has a glyph of its own for Char (FindGlyphBlock).
bool HasGlyph (char16_t Char)
{
  Face &F = Fonts::Get ().At (EFI_GLYPH_HEIGHT);
  return FT_Get_Char_Index (F.face, Char) != 0;
}

// The font the database holds for one registered name: a package of every
// size, so a size asked for is always one it has.
struct FontPackage {
  std::u16string  name;
  uint32_t        style;
  bool HasSize (uint16_t) const { return true; }
};

// EDK II's IsFontInfoExisted with a mask, from the font at From on: the
// first exact match, else the last font that matched after a restyle or
// resize (a resize and a restyle together come last). Mask combinations
// without a case of their own, FontInfoMask 0 among them, match nothing.
std::optional<size_t> FontInfoExisted (const std::vector<FontPackage> &Fonts, const std::u16string &Name, uint16_t Size, uint32_t Style,
                                       EFI_FONT_INFO_MASK FontInfoMask, size_t From)
{
  const EFI_FONT_INFO_MASK Mask = FontInfoMask & ~kSysFontInfoMask;
  std::optional<size_t>    Vague1;
  std::optional<size_t>    Vague2;
  for (size_t I = From; I < Fonts.size (); I++) {
    const FontPackage &F        = Fonts[I];
    const bool        SameName  = F.name == Name;
    const bool        SameSize  = F.HasSize (Size);
    const bool        SameStyle = F.style == Style;
    // RESTYLE: the package's style may carry more style bits than asked for.
    const bool        Restyled  = (F.style & Style) == Style;
    bool              Matched   = false;
    switch (Mask) {
      case EFI_FONT_INFO_ANY_FONT:
        Matched = SameStyle && SameSize;
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_ANY_STYLE:
        Matched = SameSize;
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_ANY_SIZE:
        Matched = SameStyle;
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_ANY_SIZE | EFI_FONT_INFO_ANY_STYLE:
        Matched = true;
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_RESTYLE:
        if (SameSize) {
          if (SameStyle) {
            Matched = true;
          } else if (Restyled) {
            Vague1 = I;
          }
        }
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_RESIZE:
        if (SameStyle) {
          if (SameSize) {
            Matched = true;
          } else {
            Vague1 = I;
          }
        }
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_RESTYLE | EFI_FONT_INFO_RESIZE:
        if (SameStyle) {
          if (SameSize) {
            Matched = true;
          } else {
            Vague1 = I;
          }
        } else if (Restyled) {
          if (SameSize) {
            Vague1 = I;
          } else {
            Vague2 = I;
          }
        }
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_ANY_STYLE | EFI_FONT_INFO_RESIZE:
        if (SameSize) {
          Matched = true;
        } else {
          Vague1 = I;
        }
        break;
      case EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_ANY_SIZE | EFI_FONT_INFO_RESTYLE:
        if (SameStyle) {
          Matched = true;
        } else if (Restyled) {
          Vague1 = I;
        }
        break;
      case EFI_FONT_INFO_ANY_STYLE:
        Matched = SameName && SameSize;
        break;
      case EFI_FONT_INFO_ANY_STYLE | EFI_FONT_INFO_ANY_SIZE:
        Matched = SameName;
        break;
      case EFI_FONT_INFO_ANY_STYLE | EFI_FONT_INFO_RESIZE:
        if (SameName) {
          if (SameSize) {
            Matched = true;
          } else {
            Vague1 = I;
          }
        }
        break;
      case EFI_FONT_INFO_ANY_SIZE:
        Matched = SameName && SameStyle;
        break;
      case EFI_FONT_INFO_ANY_SIZE | EFI_FONT_INFO_RESTYLE:
        if (SameName) {
          if (SameStyle) {
            Matched = true;
          } else if (Restyled) {
            Vague1 = I;
          }
        }
        break;
      case EFI_FONT_INFO_RESTYLE:
        if (SameName && SameSize) {
          if (SameStyle) {
            Matched = true;
          } else if (Restyled) {
            Vague1 = I;
          }
        }
        break;
      case EFI_FONT_INFO_RESIZE:
        if (SameName && SameStyle) {
          if (SameSize) {
            Matched = true;
          } else {
            Vague1 = I;
          }
        }
        break;
      case EFI_FONT_INFO_RESIZE | EFI_FONT_INFO_RESTYLE:
        if (SameName) {
          if (SameStyle) {
            if (SameSize) {
              Matched = true;
            } else {
              Vague1 = I;
            }
          } else if (Restyled) {
            if (SameSize) {
              Vague1 = I;
            } else {
              Vague2 = I;
            }
          }
        }
        break;
      default:
        break;
    }
    if (Matched) {
      return I;
    }
  }
  return Vague1 ? Vague1 : Vague2;
}

std::vector<FontPackage> PackagesOf (const Display &D)
{
  std::vector<FontPackage> Fonts;
  for (const std::string &Name : D.fontNames) {
    Fonts.push_back ({ std::u16string (Name.begin (), Name.end ()), D.fontStyle });
  }
  return Fonts;
}

// What HiiGetFontInfo makes of a record: the font found (none: the system
// font) and the size and colours the text is then drawn in.
struct FontFound {
  std::optional<size_t>          package;
  EFI_FONT_DISPLAY_INFO          info{};   // StringInfoIn with the system's values where the mask asks for them
};

// Handles of GetFontInfo: the package the next search starts at, or the
// end of the list (EDK II's list head) once the last package was returned.
EFI_FONT_HANDLE HandleAt (Display &D, size_t Index)
{
  return Index < D.fontNames.size () ? static_cast<EFI_FONT_HANDLE>(&D.fontNames[Index]) : static_cast<EFI_FONT_HANDLE>(&D.fontNames);
}

size_t IndexOfHandle (Display &D, EFI_FONT_HANDLE Handle)
{
  if (Handle == nullptr) {
    return 0;
  }
  for (size_t I = 0; I <= D.fontNames.size (); I++) {
    if (HandleAt (D, I) == Handle) {
      return I;
    }
  }
  throw PlatformError ("HII font: GetFontInfo with a font handle it never returned");
}

// EDK II's HiiGetFontInfo. *FontHandle moves on as there; Found, when given,
// receives what was matched.
EFI_STATUS LookUpFont (Display &D, EFI_FONT_HANDLE *FontHandle, const EFI_FONT_DISPLAY_INFO *In, const CHAR16 *String, FontFound *Found)
{
  EFI_FONT_HANDLE Local = FontHandle != nullptr ? *FontHandle : nullptr;
  auto Finish = [&](EFI_STATUS Status, EFI_FONT_HANDLE Next) {
    if (FontHandle != nullptr) {
      *FontHandle = Next;
    }
    return Status;
  };
  if (Local == HandleAt (D, D.fontNames.size ())) {
    return Finish (EFI_NOT_FOUND, nullptr);
  }
  if (IsSystemFontInfo (In)) {
    // The system font comes first; a search already under way has passed it.
    if (Local != nullptr) {
      return Finish (EFI_NOT_FOUND, nullptr);
    }
    if (Found != nullptr) {
      Found->package                = std::nullopt;
      Found->info.ForegroundColor   = kSystemForeground;
      Found->info.BackgroundColor   = kSystemBackground;
      Found->info.FontInfoMask      = EFI_FONT_INFO_SYS_FONT | EFI_FONT_INFO_SYS_SIZE | EFI_FONT_INFO_SYS_STYLE;
      Found->info.FontInfo.FontSize = EFI_GLYPH_HEIGHT;
    }
    return Finish (EFI_SUCCESS, HandleAt (D, 0));
  }
  const size_t             From = IndexOfHandle (D, Local);
  const EFI_FONT_INFO_MASK M    = In->FontInfoMask;
  auto Both = [M](EFI_FONT_INFO_MASK A, EFI_FONT_INFO_MASK B) { return (M & (A | B)) == (A | B); };
  if (Both (EFI_FONT_INFO_SYS_FONT, EFI_FONT_INFO_ANY_FONT) || Both (EFI_FONT_INFO_SYS_SIZE, EFI_FONT_INFO_ANY_SIZE)
      || Both (EFI_FONT_INFO_SYS_STYLE, EFI_FONT_INFO_ANY_STYLE) || Both (EFI_FONT_INFO_RESIZE, EFI_FONT_INFO_ANY_SIZE)
      || Both (EFI_FONT_INFO_RESTYLE, EFI_FONT_INFO_ANY_STYLE))
  {
    // EDK II returns here without moving the handle on.
    return EFI_INVALID_PARAMETER;
  }
  EFI_FONT_DISPLAY_INFO Out = *In;
  const std::u16string  Name = (M & EFI_FONT_INFO_SYS_FONT) != 0 ? std::u16string (kSystemFontName) : Name16 (In->FontInfo.FontName);
  if ((M & EFI_FONT_INFO_SYS_SIZE) != 0) {
    Out.FontInfo.FontSize = EFI_GLYPH_HEIGHT;
  }
  if ((M & EFI_FONT_INFO_SYS_STYLE) != 0) {
    Out.FontInfo.FontStyle = 0;
  }
  if ((M & EFI_FONT_INFO_SYS_FORE_COLOR) != 0) {
    Out.ForegroundColor = kSystemForeground;
  }
  if ((M & EFI_FONT_INFO_SYS_BACK_COLOR) != 0) {
    Out.BackgroundColor = kSystemBackground;
  }
  const std::vector<FontPackage> Fonts = PackagesOf (D);
  const std::optional<size_t>    Match = FontInfoExisted (Fonts, Name, Out.FontInfo.FontSize, Out.FontInfo.FontStyle, M, From);
  if (!Match) {
    return Finish (EFI_NOT_FOUND, Local);
  }
  // Every character of String must be in the font found.
  for (const CHAR16 *C = String; C != nullptr && *C != 0; C++) {
    if (!HasGlyph (static_cast<char16_t>(*C))) {
      return Finish (EFI_NOT_FOUND, nullptr);
    }
  }
  if (Found != nullptr) {
    Found->package            = Match;
    Found->info               = Out;
    Found->info.FontInfo.FontStyle = Fonts[*Match].style;
  }
  return Finish (EFI_SUCCESS, HandleAt (D, *Match + 1));
}

constexpr char16_t kReplacementGlyph = u'\xFFFD';

// How text in a font record is drawn: the font, the cell height and the
// colours, as HiiStringToImage and HiiGetGlyph settle them before drawing.
struct TextLook {
  bool                           system;
  uint16_t                       size;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL  foreground;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL  background;
};

// EFI_NOT_FOUND: the record names no font the database has.
EFI_STATUS LookOf (Display &D, const EFI_FONT_DISPLAY_INFO *StringInfo, const CHAR16 *String, TextLook &Look)
{
  if (IsSystemFontInfo (StringInfo)) {
    Look = { true, kSystemFontHeight, kSystemForeground, kSystemBackground };
    return EFI_SUCCESS;
  }
  FontFound        Found;
  EFI_FONT_HANDLE  Handle = nullptr;
  const EFI_STATUS Status = LookUpFont (D, &Handle, StringInfo, String, &Found);
  if (Status == EFI_SUCCESS) {
    const uint16_t Size = Found.info.FontInfo.FontSize;
    Look = { !Found.package.has_value (), Size != 0 && Found.package ? Size : kSystemFontHeight, Found.info.ForegroundColor,
             Found.info.BackgroundColor };
  }
  return Status;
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
  TextLook         Look;
  const EFI_STATUS Status = LookOf (D, StringInfo, nullptr, Look);
  if (Status == EFI_NOT_FOUND) {
    // No such font: the system font, still in the colours asked for.
    Look = { true, kSystemFontHeight, StringInfo->ForegroundColor, StringInfo->BackgroundColor };
  } else if (Status != EFI_SUCCESS) {
    return Status;
  }
  TextRun Run;
  Run.text        = Text16 (String);
  Run.system      = Look.system;
  Run.size        = Look.size;
  Run.colour      = Pack (Look.foreground);
  Run.background  = Pack (Look.background);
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

// EDK II's HiiGetGlyph: the glyph of Char in the font StringInfo names;
// one the font lacks is answered with the glyph of U+FFFD and the warning,
// or the warning alone when that glyph is missing too.
EFI_STATUS GlyphOf (Boot &Bt, Display &D, char16_t Char, const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline)
{
  TextLook       Look;
  const CHAR16   One[2] = { static_cast<CHAR16>(Char), 0 };
  EFI_STATUS     Status = LookOf (D, StringInfo, One, Look);
  uint32_t       Width  = 0;
  uint32_t       Height = 0;
  std::vector<uint8_t> Coverage;
  if (Status == EFI_SUCCESS && !GlyphCell (Char, Look.size, Width, Height, &Coverage, Look.system)) {
    Status = EFI_NOT_FOUND;
  }
  if (Status == EFI_NOT_FOUND) {
    if (Char == kReplacementGlyph) {
      return EFI_WARN_UNKNOWN_GLYPH;
    }
    Status = GlyphOf (Bt, D, kReplacementGlyph, StringInfo, Blt, Baseline);
    return EFI_ERROR (Status) ? Status : EFI_WARN_UNKNOWN_GLYPH;
  }
  if (Status != EFI_SUCCESS) {
    return Status;
  }
  const uint32_t Fore   = Pack (Look.foreground);
  const uint32_t Back   = Pack (Look.background);
  auto          *Image  = static_cast<EFI_IMAGE_OUTPUT *>(Bt.pool.Allocate (sizeof (EFI_IMAGE_OUTPUT), EfiBootServicesData));
  auto          *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(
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
    *Baseline = static_cast<UINTN>(Fonts::Get ().At (Look.size).baseline);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetGlyph (CONST EFI_HII_FONT_PROTOCOL *This, CONST CHAR16 Char, CONST EFI_FONT_DISPLAY_INFO *StringInfo,
                            EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (Blt == nullptr || *Blt != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return GlyphOf (Bt, DisplayOfFont (This), static_cast<char16_t>(Char), StringInfo, Blt, Baseline);
}

EFI_STATUS EFIAPI GetFontInfo (CONST EFI_HII_FONT_PROTOCOL *This, EFI_FONT_HANDLE *FontHandle, CONST EFI_FONT_DISPLAY_INFO *StringInfoIn,
                               EFI_FONT_DISPLAY_INFO **StringInfoOut, CONST EFI_STRING String)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (This == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Display         &D = DisplayOfFont (This);
  FontFound       Found;
  const EFI_STATUS Status = LookUpFont (D, FontHandle, StringInfoIn, String, &Found);
  if (Status != EFI_SUCCESS || StringInfoOut == nullptr) {
    return Status;
  }
  // The record with the font's own information (its name) at the end, in
  // pool the caller frees.
  const std::u16string Name  = Found.package ? PackagesOf (D)[*Found.package].name : std::u16string (kSystemFontName);
  const size_t         Bytes = sizeof (EFI_FONT_DISPLAY_INFO) + Name.size () * sizeof (CHAR16);
  auto *Out = static_cast<EFI_FONT_DISPLAY_INFO *>(Bt.pool.Allocate (Bytes, EfiBootServicesData));
  std::memset (Out, 0, Bytes);
  *Out = Found.info;
  std::memcpy (Out->FontInfo.FontName, Name.data (), Name.size () * sizeof (CHAR16));
  *StringInfoOut = Out;
  return EFI_SUCCESS;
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
