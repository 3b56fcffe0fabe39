// The platform's graphics output and font service against the UEFI rules the
// driver relies on.
#include "support/UiHarness.h"

#include "devices/DevicePaths.h"

namespace vk::test {
namespace {

TEST (DisplayDevice, GraphicsOutputFollowsUefiRules)
{
  // Starts in mode 0, so the mode number and height checked after SetMode can only come from the
  // switch.
  Machine M{ WithModes ({ { 640, 480 }, { 1024, 768 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Display &D                        = *Display::Of (Bt);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = &D.gop.protocol;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    UINTN                                 Size = 0;
    // Two modes are numbered 0 and 1, which makes 2 the first invalid number. QueryMode reports
    // that as an invalid parameter, SetMode as unsupported.
    EXPECT_EQ (Gop->QueryMode (Gop, 2, &Size, &Info), EFI_INVALID_PARAMETER);
    ASSERT_EQ (Gop->QueryMode (Gop, 1, &Size, &Info), EFI_SUCCESS);
    EXPECT_EQ (Info->HorizontalResolution, 1024u);
    EXPECT_EQ (Size, sizeof (*Info));
    // QueryMode allocates the record from pool and leaves it to the caller to free.
    Bt.BootServices ()->FreePool (Info);
    EXPECT_EQ (Gop->SetMode (Gop, 5), EFI_UNSUPPORTED);
    // The rectangles below count on this mode's 1024 columns: the fill at column 1020 with width 5
    // would end at 1025, one column too far.
    ASSERT_EQ (Gop->SetMode (Gop, 1), EFI_SUCCESS);
    EXPECT_EQ (Gop->Mode->Info->VerticalResolution, 768u);
    EXPECT_EQ (Gop->Mode->Mode, 1u);

    // The pixel's fields run blue, green, red, reserved, so the third value is red; Pixel returns
    // the colour as 0xRRGGBB.
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Red{ 0, 0, 0xFF, 0 };
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiBltVideoFill, 0, 0, 10, 10, 4, 2, 0), EFI_SUCCESS);
    // The fill covers columns 10 to 13 and rows 10 to 11, so this is its far corner and shows that
    // width and height were both honoured.
    EXPECT_EQ (D.Pixel (13, 11), 0xFF0000u);
    // A rectangle past the screen, a zero size, an unknown operation.
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiBltVideoFill, 0, 0, 1020, 0, 5, 1, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiBltVideoFill, 0, 0, 0, 0, 0, 1, 0), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Gop->Blt (Gop, &Red, EfiGraphicsOutputBltOperationMax, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER);

    // Delta 0 means rows of Width pixels; another Delta is the row length in bytes.
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer (6 * 3);
    // The target starts at column 1, row 1 of a buffer 6 pixels wide, so the 4 by 2 copy leaves a
    // border that must stay untouched.
    ASSERT_EQ (Gop->Blt (Gop, Buffer.data (), EfiBltVideoToBltBuffer, 10, 10, 1, 1, 4, 2, 6 * sizeof (Buffer[0])), EFI_SUCCESS);
    // Index 10 is row 1, column 4: the last pixel of the first copied row, taken from screen
    // position (13, 10).
    EXPECT_EQ (Buffer[1 * 6 + 1 + 3].Red, 0xFF);
    EXPECT_EQ (Buffer[0].Red, 0);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Rows (2 * 2, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ 0xFF, 0, 0, 0 });
    // With Delta 0 the second row starts at index 2. Checking (101, 101) proves that the last of
    // the four blue pixels arrived.
    ASSERT_EQ (Gop->Blt (Gop, Rows.data (), EfiBltBufferToVideo, 0, 0, 100, 100, 2, 2, 0), EFI_SUCCESS);
    EXPECT_EQ (D.Pixel (101, 101), 0x0000FFu);
    // Both rectangles are on the screen, so no buffer is needed and null is valid. Pixel (201,
    // 201) receives the blue of (101, 101).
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
    // By name and size: an exact request (mask 0) matches no font.
    Info.FontInfoMask      = EFI_FONT_INFO_ANY_STYLE;
    const char16_t Name[] = u"ttf";
    std::memcpy (Bytes + OFFSET_OF (EFI_FONT_DISPLAY_INFO, FontInfo.FontName), Name, sizeof (Name));
    EFI_IMAGE_OUTPUT *Glyph = nullptr;
    EXPECT_EQ (Font->GetGlyph (Font, 'W', &Info, &Glyph, nullptr), EFI_SUCCESS);
    ASSERT_NE (Glyph, nullptr);
    EXPECT_EQ (Glyph->Height, 32);
    EXPECT_GT (Glyph->Width, 0);
    Bt.BootServices ()->FreePool (Glyph->Image.Bitmap);
    Bt.BootServices ()->FreePool (Glyph);
    // The "ttf" packages hold printable ASCII and no U+FFFD either, as the
    // OVMF test platform's: another character gets the warning and no image.
    Glyph = nullptr;
    EXPECT_EQ (Font->GetGlyph (Font, 0xE000, &Info, &Glyph, nullptr), EFI_WARN_UNKNOWN_GLYPH);
    EXPECT_EQ (Glyph, nullptr);
    CHAR16           Text[] = { 'a', 0 };
    EFI_IMAGE_OUTPUT Out{};
    EFI_IMAGE_OUTPUT *Image = &Out;
    Out.Width = 100;
    Out.Height = 100;
    Out.Image.Screen = &D.gop.protocol;
    EXPECT_EQ (Font->StringToImage (Font, EFI_HII_DIRECT_TO_SCREEN, Text, &Info, &Image, 0, 0, nullptr, nullptr, nullptr), EFI_SUCCESS);
    // Where EDK II's HiiStringToImage would reach outside its buffers the
    // boot stops: without the flag the image is a bitmap, and the screen is
    // not one; at the image's right edge no cell fits, and EDK II steps back
    // before the first.
    EXPECT_THROW ((void)Font->StringToImage (Font, 0, Text, &Info, &Image, 0, 0, nullptr, nullptr, nullptr), PlatformError);
    EXPECT_THROW ((void)Font->StringToImage (Font, EFI_HII_DIRECT_TO_SCREEN, Text, &Info, &Image, Out.Width, 0, nullptr, nullptr, nullptr),
                  PlatformError);
  });
}

// With the GOP on connection the console-out handle holds only the text
// output until the GPU's driver has created the graphics device: a connection
// of the GPU as a whole or aimed at that device brings it, one that starts
// the GPU without children or connects another controller does not.
TEST (DisplayDevice, GraphicsOutputAppearsWhenItsDeviceIsConnected)
{
  struct Case {
    const char  *name;
    const char  *controller;   // null: no connection
    const char  *remaining;    // null: the controller as a whole; "" the end node
    bool        gop;
  } Cases[] = {
    { "no connection", nullptr, nullptr, false },
    { "the GPU as a whole", "PciRoot(0x0)/Pci(0x1,0x0)", nullptr, true },
    { "the GPU towards the display", "PciRoot(0x0)/Pci(0x1,0x0)", "AcpiAdr(0x80010100)", true },
    { "the GPU without children", "PciRoot(0x0)/Pci(0x1,0x0)", "", false },
    { "the xHCI controller", "PciRoot(0x0)/Pci(0x14,0x0)", nullptr, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.display.onConnect = true;
    Machine M{ Config };
    const BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      EFI_BOOT_SERVICES *Bs  = Bt.BootServices ();
      EFI_HANDLE         Out = Bt.SystemTable ()->ConsoleOutHandle;
      void              *Gop = nullptr;
      // The handle exists but lacks the protocol, hence unsupported; LocateProtocol searches all
      // handles and reports not found. The text output read next shows that the handle itself is
      // usable.
      EXPECT_EQ (Bs->HandleProtocol (Out, &gEfiGraphicsOutputProtocolGuid, &Gop), EFI_UNSUPPORTED);
      EXPECT_EQ (Bs->LocateProtocol (&gEfiGraphicsOutputProtocolGuid, nullptr, &Gop), EFI_NOT_FOUND);
      void *Text = nullptr;
      EXPECT_EQ (Bs->HandleProtocol (Out, &gEfiSimpleTextOutProtocolGuid, &Text), EFI_SUCCESS);
      if (C.controller != nullptr) {
        EFI_HANDLE Controller = nullptr;
        // Controllers are found by the text of their device path, so the strings in the table must
        // match DevicePathToText's output exactly.
        for (EFI_HANDLE H : Bt.protocols.HandlesWith (&gEfiDevicePathProtocolGuid)) {
          void *P = nullptr;
          if (!EFI_ERROR (Bt.protocols.Get (H, gEfiDevicePathProtocolGuid, &P)) && DevicePathToText (P) == C.controller) {
            Controller = H;
          }
        }
        // A fatal assertion leaves only this lambda; the checks on the report after the boot still
        // run.
        ASSERT_NE (Controller, nullptr);
        Bytes Remaining;
        if (C.remaining != nullptr && *C.remaining != 0) {
          ASSERT_TRUE (DevicePathFromText (C.remaining, Remaining));
        } else if (C.remaining != nullptr) {
          // A lone end node, 4 bytes long, asks for the controller to be started without creating
          // a child, unlike a null path.
          Remaining = { END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0 };
        }
        // Path points into Remaining, which therefore has to outlive both connections. The
        // connection is recursive only when no remaining path is given, so that the aimed cases
        // cannot bring up children by recursion.
        auto *Path = C.remaining != nullptr ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Remaining.data ()) : nullptr;
        (void)Bs->ConnectController (Controller, nullptr, Path, C.remaining == nullptr);
        // A second connection installs nothing twice.
        (void)Bs->ConnectController (Controller, nullptr, Path, C.remaining == nullptr);
      }
      const EFI_STATUS Status = Bs->HandleProtocol (Out, &gEfiGraphicsOutputProtocolGuid, &Gop);
      EXPECT_EQ (Status, C.gop ? EFI_SUCCESS : EFI_UNSUPPORTED);
      if (C.gop) {
        EXPECT_EQ (Gop, &Display::Of (Bt)->gop.protocol);
        // Exactly one handle after two connections: the second neither added another instance nor
        // removed the first.
        EXPECT_EQ (Bt.protocols.HandlesWith (&gEfiGraphicsOutputProtocolGuid).size (), 1u);
      }
    });
    const nlohmann::json &Installed = R.report["graphics_output"];
    // Fatal, because entry 0 is read next. Two connections must still leave a single entry in the
    // report.
    ASSERT_EQ (Installed.size (), C.gop ? 1u : 0u);
    if (C.gop) {
      EXPECT_EQ (Installed[0]["device"], kDisplayDevice);
    }
  }
}

}  // namespace
}  // namespace vk::test
