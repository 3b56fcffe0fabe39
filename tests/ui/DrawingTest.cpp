// The drawing primitives: protocols, pictures, text and its measure.
#include "support/UiHarness.h"

namespace vk::test {
namespace {

using LoadPictureFn = EFI_STATUS EFIAPI (CONST EFI_GUID *, EFI_GRAPHICS_OUTPUT_BLT_PIXEL **, UINTN *, UINTN *);

// A failed ASSERT leaves only this helper, not the calling test, so the test body still runs on.
// The protocols come first because the font information is set up on top of them.
void Ready (Boot &Bt)
{
  ASSERT_EQ (Driver<StatusFn> (Bt, "EnsureDrawingProtocols") (), EFI_SUCCESS);
  Driver<VoidFn> (Bt, "InitFontInfo") ();
}

// Pixels of colour Rgb inside the rectangle.
size_t PixelsOf (const Display &D, uint32_t Rgb, uint32_t X0, uint32_t Y0, uint32_t X1, uint32_t Y1)
{
  size_t N = 0;
  // The right and lower edges are excluded: rows 200 to 232 count the 32 rows 200 to 231, which is
  // one line of size 32.
  for (uint32_t Y = Y0; Y < Y1; Y++) {
    for (uint32_t X = X0; X < X1; X++) {
      N += D.Pixel (X, Y) == Rgb;
    }
  }
  return N;
}

TEST (Drawing, TextInLightRedOnBlack)
{
  Machine M{ WithModes ({ { 1920, 1080 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    Display &D = *Display::Of (Bt);
    // A grey screen, so that the black cells show.
    std::fill (D.framebuffer.begin (), D.framebuffer.end (), 0x404040);
    CHAR16 Text[] = { 'H', 'E', 0 };
    EXPECT_EQ (Driver<DrawTextFn> (Bt, "DrawText") (100, 200, 32, 12, Text), EFI_SUCCESS);
    // The newest record belongs to the draw just made.
    const auto &Drawn = Bt.record.List ("texts").back ();
    EXPECT_EQ (Drawn["text"], "HE");
    EXPECT_EQ (Drawn["x"], 100);
    EXPECT_EQ (Drawn["y"], 200);
    EXPECT_EQ (Drawn["size"], 32);
    EXPECT_EQ (Drawn["colour"], 12);
    EXPECT_EQ (Drawn["font"], "ttf");
    const uint32_t W = Drawn["width"];
    // Colour 12 shows as 0xFF0000. The limits here are loose, since the exact number of lit pixels
    // depends on the glyph shapes.
    EXPECT_GT (PixelsOf (D, 0xFF0000, 100, 200, 100 + W, 232), 50u);
    EXPECT_GT (PixelsOf (D, 0x000000, 100, 200, 100 + W, 232), 50u);
    // In the middle sixteen rows of the line no grey may be left: each pixel there is glyph or
    // cell background, so text over a picture stays readable.
    EXPECT_EQ (PixelsOf (D, 0x404040, 100, 208, 100 + W, 224), 0u);
    // The measure is what the draw gives.
    EXPECT_EQ (Driver<TextWidthFn> (Bt, "TextWidth") (Text), W);
  });
}

// A font service without the driver's font draws with the system font (as
// EDK II's HII database does, and OVMF without a "ttf" package): the measure
// follows it, so centred lines are still centred.
TEST (Drawing, CentredLinesWithoutTheNamedFont)
{
  MachineConfig Config = WithModes ({ { 1280, 800 } }, 0);
  // With no font names the font service still works but cannot offer the font the driver asks for,
  // which is a different case from a missing font protocol.
  Config.display.fontNames.clear ();
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    CHAR16 Text[] = { 'H', 'E', 0 };
    EXPECT_EQ (Driver<TextWidthFn> (Bt, "TextWidth") (Text), 2u * EFI_GLYPH_WIDTH);
    // An aborted status gives the headline, the code line and the message, hence the three texts
    // expected below.
    EFI_STATUS Status = EFI_ABORTED;
    EXPECT_EQ (Driver<ShowResultFn> (Bt, "ShowResult") (&Status), EFI_SUCCESS);
    const auto &Texts = Bt.record.List ("texts");
    ASSERT_EQ (Texts.size (), 3u);
    for (const auto &T : Texts) {
      SCOPED_TRACE (T["text"].get<std::string> ());
      // A record without the key counts as false, so a text drawn with the named font fails here.
      EXPECT_TRUE (T.value ("system_font", false));
      // Each system font glyph has the same width, so the length decides: "EFI ERROR CODE: 21" has
      // 18 characters and, at 8 pixels each, is 144 wide.
      EXPECT_EQ (T["width"], T["text"].get<std::string> ().size () * EFI_GLYPH_WIDTH);
      EXPECT_EQ (T["x"], CentredX (Bt, T));
    }
  });
}

TEST (Drawing, ColourIndexBeyondTheTableUsesItsLowBits)
{
  Machine M{ WithModes ({ { 1024, 768 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    CHAR16 Text[] = { 'x', 0 };
    for (UINTN Index : { UINTN{ 28 }, UINTN{ 0xFFFFFFFF }, MAX_UINTN }) {
      Driver<DrawTextFn> (Bt, "DrawText") (10, 10, 21, Index, Text);
      // Only the low four bits choose the colour: 28 is 0x1C and gives 12, while the two larger
      // values give 15. Without the mask they would index far outside a table of sixteen.
      EXPECT_EQ (Bt.record.List ("texts").back ()["colour"], Index & 0x0F);
    }
  });
}

TEST (Drawing, MeasureOfEmptyAndUnknownText)
{
  Machine M{ WithModes ({ { 1920, 1080 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    auto Width = Driver<TextWidthFn> (Bt, "TextWidth");
    CHAR16 Empty[]   = { 0 };
    CHAR16 Unknown[] = { 0xE000, 0xE001, 0 };  // private use: not in the font
    EXPECT_EQ (Width (Empty), 0u);
    EXPECT_EQ (Width (Unknown), 0u);
    EXPECT_EQ (Width (nullptr), 0u);
    // No leak: every glyph image went back to the pool.
    const size_t Live = Bt.pool.LiveCount ();
    // A character the font lacks must not spoil the measure of its neighbours, so the known letter
    // still gives a width.
    CHAR16 Known[] = { 'A', 0xE000, 0 };
    EXPECT_GT (Width (Known), 0u);
    EXPECT_EQ (Bt.pool.LiveCount (), Live);
  });
}

TEST (Drawing, TextWithoutPoolDrawsNothing)
{
  Machine  M{ WithModes ({ { 1920, 1080 } }, 0) };
  BootPlan Plan;
  // The fault is tied to the size of EFI_IMAGE_OUTPUT. Ready runs under the same plan and must
  // still succeed, so it is the text draw that meets the failure.
  Plan.faults.Add (Fault ("AllocatePool", {}, sizeof (EFI_IMAGE_OUTPUT)));
  M.RunBoot (Plan, [&](Boot &Bt) {
    Ready (Bt);
    CHAR16 Text[] = { 'x', 0 };
    EXPECT_EQ (Driver<DrawTextFn> (Bt, "DrawText") (10, 10, 21, 15, Text), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Count (Bt, "texts"), 0u);
  });
}

TEST (Drawing, MissingProtocolsAreReported)
{
  struct Case {
    const char  *name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void        (*setup) (DisplaySpec &);
    EFI_STATUS  status;
  } Cases[] = {
    { "no font", [](DisplaySpec &S) { S.font = false; }, EFI_NOT_FOUND },
    { "no decoder", [](DisplaySpec &S) { S.decoder = false; }, EFI_NOT_FOUND },
    { "no graphics output", [](DisplaySpec &S) { S.present = false; }, EFI_INVALID_PARAMETER },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    C.setup (Config.display);
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      // Called directly and not through Ready, which would assert success.
      EXPECT_EQ (Driver<StatusFn> (Bt, "EnsureDrawingProtocols") (), C.status);
      // Nothing is drawn, and the next call tries again.
      EXPECT_EQ (Driver<ProgressFn> (Bt, "UpdateProgress") (0), C.status);
      // A drawn value leaves at most 100 here, so 101 matches no percentage. Had the failed call
      // stored its 0, the next call with 0 would pass for a repeat and draw nothing.
      EXPECT_EQ (Global<UINTN> (Bt, "mLastCompletion"), 101u);
      EXPECT_EQ (Count (Bt, "pictures"), 0u);
      EXPECT_EQ (Count (Bt, "texts"), 0u);
    });
  }
}

TEST (Drawing, PicturesFromTheFirmwareVolume)
{
  struct Case {
    const char  *name;
    bool        missing;
    bool        corrupt;
    EFI_STATUS  status;
  } Cases[] = {
    { "present", false, false, EFI_SUCCESS },
    { "missing", true, false, EFI_NOT_FOUND },
    { "does not decode", false, true, EFI_UNSUPPORTED },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    if (C.missing) {
      Config.display.missingPictures.push_back (gStepMarkPictureGuid);
    }
    if (C.corrupt) {
      Config.display.corruptPictures.push_back (gStepMarkPictureGuid);
    }
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels = nullptr;
      UINTN W = 0, H = 0;
      // Taken after Ready, so that what the set-up itself allocated does not enter the comparison.
      const size_t Live = Bt.pool.LiveCount ();
      EXPECT_EQ (Driver<LoadPictureFn> (Bt, "LoadPicture") (&gStepMarkPictureGuid, &Pixels, &W, &H), C.status);
      if (C.status == EFI_SUCCESS) {
        EXPECT_EQ (W, 4u);
        EXPECT_EQ (H, 10u);
        // The section went back to the pool, the pixels are the caller's.
        EXPECT_EQ (Bt.pool.LiveCount (), Live + 1);
        // On success the caller owns the pixel buffer and gives it back with FreePool.
        Bt.BootServices ()->FreePool (Pixels);
      } else {
        // On failure the pointer stays null and the pool count is unchanged, so a caller has
        // nothing to free. That covers the picture that is found but does not decode as well.
        EXPECT_EQ (Pixels, nullptr);
        EXPECT_EQ (Bt.pool.LiveCount (), Live);
      }
    });
  }
}

// A transfer that would leave the screen is cut to what lies on it.
TEST (Drawing, TransfersStayOnTheScreen)
{
  Machine M{ WithModes ({ { 1024, 768 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels (40 * 30);
    auto Blt = Driver<BltPictureFn> (Bt, "BltPicture");
    // Cut at the right and lower edges: 1024 - 1000 leaves 24 columns and 768 - 750 leaves 18
    // rows.
    Blt (Pixels.data (), 1000, 750, 40, 30);
    // The negative position wraps to a huge unsigned value, which has to be read as 15 pixels left
    // of the screen: the transfer starts at source column 15 and keeps 25 of the 40 columns.
    Blt (Pixels.data (), static_cast<UINTN>(-15), 5, 40, 30);
    // Starts beyond the last column, so nothing is left to transfer; that is why four calls leave
    // three records.
    Blt (Pixels.data (), 2000, 5, 40, 30);
    Blt (Pixels.data (), 100, 100, 40, 30);
    const auto &All = Bt.record.List ("pictures");
    ASSERT_EQ (All.size (), 3u);
    EXPECT_EQ (All[0]["width"], 24);
    EXPECT_EQ (All[0]["height"], 18);
    // Delta is the length of a source row in bytes, 40 pixels of 4 bytes. A narrowed transfer
    // needs it, or each row would be read from the wrong place in the buffer.
    EXPECT_EQ (All[0]["delta"], 160);
    EXPECT_EQ (All[1]["x"], 0);
    EXPECT_EQ (All[1]["source_x"], 15);
    EXPECT_EQ (All[1]["width"], 25);
    // At full width the rows follow each other without a gap, and zero says just that.
    EXPECT_EQ (All[2]["delta"], 0);
    for (const auto &T : All) {
      EXPECT_FALSE (T.contains ("status"));
    }
  });
}

}  // namespace
}  // namespace vk::test
