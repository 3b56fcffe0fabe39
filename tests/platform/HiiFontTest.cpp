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
  union {
    EFI_FONT_DISPLAY_INFO info;
    uint8_t               bytes[sizeof (EFI_FONT_DISPLAY_INFO) + 64];
  };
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

}  // namespace
}  // namespace vk::test
