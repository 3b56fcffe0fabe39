// The platform's graphics output and font service against the UEFI rules the
// driver relies on.
#include "support/UiHarness.h"

namespace vk::test {
namespace {

TEST (DisplayDevice, GraphicsOutputFollowsUefiRules)
{
  Machine M{ WithModes ({ { 640, 480 }, { 1024, 768 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Display &D                        = *Display::Of (Bt);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = &D.gop.protocol;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    UINTN                                 Size = 0;
    EXPECT_EQ (Gop->QueryMode (Gop, 2, &Size, &Info), EFI_INVALID_PARAMETER);
    ASSERT_EQ (Gop->QueryMode (Gop, 1, &Size, &Info), EFI_SUCCESS);
    EXPECT_EQ (Info->HorizontalResolution, 1024u);
    EXPECT_EQ (Size, sizeof (*Info));
    Bt.BootServices ()->FreePool (Info);
    EXPECT_EQ (Gop->SetMode (Gop, 5), EFI_UNSUPPORTED);
    ASSERT_EQ (Gop->SetMode (Gop, 1), EFI_SUCCESS);
    EXPECT_EQ (Gop->Mode->Info->VerticalResolution, 768u);
    EXPECT_EQ (Gop->Mode->Mode, 1u);

    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Red{ 0, 0, 0xFF, 0 };
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiBltVideoFill, 0, 0, 10, 10, 4, 2, 0), EFI_SUCCESS);
    EXPECT_EQ (D.Pixel (13, 11), 0xFF0000u);
    // A rectangle past the screen, a zero size, an unknown operation.
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiBltVideoFill, 0, 0, 1020, 0, 5, 1, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiBltVideoFill, 0, 0, 0, 0, 0, 1, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);

    // Delta 0 means rows of Width pixels; another Delta is the row length in bytes.
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer (6 * 3);
    ASSERT_EQ (Gop->Blt (Gop, Buffer.data (), EfiBltVideoToBltBuffer, 10, 10, 1, 1, 4, 2, 6 * sizeof (Buffer[0])), EFI_SUCCESS);
    EXPECT_EQ (Buffer[1 * 6 + 1 + 3].Red, 0xFF);
    EXPECT_EQ (Buffer[0].Red, 0);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Rows (2 * 2, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ 0xFF, 0, 0, 0 });
    ASSERT_EQ (Gop->Blt (Gop, Rows.data (), EfiBltBufferToVideo, 0, 0, 100, 100, 2, 2, 0), EFI_SUCCESS);
    EXPECT_EQ (D.Pixel (101, 101), 0x0000FFu);
    ASSERT_EQ (Gop->Blt (Gop, nullptr, EfiBltVideoToVideo, 100, 100, 200, 200, 2, 2, 0), EFI_SUCCESS);
    EXPECT_EQ (D.Pixel (201, 201), 0x0000FFu);
  });
}

TEST (DisplayDevice, FontGlyphsAndUnknownCharacters)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    Display &D = *Display::Of (Bt);
    EFI_HII_FONT_PROTOCOL *Font = &D.font.protocol;
    // The record with room for the name "ttf" after it.
    union {
      EFI_FONT_DISPLAY_INFO Info;
      uint8_t               Bytes[sizeof (EFI_FONT_DISPLAY_INFO) + 8];
    };
    std::memset (Bytes, 0, sizeof (Bytes));
    Info.ForegroundColor   = { 0xFF, 0xFF, 0xFF, 0 };
    Info.FontInfo.FontSize = 32;
    const char16_t Name[] = u"ttf";
    std::memcpy (Bytes + OFFSET_OF (EFI_FONT_DISPLAY_INFO, FontInfo.FontName), Name, sizeof (Name));
    for (const auto &[Char, Status] : std::vector<std::pair<CHAR16, EFI_STATUS>>{ { 'W', EFI_SUCCESS }, { 0xE000, EFI_WARN_UNKNOWN_GLYPH } }) {
      EFI_IMAGE_OUTPUT *Glyph = nullptr;
      EXPECT_EQ (Font->GetGlyph (Font, Char, &Info, &Glyph, nullptr), Status);
      ASSERT_NE (Glyph, nullptr);
      EXPECT_EQ (Glyph->Height, 32);
      EXPECT_GT (Glyph->Width, 0);
      Bt.BootServices ()->FreePool (Glyph->Image.Bitmap);
      Bt.BootServices ()->FreePool (Glyph);
    }
    // Straight to the screen only.
    CHAR16           Text[] = { 'a', 0 };
    EFI_IMAGE_OUTPUT Out{};
    EFI_IMAGE_OUTPUT *Image = &Out;
    Out.Width = 100;
    Out.Height = 100;
    Out.Image.Screen = &D.gop.protocol;
    EXPECT_EQ (Font->StringToImage (Font, 0, Text, &Info, &Image, 0, 0, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ (Font->StringToImage (Font, EFI_HII_DIRECT_TO_SCREEN, Text, &Info, &Image, 0, 0, nullptr, nullptr, nullptr), EFI_SUCCESS);
  });
}

}  // namespace
}  // namespace vk::test
