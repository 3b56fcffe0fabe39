// The HII font service decides which font a record names as EDK II 2022.11's
// HII database does (HiiGetFontInfo, IsFontInfoExisted): a mask of 0 matches
// nothing, every other mask case as there. A record that names no font draws
// with the system font in StringToImage and gets the unknown-glyph warning
// without an image from GetGlyph. The default machine has "ttf" in style
// 0x10000000 at every size.
#include "support/UiHarness.h"

extern "C" {
#include <Protocol/HiiFont.h>
}

namespace vk::test {
namespace {

constexpr UINT32 kStyle = 0x10000000;

// The font record with room for a name after it, as callers lay it out.
struct FontCall {
  EFI_HII_FONT_PROTOCOL *font = nullptr;
  // The record and the raw bytes share storage, so the name can run on past the structure into the
  // 64 extra bytes, which hold 32 CHAR16.
  union {
    EFI_FONT_DISPLAY_INFO info;
    uint8_t               bytes[sizeof (EFI_FONT_DISPLAY_INFO) + 64];
  };
  // Clearing through bytes covers the extra room too. Font relies on this for the end of the name,
  // since it copies no terminator.
  FontCall () { std::memset (bytes, 0, sizeof (bytes)); }
};

FontCall Font (Boot &Bt, const char16_t *Name, UINT16 Size, UINT32 Style = kStyle, EFI_FONT_INFO_MASK Mask = 0)
{
  FontCall Call;
  EXPECT_EQ (Bt.BootServices ()->LocateProtocol (&gEfiHiiFontProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Call.font)), EFI_SUCCESS);
  Call.info.ForegroundColor    = { 0xFF, 0xFF, 0xFF, 0 };
  Call.info.FontInfoMask       = Mask;
  Call.info.FontInfo.FontSize  = Size;
  Call.info.FontInfo.FontStyle = Style;
  const size_t Chars = std::char_traits<char16_t>::length (Name);
  std::memcpy (Call.bytes + OFFSET_OF (EFI_FONT_DISPLAY_INFO, FontInfo.FontName), Name, std::min<size_t> (Chars, 30) * sizeof (CHAR16));
  return Call;
}

EFI_STATUS Draw (Boot &Bt, FontCall &Call, const CHAR16 *Text, EFI_FONT_DISPLAY_INFO *Info)
{
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
  EXPECT_EQ (Bt.BootServices ()->LocateProtocol (&gEfiGraphicsOutputProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Gop)), EFI_SUCCESS);
  EFI_IMAGE_OUTPUT Screen{};
  Screen.Width        = static_cast<UINT16>(Gop->Mode->Info->HorizontalResolution);
  Screen.Height       = static_cast<UINT16>(Gop->Mode->Info->VerticalResolution);
  // With EFI_HII_DIRECT_TO_SCREEN the image output names a graphics protocol in place of a bitmap.
  // The service draws there and allocates no image, so Screen can live on the stack.
  Screen.Image.Screen = Gop;
  EFI_IMAGE_OUTPUT *Out = &Screen;
  return Call.font->StringToImage (Call.font, EFI_HII_DIRECT_TO_SCREEN, const_cast<CHAR16 *>(Text), Info, &Out, 10, 10, nullptr, nullptr, nullptr);
}

enum class Answer { kFound, kNotFound, kInvalid, kSystem };

TEST (PlatformHiiFont, MasksMatchAsTheHiiDatabaseMatchesThem)
{
  constexpr EFI_FONT_INFO_MASK AnyFont = EFI_FONT_INFO_ANY_FONT, AnySize = EFI_FONT_INFO_ANY_SIZE, AnyStyle = EFI_FONT_INFO_ANY_STYLE;
  constexpr EFI_FONT_INFO_MASK Resize = EFI_FONT_INFO_RESIZE, Restyle = EFI_FONT_INFO_RESTYLE;
  struct Case {
    const char               *name;
    std::vector<std::string> registered;
    const char16_t           *asked;
    UINT32                   style;
    EFI_FONT_INFO_MASK       mask;
    Answer                   answer;
    int                      colour = 15;   // the text colour drawn
  } Cases[] = {
    { "exact, mask 0: nothing", { "ttf" }, u"ttf", kStyle, 0, Answer::kNotFound },
    { "any style", { "ttf" }, u"ttf", 0x1, AnyStyle, Answer::kFound },
    { "any style, with a bit of no case", { "ttf" }, u"ttf", kStyle, AnyStyle | 0x100, Answer::kNotFound },
    { "any style, another name", { "ttf" }, u"serif", kStyle, AnyStyle, Answer::kNotFound },
    { "any style, an empty name", { "ttf" }, u"", kStyle, AnyStyle, Answer::kNotFound },
    { "any style, no font packages", {}, u"ttf", kStyle, AnyStyle, Answer::kNotFound },
    { "any style and size", { "ttf" }, u"ttf", 0x1, AnyStyle | AnySize, Answer::kFound },
    { "any style, resize", { "ttf" }, u"ttf", 0x1, AnyStyle | Resize, Answer::kFound },
    { "any size, same style", { "ttf" }, u"ttf", kStyle, AnySize, Answer::kFound },
    { "any size, another style", { "ttf" }, u"ttf", 0x1, AnySize, Answer::kNotFound },
    { "any size, restyle to fewer bits", { "ttf" }, u"ttf", 0, AnySize | Restyle, Answer::kFound },
    { "restyle, same style", { "ttf" }, u"ttf", kStyle, Restyle, Answer::kFound },
    { "restyle, fewer bits", { "ttf" }, u"ttf", 0, Restyle, Answer::kFound },
    { "restyle, bits the font lacks", { "ttf" }, u"ttf", kStyle | 0x1, Restyle, Answer::kNotFound },
    { "resize, same style", { "ttf" }, u"ttf", kStyle, Resize, Answer::kFound },
    { "resize, another style", { "ttf" }, u"ttf", 0x1, Resize, Answer::kNotFound },
    { "resize and restyle, fewer bits", { "ttf" }, u"ttf", 0, Resize | Restyle, Answer::kFound },
    { "any font, same style", { "ttf" }, u"serif", kStyle, AnyFont, Answer::kFound },
    { "any font, another style", { "ttf" }, u"serif", 0x1, AnyFont, Answer::kNotFound },
    { "any font and size", { "ttf" }, u"serif", kStyle, AnyFont | AnySize, Answer::kFound },
    { "any font and style", { "ttf" }, u"serif", 0x1, AnyFont | AnyStyle, Answer::kFound },
    { "any font, size and style", { "ttf" }, u"serif", 0x1, AnyFont | AnySize | AnyStyle, Answer::kFound },
    { "any font, restyle", { "ttf" }, u"serif", 0, AnyFont | Restyle, Answer::kFound },
    { "any font, resize, another style", { "ttf" }, u"serif", 0x1, AnyFont | Resize, Answer::kNotFound },
    { "any font, restyle and resize", { "ttf" }, u"serif", 0, AnyFont | Restyle | Resize, Answer::kFound },
    { "any font and style, resize", { "ttf" }, u"serif", 0x1, AnyFont | AnyStyle | Resize, Answer::kFound },
    { "any font and size, restyle", { "ttf" }, u"serif", 0, AnyFont | AnySize | Restyle, Answer::kFound },
    // The system font's bits are the callers' and leave the match alone.
    { "any style, the system's foreground", { "ttf" }, u"ttf", 0x1, AnyStyle | EFI_FONT_INFO_SYS_FORE_COLOR, Answer::kFound, 7 },
    { "resize with any size: refused", { "ttf" }, u"ttf", kStyle, Resize | AnySize, Answer::kInvalid },
    { "restyle with any style: refused", { "ttf" }, u"ttf", kStyle, Restyle | AnyStyle, Answer::kInvalid },
    { "system and any font: refused", { "ttf" }, u"ttf", kStyle, EFI_FONT_INFO_SYS_FONT | AnyFont, Answer::kInvalid },
    // Any font, size and style in the system's colours is the system font.
    { "any font, size and style, system colours", { "ttf" }, u"ttf", 0x1,
      AnyFont | AnySize | AnyStyle | EFI_FONT_INFO_SYS_FORE_COLOR | EFI_FONT_INFO_SYS_BACK_COLOR, Answer::kSystem, 7 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config = WithModes ({ { 1024, 768 } }, 0);
    Config.display.fontNames = C.registered;
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      FontCall       Call   = Font (Bt, C.asked, 32, C.style, C.mask);
      const bool     Named  = C.answer == Answer::kFound;
      EFI_FONT_HANDLE Handle = nullptr;
      const EFI_STATUS Looked = Call.font->GetFontInfo (Call.font, &Handle, &Call.info, nullptr, nullptr);
      EXPECT_EQ (Looked, C.answer == Answer::kInvalid ? EFI_INVALID_PARAMETER : C.answer == Answer::kNotFound ? EFI_NOT_FOUND : EFI_SUCCESS);

      const CHAR16     Text[] = { 'W', 'i', 'd', 'e', 0 };
      const EFI_STATUS Drawn  = Draw (Bt, Call, Text, &Call.info);
      if (C.answer == Answer::kInvalid) {
        EXPECT_EQ (Drawn, EFI_INVALID_PARAMETER);
        EXPECT_TRUE (Bt.record.List ("texts").empty ());
      } else {
        ASSERT_EQ (Drawn, EFI_SUCCESS);
        const auto &Text = Bt.record.List ("texts").back ();
        EXPECT_EQ (Text.value ("system_font", false), !Named);
        EXPECT_EQ (Text["size"], Named ? 32 : EFI_GLYPH_HEIGHT);
        EXPECT_EQ (Text["colour"], C.colour);
        if (!Named) {
          EXPECT_EQ (Text["width"], 4 * EFI_GLYPH_WIDTH);
        }
      }

      EFI_IMAGE_OUTPUT *Glyph = nullptr;
      const EFI_STATUS  Got   = Call.font->GetGlyph (Call.font, 'W', &Call.info, &Glyph, nullptr);
      EXPECT_EQ (Got, C.answer == Answer::kInvalid ? EFI_INVALID_PARAMETER : C.answer == Answer::kNotFound ? EFI_WARN_UNKNOWN_GLYPH : EFI_SUCCESS);
      EXPECT_EQ (Glyph != nullptr, Named || C.answer == Answer::kSystem);
      if (Glyph != nullptr) {
        EXPECT_EQ (Glyph->Width == EFI_GLYPH_WIDTH, !Named);
      }
    });
  }
}

// No font information is the system font, in the system's light grey on
// black; so is a record that names it exactly.
TEST (PlatformHiiFont, SystemFontRecords)
{
  Machine M{ WithModes ({ { 1024, 768 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    FontCall Call = Font (Bt, u"sysdefault", EFI_GLYPH_HEIGHT, 0);
    Call.info.ForegroundColor = { 0x98, 0x98, 0x98, 0 };
    const CHAR16 Text[] = { 'a', 0 };
    for (EFI_FONT_DISPLAY_INFO *Info : { static_cast<EFI_FONT_DISPLAY_INFO *>(nullptr), &Call.info }) {
      SCOPED_TRACE (Info == nullptr ? "no record" : "sysdefault");
      ASSERT_EQ (Draw (Bt, Call, Text, Info), EFI_SUCCESS);
      const auto &Drawn = Bt.record.List ("texts").back ();
      EXPECT_TRUE (Drawn.value ("system_font", false));
      EXPECT_EQ (Drawn["colour"], 7);
      EFI_IMAGE_OUTPUT *Glyph = nullptr;
      ASSERT_EQ (Call.font->GetGlyph (Call.font, 'W', Info, &Glyph, nullptr), EFI_SUCCESS);
      ASSERT_NE (Glyph, nullptr);
      EXPECT_EQ (Glyph->Width, EFI_GLYPH_WIDTH);
      EXPECT_EQ (Glyph->Height, EFI_GLYPH_HEIGHT);
      EFI_FONT_HANDLE       Handle = nullptr;
      EFI_FONT_DISPLAY_INFO *Out   = nullptr;
      ASSERT_EQ (Call.font->GetFontInfo (Call.font, &Handle, Info, &Out, nullptr), EFI_SUCCESS);
      EXPECT_EQ (Utf16ToUtf8 (Out->FontInfo.FontName), "sysdefault");
      EXPECT_EQ (Out->FontInfo.FontSize, EFI_GLYPH_HEIGHT);
      Bt.BootServices ()->FreePool (Out);
      // The system font comes first: a search under way has passed it.
      EXPECT_EQ (Call.font->GetFontInfo (Call.font, &Handle, Info, nullptr, nullptr), EFI_NOT_FOUND);
      EXPECT_EQ (Handle, nullptr);
    }
  });
}

// GetFontInfo walks the fonts that match, one per call, each record naming
// the font found; a string with a character no font has finds none.
TEST (PlatformHiiFont, GetFontInfoWalksTheMatchingFonts)
{
  MachineConfig Config = WithModes ({ { 1024, 768 } }, 0);
  Config.display.fontNames = { "ttf", "serif" };
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    FontCall        Call   = Font (Bt, u"any", 21, 0x1, EFI_FONT_INFO_ANY_FONT | EFI_FONT_INFO_ANY_STYLE);
    EFI_FONT_HANDLE Handle = nullptr;
    for (const char *Expected : { "ttf", "serif" }) {
      EFI_FONT_DISPLAY_INFO *Out = nullptr;
      ASSERT_EQ (Call.font->GetFontInfo (Call.font, &Handle, &Call.info, &Out, nullptr), EFI_SUCCESS);
      EXPECT_NE (Handle, nullptr);
      EXPECT_EQ (Utf16ToUtf8 (Out->FontInfo.FontName), Expected);
      EXPECT_EQ (Out->FontInfo.FontSize, 21);
      EXPECT_EQ (Out->FontInfo.FontStyle, kStyle);
      EXPECT_EQ (Out->FontInfoMask, Call.info.FontInfoMask);
      Bt.BootServices ()->FreePool (Out);
    }
    EXPECT_EQ (Call.font->GetFontInfo (Call.font, &Handle, &Call.info, nullptr, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ (Handle, nullptr);
    CHAR16 Missing[] = { 'A', 0xE000, 0 };
    EXPECT_EQ (Call.font->GetFontInfo (Call.font, &Handle, &Call.info, nullptr, Missing), EFI_NOT_FOUND);
  });
}

// StringToImage lays out and draws as EDK II 2022.11's HiiStringToImage: a
// row is the font's line high, with the glyphs' cells on its baseline and
// the characters whose cells start left of the image's edge; straight to
// the screen each row is a buffer filled with the background and put down
// whole (so TRANSPARENT there spares only the glyphs' own "off" bits the
// fill already painted), onto a bitmap TRANSPARENT keeps what lay under
// them; a row or column past the image is cut, or left out with CLIP_CLEAN;
// a character the font lacks, with no U+FFFD either, fails the call unless
// IGNORE_IF_NO_GLYPH leaves it out.
TEST (PlatformHiiFont, StringToImageLaysOutAsTheHiiDatabase)
{
  constexpr UINT16                        kSize  = 21;
  constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL kGrey  = { 0x40, 0x40, 0x40, 0 };
  constexpr uint32_t                      kWhite = 0xFFFFFF, kBlue = 0x0000C0, kGreyPacked = 0x404040;
  constexpr UINT32                        kWidth = 640, kHeight = 480, kAll = ~0u;
  enum class Onto { kScreen, kBitmap };
  struct Case {
    const char          *name;
    Onto                onto;
    EFI_HII_OUT_FLAGS   flags;
    std::u16string      text;
    UINTN               x, y;
    EFI_STATUS          status;
    UINTN               rows;          // RowInfoArraySize
    UINT32              drawnWidth;    // columns drawn from x (kAll: the string's glyph widths)
    UINT32              drawnHeight;   // rows drawn from y of the first row
    bool                background;    // the cells' "off" pixels in the background colour
  } Cases[] = {
    { "straight to the screen", Onto::kScreen, 0, u"Wide", 100, 100, EFI_SUCCESS, 1, kAll, kSize, true },
    { "straight to the screen, transparent: still the background", Onto::kScreen, EFI_HII_OUT_FLAG_TRANSPARENT, u"Wide", 100, 100,
      EFI_SUCCESS, 1, kAll, kSize, true },
    { "onto a bitmap", Onto::kBitmap, 0, u"Wide", 10, 10, EFI_SUCCESS, 1, kAll, kSize, true },
    { "onto a bitmap, transparent", Onto::kBitmap, EFI_HII_OUT_FLAG_TRANSPARENT, u"Wide", 10, 10, EFI_SUCCESS, 1, kAll, kSize, false },
    { "cut at the right edge", Onto::kScreen, 0, u"Wide", kWidth - 5, 100, EFI_SUCCESS, 1, 5, kSize, true },
    { "the cell that does not fit left out", Onto::kScreen, EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X, u"W", kWidth - 5, 100,
      EFI_SUCCESS, 1, 0, 0, true },
    { "cut at the bottom", Onto::kScreen, 0, u"Wide", 100, kHeight - 10, EFI_SUCCESS, 1, kAll, 10, true },
    { "the row that does not fit left out", Onto::kScreen, EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_Y, u"Wide", 100,
      kHeight - 10, EFI_SUCCESS, 0, 0, 0, true },
    { "a line break starts a row below", Onto::kScreen, 0, u"Wi\nde", 100, 100, EFI_SUCCESS, 2, kAll, 2 * kSize, true },
    { "a character the font lacks", Onto::kScreen, 0, u"Wi\uE000de", 100, 100, EFI_INVALID_PARAMETER, 0, 0, 0, true },
    { "a character the font lacks, ignored", Onto::kScreen, EFI_HII_IGNORE_IF_NO_GLYPH, u"Wi\uE000de", 100, 100, EFI_SUCCESS, 1, kAll,
      kSize, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithModes ({ { kWidth, kHeight } }, 0) };
    M.RunBoot ({}, [&](Boot &Bt) {
      Display &D    = *Display::Of (Bt);
      FontCall Call = Font (Bt, u"ttf", kSize, kStyle, EFI_FONT_INFO_ANY_STYLE);
      Call.info.BackgroundColor = { 0xC0, 0x00, 0x00, 0 };
      EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = &D.gop.protocol;
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL Fill = kGrey;
      ASSERT_EQ (Gop->Blt (Gop, &Fill, EfiBltVideoFill, 0, 0, 0, 0, kWidth, kHeight, 0), EFI_SUCCESS);
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Bitmap (200 * 50, kGrey);
      EFI_IMAGE_OUTPUT Target{};
      if (C.onto == Onto::kScreen) {
        Target = { static_cast<UINT16>(kWidth), static_cast<UINT16>(kHeight), { .Screen = Gop } };
      } else {
        Target = { 200, 50, { .Bitmap = Bitmap.data () } };
      }
      auto Pixel = [&](UINTN X, UINTN Y) {
        if (C.onto == Onto::kScreen) {
          return D.Pixel (static_cast<uint32_t>(X), static_cast<uint32_t>(Y));
        }
        const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P = Bitmap[Y * 200 + X];
        return (static_cast<uint32_t>(P.Red) << 16) | (static_cast<uint32_t>(P.Green) << 8) | P.Blue;
      };
      // The glyphs' widths, from the font's own images.
      UINT32 GlyphWidths = 0;
      for (char16_t Ch : C.text) {
        EFI_IMAGE_OUTPUT *Glyph = nullptr;
        if (Call.font->GetGlyph (Call.font, Ch, &Call.info, &Glyph, nullptr) == EFI_SUCCESS && Ch != u'\n') {
          GlyphWidths += Glyph->Width;
        }
      }
      const UINT32 Wide = C.drawnWidth != kAll ? C.drawnWidth : GlyphWidths;

      std::u16string    Text  = C.text;
      EFI_IMAGE_OUTPUT *Out   = &Target;
      EFI_HII_ROW_INFO *Rows  = nullptr;
      UINTN             Count = 99;
      const EFI_HII_OUT_FLAGS Flags = C.flags | (C.onto == Onto::kScreen ? EFI_HII_DIRECT_TO_SCREEN : 0);
      ASSERT_EQ (Call.font->StringToImage (Call.font, Flags, reinterpret_cast<EFI_STRING>(Text.data ()), &Call.info, &Out, C.x, C.y, &Rows,
                                           &Count, nullptr),
                 C.status);
      if (C.status != EFI_SUCCESS) {
        EXPECT_EQ (Pixel (C.x, C.y), kGreyPacked);
        return;
      }
      EXPECT_EQ (Count, C.rows);
      // Inside the rows drawn nothing is grey unless transparent onto a
      // bitmap; the glyphs' ink is white; around them all stays grey.
      size_t Ink = 0, Back = 0, Grey = 0;
      for (UINTN Y = C.y; Y < C.y + C.drawnHeight; Y++) {
        const UINTN RowColumns = C.rows == 2 ? Rows[(Y - C.y) / kSize].LineWidth : Wide;
        for (UINTN X = C.x; X < C.x + RowColumns; X++) {
          const uint32_t P = Pixel (X, Y);
          Ink += P == kWhite;
          Back += P == kBlue;
          Grey += P == kGreyPacked;
        }
        if (C.x + RowColumns < (C.onto == Onto::kScreen ? kWidth : 200)) {
          EXPECT_EQ (Pixel (C.x + RowColumns, Y), kGreyPacked) << "right of row " << Y;
        }
      }
      if (C.drawnHeight != 0) {
        EXPECT_GT (Ink, 0u);
        EXPECT_EQ (Back != 0, C.background);
        EXPECT_EQ (Grey != 0, !C.background);
      }
      EXPECT_EQ (Pixel (C.x, C.y + C.drawnHeight < (C.onto == Onto::kScreen ? kHeight : 50) ? C.y + C.drawnHeight : C.y - 1), kGreyPacked);
      if (C.rows == 1) {
        EXPECT_EQ (Rows[0].LineWidth, Wide);
        EXPECT_EQ (Rows[0].LineHeight, C.drawnHeight);
      }
      if (Rows != nullptr) {
        Bt.BootServices ()->FreePool (Rows);
      }
    });
  }
}

// GetGlyph's image is the glyph's stored cell in the record's colours, and
// its baseline answer the cell's OffsetY, as HiiGetGlyph gives them: the
// cell's bottom row lies that far below the baseline, which StringToImage's
// rows place BaselineOffset above the line's bottom.
TEST (PlatformHiiFont, GlyphImageIsTheStoredCell)
{
  Machine M{ WithModes ({ { 640, 480 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    FontCall Call = Font (Bt, u"ttf", 32, kStyle, EFI_FONT_INFO_ANY_STYLE);
    Call.info.BackgroundColor = { 0xC0, 0x00, 0x00, 0 };
    EFI_IMAGE_OUTPUT *Glyph    = nullptr;
    UINTN             Baseline = 0;
    ASSERT_EQ (Call.font->GetGlyph (Call.font, 'g', &Call.info, &Glyph, &Baseline), EFI_SUCCESS);
    EXPECT_EQ (Glyph->Height, 32);
    size_t Ink = 0, Back = 0;
    for (size_t I = 0; I < size_t{ Glyph->Width } * Glyph->Height; I++) {
      const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P = Glyph->Image.Bitmap[I];
      Ink += P.Red == 0xFF && P.Green == 0xFF && P.Blue == 0xFF;
      Back += P.Red == 0 && P.Green == 0 && P.Blue == 0xC0;
    }
    EXPECT_GT (Ink, 0u);
    EXPECT_EQ (Ink + Back, size_t{ Glyph->Width } * Glyph->Height);   // 1 bit: no shade between
    EFI_HII_ROW_INFO *Rows  = nullptr;
    UINTN             Count = 0;
    CHAR16            Text[] = { 'g', 0 };
    EFI_IMAGE_OUTPUT  Screen{ 640, 480, { .Screen = &Display::Of (Bt)->gop.protocol } };
    EFI_IMAGE_OUTPUT *Out = &Screen;
    ASSERT_EQ (Call.font->StringToImage (Call.font, EFI_HII_DIRECT_TO_SCREEN, Text, &Call.info, &Out, 0, 0, &Rows, &Count, nullptr), EFI_SUCCESS);
    ASSERT_EQ (Count, 1u);
    EXPECT_EQ (Baseline, static_cast<UINTN>(-static_cast<INTN>(Rows[0].BaselineOffset)));
    EXPECT_GT (Rows[0].BaselineOffset, 0u);
    Bt.BootServices ()->FreePool (Rows);
    Bt.BootServices ()->FreePool (Glyph->Image.Bitmap);
    Bt.BootServices ()->FreePool (Glyph);
  });
}

}  // namespace
}  // namespace vk::test
