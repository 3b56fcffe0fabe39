// EFI_HII_FONT_PROTOCOL of the platform: the font names the machine
// registers (DisplaySpec::fontNames, "ttf" by default) are font packages of
// DejaVu Sans in 1-bit cells, made by the same code as the OVMF test
// platform's packages (HiiGlyphs.h), FontSize being the height of the
// character cell (ascender to descender). Each registered name is a font
// package of every size the package tool makes (6 to 200 rows) in one style
// (DisplaySpec::fontStyle); the style changes nothing of the drawing.
// StringToImage lays out and draws as EDK II's HII database does
// (HiiStringToImage.cpp).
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
#include <cstring>
#include <optional>

#include "HiiFont.h"
#include "core/Boot.h"

namespace vk::platform {

namespace {

// The text colours of UEFI, to name the colour a text was drawn in.
constexpr uint32_t kTextColours[16] = { 0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
                                        0x303030, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF };

Display &DisplayOfFont (const EFI_HII_FONT_PROTOCOL *This)
{
  return Hosted<EFI_HII_FONT_PROTOCOL>::Owner (This);
}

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

// The font the database holds for one registered name: a package of every
// size the package tool makes.
struct FontPackage {
  std::u16string  name;
  uint32_t        style;
  bool HasSize (uint16_t Size) const { return TtfHasSize (Size); }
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
  // The font found is a package of one size: a size it lacks was matched by
  // a resize or any size, and the record found names the package's own.
  const uint16_t        Size    = NearestTtfSize (Out.FontInfo.FontSize);
  const HiiFontPackage &Package = TtfPackage (Size);
  // Every character of String must be in the font found.
  for (const CHAR16 *C = String; C != nullptr && *C != 0; C++) {
    if (!PackageHasGlyph (Package, *C)) {
      return Finish (EFI_NOT_FOUND, nullptr);
    }
  }
  if (Found != nullptr) {
    Found->package                 = Match;
    Found->info                    = Out;
    Found->info.FontInfo.FontStyle = Fonts[*Match].style;
    Found->info.FontInfo.FontSize  = Size;
  }
  return Finish (EFI_SUCCESS, HandleAt (D, *Match + 1));
}

EFI_STATUS EFIAPI StringIdToImage (CONST EFI_HII_FONT_PROTOCOL *, EFI_HII_OUT_FLAGS, EFI_HII_HANDLE, EFI_STRING_ID, CONST CHAR8 *,
                                   CONST EFI_FONT_DISPLAY_INFO *, EFI_IMAGE_OUTPUT **, UINTN, UINTN, EFI_HII_ROW_INFO **, UINTN *,
                                   UINTN *)
{
  return EFI_UNSUPPORTED;
}

constexpr CHAR16 kReplacementGlyph = 0xFFFD;

// EDK II's HiiGetGlyph: the glyph of Char in the font StringInfo names, as
// an image of its cell drawn in the record's colours; one the font lacks is
// answered with the glyph of U+FFFD and the warning, or the warning alone
// when that glyph is missing too. *Baseline is the cell's OffsetY, as there.
EFI_STATUS GlyphOf (Boot &Bt, Display &D, CHAR16 Char, const EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline)
{
  const CHAR16 One[2] = { Char, 0 };
  FontChoice   Font;
  HiiGlyph     Glyph;
  EFI_STATUS   Status = ChooseFont (D, StringInfo, One, Font);
  if (!EFI_ERROR (Status)) {
    Status = GetGlyphBuffer (Font.package, Char, Glyph);
  }
  if (Status == EFI_NOT_FOUND) {
    if (Char == kReplacementGlyph) {
      return EFI_WARN_UNKNOWN_GLYPH;
    }
    Status = GlyphOf (Bt, D, kReplacementGlyph, StringInfo, Blt, Baseline);
    return EFI_ERROR (Status) ? Status : EFI_WARN_UNKNOWN_GLYPH;
  }
  if (EFI_ERROR (Status)) {
    return Status;
  }
  const EFI_HII_GLYPH_INFO &Cell  = Glyph.cell;
  auto                     *Image = static_cast<EFI_IMAGE_OUTPUT *>(Bt.pool.Allocate (sizeof (EFI_IMAGE_OUTPUT), EfiBootServicesData));
  std::memset (Image, 0, sizeof (*Image));
  Image->Width  = Cell.Width;
  Image->Height = Cell.Height;
  const size_t Count = size_t{ Image->Width } * Image->Height;
  if (Count > 0) {
    auto *Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Bt.pool.Allocate (Count * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL), EfiBootServicesData));
    std::memset (Bitmap, 0, Count * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
    Image->Image.Bitmap = Bitmap;
    // The cell's baseline at its bottom less OffsetY, the origin there.
    const uint16_t BaseLine = static_cast<uint16_t>(Cell.Height + Cell.OffsetY);
    int64_t        Origin   = static_cast<int64_t>(Cell.Height + Cell.OffsetY) * Image->Width - Cell.OffsetX;
    GlyphToImage (Glyph, Font.foreground, Font.background, Image->Width, BaseLine, static_cast<uint64_t>(Cell.Width + Cell.OffsetX),
                  static_cast<uint64_t>(BaseLine - Cell.OffsetY), false, GlyphCanvas{ Bitmap, Count }, Origin);
  }
  *Blt = Image;
  if (Baseline != nullptr) {
    *Baseline = static_cast<UINTN>(static_cast<INTN>(Cell.OffsetY));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetGlyph (CONST EFI_HII_FONT_PROTOCOL *This, CONST CHAR16 Char, CONST EFI_FONT_DISPLAY_INFO *StringInfo,
                            EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (This == nullptr || Blt == nullptr || *Blt != nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return GlyphOf (Bt, DisplayOfFont (This), Char, StringInfo, Blt, Baseline);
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

EFI_STATUS ChooseFont (Display &D, const EFI_FONT_DISPLAY_INFO *StringInfo, const CHAR16 *String, FontChoice &Choice)
{
  if (IsSystemFontInfo (StringInfo)) {
    Choice = { nullptr, kSystemForeground, kSystemBackground };
    return EFI_SUCCESS;
  }
  FontFound        Found;
  EFI_FONT_HANDLE  Handle = nullptr;
  const EFI_STATUS Status = LookUpFont (D, &Handle, StringInfo, String, &Found);
  if (Status == EFI_SUCCESS) {
    Choice = { &TtfPackage (Found.info.FontInfo.FontSize), Found.info.ForegroundColor, Found.info.BackgroundColor };
  }
  return Status;
}

int TextColourIndex (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour)
{
  const uint32_t Packed = (static_cast<uint32_t>(Colour.Red) << 16) | (static_cast<uint32_t>(Colour.Green) << 8) | Colour.Blue;
  for (int I = 0; I < 16; I++) {
    if (kTextColours[I] == Packed) {
      return I;
    }
  }
  return -1;
}

std::string AskedFontName (const EFI_FONT_DISPLAY_INFO *StringInfo)
{
  return FontName (StringInfo);
}

void InstallHiiFont (Boot &Bt, Display &D)
{
  D.font.protocol = EFI_HII_FONT_PROTOCOL{ HiiStringToImage, StringIdToImage, GetGlyph, GetFontInfo };
  CheckFontFile ();
  EFI_HANDLE Handle = nullptr;
  Bt.protocols.Install (&Handle, gEfiHiiFontProtocolGuid, &D.font.protocol);
}

}  // namespace vk::platform
