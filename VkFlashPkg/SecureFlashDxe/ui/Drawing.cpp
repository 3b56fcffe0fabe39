/** @file
  The drawing state and the primitives every screen shares: finding the
  protocols, loading and showing pictures, drawing and measuring text.
**/
#include "Ui.h"
#include <Cxx/GlyphOwner.h>
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Library/DxeServicesLib.h>
#include <Library/UefiLib.h>
}

EFI_GRAPHICS_OUTPUT_PROTOCOL  *mGop            = nullptr;
PICTURE_DECODER_PROTOCOL      *mPictureDecoder = nullptr;
EFI_HII_FONT_PROTOCOL         *mHiiFont        = nullptr;
UI_FONT_DISPLAY_INFO          mFontDisplayInfo = {};
UPDATE_SCREEN                 mUpdateScreen    = {};

static_assert (sizeof (EFI_FONT_DISPLAY_INFO) == 20, "font record layout");
static_assert (OFFSET_OF (UI_FONT_DISPLAY_INFO, NameRoom) == OFFSET_OF (EFI_FONT_DISPLAY_INFO, FontInfo.FontName) + sizeof (CHAR16),
               "the room for the font name follows FontName");

namespace {

// The UEFI text colours as pixels (Blue, Green, Red, Reserved).
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL  kColours[16] = {
  { 0x00, 0x00, 0x00, 0 }, { 0x98, 0x00, 0x00, 0 }, { 0x00, 0x98, 0x00, 0 }, { 0x98, 0x98, 0x00, 0 },
  { 0x00, 0x00, 0x98, 0 }, { 0x98, 0x00, 0x98, 0 }, { 0x00, 0x98, 0x98, 0 }, { 0x98, 0x98, 0x98, 0 },
  { 0x30, 0x30, 0x30, 0 }, { 0xFF, 0x00, 0x00, 0 }, { 0x00, 0xFF, 0x00, 0 }, { 0xFF, 0xFF, 0x00, 0 },
  { 0x00, 0x00, 0xFF, 0 }, { 0xFF, 0x00, 0xFF, 0 }, { 0x00, 0xFF, 0xFF, 0 }, { 0xFF, 0xFF, 0xFF, 0 },
};
static_assert (kColours[12].Red == 0xFF && kColours[12].Green == 0 && kColours[15].Blue == 0xFF, "colour table order");

constexpr UINT32  kFontStyle       = 0x10000000;
constexpr UINT16  kDefaultFontSize = 32;

const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *ModeInfo ()
{
  if (mGop == nullptr || mGop->Mode == nullptr) {
    return nullptr;
  }
  return mGop->Mode->Info;
}

}  // namespace

namespace vk::ui {

UINTN ScreenWidth ()
{
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = ModeInfo ();
  return Info != nullptr ? Info->HorizontalResolution : 0;
}

UINTN ScreenHeight ()
{
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = ModeInfo ();
  return Info != nullptr ? Info->VerticalResolution : 0;
}

VOID BltClipped (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels, INT64 X, INT64 Y, UINTN Width, UINTN Height, UINTN SourceStride)
{
  if (mGop == nullptr || Pixels == nullptr || Width == 0 || Height == 0 || Width > SourceStride) {
    return;
  }
  const INT64 Screen[2] = { static_cast<INT64>(ScreenWidth ()), static_cast<INT64>(ScreenHeight ()) };
  INT64       Position[2] = { X, Y };
  INT64       Size[2]     = { static_cast<INT64>(Width), static_cast<INT64>(Height) };
  INT64       Source[2]   = { 0, 0 };
  bool        Clipped     = false;
  for (UINTN Axis = 0; Axis < 2; Axis++) {
    if (Position[Axis] < 0) {
      // Only the part right of (or below) the screen's edge is drawn.
      const INT64 Cut = -Position[Axis];
      if (Cut >= Size[Axis]) {
        return;
      }
      Source[Axis]   = Cut;
      Size[Axis]    -= Cut;
      Position[Axis] = 0;
      Clipped        = true;
    }
    if (Position[Axis] >= Screen[Axis]) {
      return;
    }
    if (Size[Axis] > Screen[Axis] - Position[Axis]) {
      Size[Axis] = Screen[Axis] - Position[Axis];
      Clipped    = true;
    }
  }
  // Unclipped transfers go out exactly as drawn (Delta 0: rows are Width
  // long); clipped ones name the rows' real length.
  const UINTN Delta = Clipped || SourceStride != Width ? SourceStride * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL) : 0;
  (void)mGop->Blt (mGop, Pixels, EfiBltBufferToVideo, static_cast<UINTN>(Source[0]), static_cast<UINTN>(Source[1]),
                   static_cast<UINTN>(Position[0]), static_cast<UINTN>(Position[1]), static_cast<UINTN>(Size[0]),
                   static_cast<UINTN>(Size[1]), Delta);
}

VOID DrawCentred (UINTN Y, UINT16 FontSize, UINTN ColourIndex, const CHAR16 *String)
{
  mFontDisplayInfo.Info.FontInfo.FontSize = FontSize;
  const UINTN Half   = AtX (500);
  const UINTN Offset = TextWidth (String) / 2;
  (void)DrawText (Offset < Half ? Half - Offset : 0, Y, FontSize, ColourIndex, String);
}

}  // namespace vk::ui

/**
  Finds the graphics output of the console-out handle, the picture decoder
  and the HII font, each only while it is still unknown.
**/
extern "C" EFI_STATUS
EFIAPI
EnsureDrawingProtocols (
  VOID
  )
{
  EFI_STATUS Status;
  if (mGop == nullptr) {
    Status = vk::HandleProtocol (gST->ConsoleOutHandle, mGop);
    if (EFI_ERROR (Status)) {
      mGop = nullptr;
      return Status;
    }
  }
  if (mPictureDecoder == nullptr) {
    Status = vk::Locate (mPictureDecoder);
    if (EFI_ERROR (Status)) {
      mPictureDecoder = nullptr;
      return Status;
    }
  }
  if (mHiiFont == nullptr) {
    Status = vk::Locate (mHiiFont);
    if (EFI_ERROR (Status)) {
      mHiiFont = nullptr;
      return Status;
    }
  }
  return EFI_SUCCESS;
}

/**
  Reads the raw section of FileGuid from the firmware volumes and decodes it;
  the caller owns *Pixels. Nothing is cached.
**/
extern "C" EFI_STATUS
EFIAPI
LoadPicture (
  IN  CONST EFI_GUID                 *FileGuid,
  OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  **Pixels,
  OUT UINTN                          *Width,
  OUT UINTN                          *Height
  )
{
  if (FileGuid == nullptr || Pixels == nullptr || Width == nullptr || Height == nullptr || mPictureDecoder == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Pixels = nullptr;
  vk::PoolPtr<VOID> Section;
  UINTN             SectionSize = 0;
  EFI_STATUS        Status      = GetSectionFromAnyFv (FileGuid, EFI_SECTION_RAW, 0, Section.OutVoid (), &SectionSize);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  vk::PoolPtr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Decoded;
  UINTN                                      BltSize = 0;
  UINTN                                      W       = 0;
  UINTN                                      H       = 0;
  Status = mPictureDecoder->Decode (mPictureDecoder, Section.Get (), SectionSize, Decoded.OutPointer (), &BltSize, &H, &W);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Every later transfer reads Width x Height pixels: the buffer must hold them.
  if (!Decoded || W == 0 || H == 0 || W > MAX_UINTN / sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL) / H
      || BltSize < W * H * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL))
  {
    return EFI_VOLUME_CORRUPTED;
  }
  *Pixels = Decoded.Release ();
  *Width  = W;
  *Height = H;
  return EFI_SUCCESS;
}

/**
  Copies the whole decoded picture to the screen at (X, Y); what would lie
  outside the screen is left out.
**/
extern "C" VOID
EFIAPI
BltPicture (
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Pixels,
  IN UINTN                          X,
  IN UINTN                          Y,
  IN UINTN                          Width,
  IN UINTN                          Height
  )
{
  vk::ui::BltClipped (Pixels, static_cast<INT64>(X), static_cast<INT64>(Y), Width, Height, Width);
}

/**
  White on black, the platform's "ttf" font at 32 pixels.
**/
extern "C" VOID
EFIAPI
InitFontInfo (
  VOID
  )
{
  ZeroMem (&mFontDisplayInfo, sizeof (mFontDisplayInfo));
  mFontDisplayInfo.Info.ForegroundColor    = kColours[EFI_WHITE];
  mFontDisplayInfo.Info.FontInfoMask       = 0;
  mFontDisplayInfo.Info.FontInfo.FontStyle = kFontStyle;
  mFontDisplayInfo.Info.FontInfo.FontSize  = kDefaultFontSize;
  static constexpr CHAR16 kName[4] = { 't', 't', 'f', 0 };
  CopyMem (reinterpret_cast<UINT8 *>(&mFontDisplayInfo) + OFFSET_OF (EFI_FONT_DISPLAY_INFO, FontInfo.FontName), kName, sizeof (kName));
}

namespace {

// GetGlyph's way of saying the named font is not there: an error, or the
// unknown-glyph warning with no image at all (a font that is there answers
// an unknown character with its replacement glyph).
bool NoSuchFont (EFI_STATUS Status, const EFI_IMAGE_OUTPUT *Glyph)
{
  return Status == EFI_NOT_FOUND || (Status == EFI_WARN_UNKNOWN_GLYPH && Glyph == nullptr);
}

// Whether text goes to the font service with a font name; without a name or
// a service it is drawn in the system font. The name is read as bytes, since
// the record is packed.
bool NamedFontAsked ()
{
  CHAR16 FirstNameChar = 0;
  CopyMem (&FirstNameChar, reinterpret_cast<UINT8 *>(&mFontDisplayInfo) + OFFSET_OF (EFI_FONT_DISPLAY_INFO, FontInfo.FontName),
           sizeof (FirstNameChar));
  return FirstNameChar != 0 && mHiiFont != nullptr;
}

[[nodiscard]] EFI_STATUS LookUpFont ()
{
  EFI_FONT_HANDLE Handle = nullptr;
  return mHiiFont->GetFontInfo (mHiiFont, &Handle, &mFontDisplayInfo.Info, nullptr, nullptr);
}

// Settles the record's font information mask for its current size. EDK II's
// HII database (IsFontInfoExisted) matches no font at all for a mask of 0,
// however exactly the record names one, and draws the system font instead:
// where the exact lookup finds nothing, the named font at the same size is
// asked for once more with any style, the mask under which that database
// matches name and size alone. Where neither finds it, the record stays
// exact.
VOID MatchFont ()
{
  mFontDisplayInfo.Info.FontInfoMask = 0;
  if (!NamedFontAsked () || LookUpFont () != EFI_NOT_FOUND) {
    return;
  }
  mFontDisplayInfo.Info.FontInfoMask = EFI_FONT_INFO_ANY_STYLE;
  if (LookUpFont () == EFI_NOT_FOUND) {
    mFontDisplayInfo.Info.FontInfoMask = 0;
  }
}

}  // namespace

/**
  Draws String with its top-left corner at (X, Y) straight onto the screen,
  in the colour of the text colour ColourIndex on black cells.
**/
extern "C" EFI_STATUS
EFIAPI
DrawText (
  IN UINTN         X,
  IN UINTN         Y,
  IN UINT16        FontSize,
  IN UINTN         ColourIndex,
  IN CONST CHAR16  *String
  )
{
  if (mHiiFont == nullptr || mGop == nullptr) {
    return EFI_NOT_READY;
  }
  vk::PoolPtr<EFI_IMAGE_OUTPUT> Image (static_cast<EFI_IMAGE_OUTPUT *>(AllocateZeroPool (sizeof (EFI_IMAGE_OUTPUT))));
  if (!Image) {
    return EFI_OUT_OF_RESOURCES;
  }
  Image->Width        = static_cast<UINT16>(vk::ui::ScreenWidth ());
  Image->Height       = static_cast<UINT16>(vk::ui::ScreenHeight ());
  Image->Image.Screen = mGop;
  // Like the text console's attribute, only the low four bits pick the
  // colour, so no index reads past the table.
  mFontDisplayInfo.Info.ForegroundColor   = kColours[ColourIndex & 0x0F];
  mFontDisplayInfo.Info.FontInfo.FontSize = FontSize;
  MatchFont ();
  EFI_IMAGE_OUTPUT                *Output = Image.Get ();
  vk::PoolPtr<EFI_HII_ROW_INFO>   RowInfo;
  UINTN                           RowInfoSize = 0;
  return mHiiFont->StringToImage (mHiiFont, EFI_HII_DIRECT_TO_SCREEN, const_cast<CHAR16 *>(String), &mFontDisplayInfo.Info, &Output,
                                  X, Y, RowInfo.OutPointer (), &RowInfoSize, nullptr);
}

/**
  The width DrawText gives String with the current font record: the sum of
  the glyph widths, unknown glyphs counting 0. A font service that does not
  have the named font fails GetGlyph, or (EDK II's HII database) answers
  EFI_WARN_UNKNOWN_GLYPH without even a replacement glyph, and its
  StringToImage then draws with the system font, so the string is measured
  as the system font's cells, as without a font name.
**/
extern "C" UINTN
EFIAPI
TextWidth (
  IN CONST CHAR16  *String
  )
{
  if (String == nullptr) {
    return 0;
  }
  if (!NamedFontAsked ()) {
    return EFI_GLYPH_WIDTH * UnicodeStringDisplayLength (String);
  }
  MatchFont ();
  UINTN Width = 0;
  for (const CHAR16 *Char = String; *Char != 0; Char++) {
    vk::GlyphOwner   Glyph;
    const EFI_STATUS Status = mHiiFont->GetGlyph (mHiiFont, *Char, &mFontDisplayInfo.Info, Glyph.OutPointer (), nullptr);
    if (NoSuchFont (Status, Glyph.Get ())) {
      return EFI_GLYPH_WIDTH * UnicodeStringDisplayLength (String);
    }
    if (Status == EFI_SUCCESS && Glyph) {
      Width += Glyph->Width;
    }
  }
  return Width;
}

/**
  The height of the row DrawText fills for String with the current font
  record: the tallest glyph cell. Without a font name, or when no glyph of the
  font can be had, the text is drawn in the system font, whose cells are
  EFI_GLYPH_HEIGHT rows high.
**/
extern "C" UINTN
EFIAPI
TextHeight (
  IN CONST CHAR16  *String
  )
{
  if (String == nullptr) {
    return 0;
  }
  if (!NamedFontAsked ()) {
    return EFI_GLYPH_HEIGHT;
  }
  MatchFont ();
  UINTN Height = 0;
  for (const CHAR16 *Char = String; *Char != 0; Char++) {
    vk::GlyphOwner   Glyph;
    const EFI_STATUS Status = mHiiFont->GetGlyph (mHiiFont, *Char, &mFontDisplayInfo.Info, Glyph.OutPointer (), nullptr);
    if ((Status == EFI_SUCCESS || Status == EFI_WARN_UNKNOWN_GLYPH) && Glyph && Glyph->Height > Height) {
      Height = Glyph->Height;
    }
  }
  return Height != 0 ? Height : EFI_GLYPH_HEIGHT;
}
