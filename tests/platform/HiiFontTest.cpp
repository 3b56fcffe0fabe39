// The HII font service as EDK II's HII database behaves when asked for a
// font it does not have: StringToImage falls back to the system font,
// GetGlyph fails. The default machine has "ttf".
#include "support/UiHarness.h"

extern "C" {
#include <Protocol/HiiFont.h>
}

namespace vk::test {
namespace {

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

FontCall Font (Boot &Bt, const char16_t *Name, UINT16 Size)
{
  FontCall Call;
  EXPECT_EQ (Bt.BootServices ()->LocateProtocol (&gEfiHiiFontProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Call.font)), EFI_SUCCESS);
  Call.info.ForegroundColor   = { 0xFF, 0xFF, 0xFF, 0 };
  Call.info.FontInfo.FontSize = Size;
  const size_t Chars = std::char_traits<char16_t>::length (Name);
  // At most 30 characters, 60 bytes, are copied, which leaves zeros behind even the longest name.
  // An empty name copies nothing and stays an empty string.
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

TEST (PlatformHiiFont, UnknownFontFallsBackInStringToImageAndFailsInGetGlyph)
{
  struct Case {
    const char               *name;
    std::vector<std::string> registered;
    const char16_t           *asked;
    bool                     known;
  } Cases[] = {
    { "default machine, ttf", { "ttf" }, u"ttf", true },
    { "no font packages", {}, u"ttf", false },
    { "another name", { "ttf" }, u"serif", false },
    { "an empty name", { "ttf" }, u"", false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config = WithModes ({ { 1024, 768 } }, 0);
    Config.display.fontNames = C.registered;
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      // Size 32 is asked for because the system font is 19 high: the recorded size then shows
      // which font was used.
      FontCall Call = Font (Bt, C.asked, 32);
      const CHAR16 Text[] = { 'W', 'i', 'd', 'e', 0 };
      ASSERT_EQ (Draw (Bt, Call, Text, &Call.info), EFI_SUCCESS);
      const auto &Drawn = Bt.record.List ("texts").back ();
      // StringToImage succeeds in either case, so the fallback shows only in what the platform
      // recorded of the drawing.
      EXPECT_EQ (Drawn.value ("system_font", false), !C.known);
      EXPECT_EQ (Drawn["size"], C.known ? 32 : 19);
      if (!C.known) {
        // System glyphs have a fixed width of 8, so the four letters of "Wide" take 32 pixels.
        EXPECT_EQ (Drawn["width"], 4 * EFI_GLYPH_WIDTH);
      }
      EFI_IMAGE_OUTPUT *Glyph = nullptr;
      // The unknown glyph status is a warning, which EFI_ERROR does not count as a failure. A
      // caller has to compare the status or look at the null Glyph.
      EXPECT_EQ (Call.font->GetGlyph (Call.font, 'W', &Call.info, &Glyph, nullptr), C.known ? EFI_SUCCESS : EFI_WARN_UNKNOWN_GLYPH);
      EXPECT_EQ (Glyph != nullptr, C.known);
      // No font information is the system font, which is always there.
      EFI_IMAGE_OUTPUT *System = nullptr;
      EXPECT_EQ (Call.font->GetGlyph (Call.font, 'W', nullptr, &System, nullptr), EFI_SUCCESS);
      ASSERT_NE (System, nullptr);
      EXPECT_EQ (System->Width, EFI_GLYPH_WIDTH);
      EXPECT_EQ (System->Height, EFI_GLYPH_HEIGHT);
    });
  }
}

}  // namespace
}  // namespace vk::test
