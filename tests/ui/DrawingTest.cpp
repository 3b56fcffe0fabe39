// The drawing primitives: protocols, pictures, text and its measure.
#include "support/UiHarness.h"

namespace vk::test {
namespace {


void Ready (Boot &Bt)
{
  ASSERT_EQ (Driver (Bt, seam::EnsureDrawingProtocols) (), EFI_SUCCESS);
  Driver (Bt, seam::InitFontInfo) ();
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
    EXPECT_EQ (Driver (Bt, seam::DrawText) (100, 200, 32, 12, Text), EFI_SUCCESS);
    const auto &Drawn = Bt.record.List ("texts").back ();
    EXPECT_EQ (Drawn["text"], "HE");
    EXPECT_EQ (Drawn["x"], 100);
    EXPECT_EQ (Drawn["y"], 200);
    EXPECT_EQ (Drawn["size"], 32);
    EXPECT_EQ (Drawn["colour"], 12);
    EXPECT_EQ (Drawn["font"], "ttf");
    const uint32_t W = Drawn["width"];
    EXPECT_GT (PixelsOf (D, 0xFF0000, 100, 200, 100 + W, 232), 50u);
    EXPECT_GT (PixelsOf (D, 0x000000, 100, 200, 100 + W, 232), 50u);
    EXPECT_EQ (PixelsOf (D, 0x404040, 100, 208, 100 + W, 224), 0u);
    // The measure is what the draw gives.
    EXPECT_EQ (Driver (Bt, seam::TextWidth) (Text), W);
  });
}

// A font service without the driver's font draws with the system font (as
// EDK II's HII database does, and OVMF without a "ttf" package): the measure
// follows it, so centred lines are still centred.
TEST (Drawing, CentredLinesWithoutTheNamedFont)
{
  MachineConfig Config = WithModes ({ { 1280, 800 } }, 0);
  Config.display.fontNames.clear ();
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    CHAR16 Text[] = { 'H', 'E', 0 };
    EXPECT_EQ (Driver (Bt, seam::TextWidth) (Text), 2u * EFI_GLYPH_WIDTH);
    EFI_STATUS Status = EFI_ABORTED;
    EXPECT_EQ (Driver (Bt, seam::ShowResult) (&Status), EFI_SUCCESS);
    const auto &Texts = Bt.record.List ("texts");
    ASSERT_EQ (Texts.size (), 3u);
    for (const auto &T : Texts) {
      SCOPED_TRACE (T["text"].get<std::string> ());
      EXPECT_TRUE (T.value ("system_font", false));
      EXPECT_EQ (T["width"], T["text"].get<std::string> ().size () * EFI_GLYPH_WIDTH);
      EXPECT_EQ (T["x"], CentredX (Bt, T));
    }
  });
}

// The masks the driver's font lookups and draws carry, through the font
// service of the boot under test.
struct FontCalls {
  static inline EFI_HII_GET_FONT_INFO       original      = nullptr;
  static inline EFI_HII_STRING_TO_IMAGE     originalDraw  = nullptr;
  static inline EFI_HII_GET_GLYPH           originalGlyph = nullptr;
  static inline bool                        exactMatches  = false;   // a service that honours mask 0
  static inline std::vector<EFI_FONT_INFO_MASK> lookups;
  static inline std::vector<EFI_FONT_INFO_MASK> draws;

  static EFI_STATUS EFIAPI GetFontInfo (CONST EFI_HII_FONT_PROTOCOL *This, EFI_FONT_HANDLE *Handle, CONST EFI_FONT_DISPLAY_INFO *In,
                                        EFI_FONT_DISPLAY_INFO **Out, CONST EFI_STRING String)
  {
    lookups.push_back (In->FontInfoMask);
    if (exactMatches && In->FontInfoMask == 0) {
      return EFI_SUCCESS;
    }
    return original (This, Handle, In, Out, String);
  }

  static EFI_STATUS EFIAPI StringToImage (CONST EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags, CONST EFI_STRING String,
                                          CONST EFI_FONT_DISPLAY_INFO *Info, EFI_IMAGE_OUTPUT **Blt, UINTN X, UINTN Y,
                                          EFI_HII_ROW_INFO **Rows, UINTN *RowCount, UINTN *Columns)
  {
    draws.push_back (Info->FontInfoMask);
    if (!exactMatches || Info->FontInfoMask != 0) {
      return originalDraw (This, Flags, String, Info, Blt, X, Y, Rows, RowCount, Columns);
    }
    // Such a service draws (and measures) the font an exact request names:
    // the platform's does for this mask.
    auto *Record = const_cast<EFI_FONT_DISPLAY_INFO *>(Info);
    Record->FontInfoMask = EFI_FONT_INFO_ANY_STYLE;
    const EFI_STATUS Status = originalDraw (This, Flags, String, Record, Blt, X, Y, Rows, RowCount, Columns);
    Record->FontInfoMask = 0;
    return Status;
  }

  static EFI_STATUS EFIAPI GetGlyph (CONST EFI_HII_FONT_PROTOCOL *This, CONST CHAR16 Char, CONST EFI_FONT_DISPLAY_INFO *Info,
                                     EFI_IMAGE_OUTPUT **Blt, UINTN *Baseline)
  {
    if (!exactMatches || Info->FontInfoMask != 0) {
      return originalGlyph (This, Char, Info, Blt, Baseline);
    }
    auto *Record = const_cast<EFI_FONT_DISPLAY_INFO *>(Info);
    Record->FontInfoMask = EFI_FONT_INFO_ANY_STYLE;
    const EFI_STATUS Status = originalGlyph (This, Char, Record, Blt, Baseline);
    Record->FontInfoMask = 0;
    return Status;
  }

  static void Wrap (Display &D, bool ExactMatches)
  {
    originalGlyph = D.font.protocol.GetGlyph;
    D.font.protocol.GetGlyph = GetGlyph;
    original     = D.font.protocol.GetFontInfo;
    originalDraw = D.font.protocol.StringToImage;
    exactMatches = ExactMatches;
    lookups.clear ();
    draws.clear ();
    D.font.protocol.GetFontInfo   = GetFontInfo;
    D.font.protocol.StringToImage = StringToImage;
  }
};

// EDK II's HII database matches no font for an exact request (mask 0): the
// driver asks for the named font at the same size with any style once more,
// only when the exact lookup found nothing, and draws with the mask that
// found it (or exact again when neither did).
TEST (Drawing, FontAskedExactlyThenInAnyStyle)
{
  constexpr EFI_FONT_INFO_MASK AnyStyle = EFI_FONT_INFO_ANY_STYLE;
  struct Case {
    const char                      *name;
    bool                            registered;
    bool                            exactMatches;
    std::vector<EFI_FONT_INFO_MASK> lookups;   // for one DrawText
    EFI_FONT_INFO_MASK              drawn;
    bool                            systemFont;
  } Cases[] = {
    { "EDK II's matching: found in any style", true, false, { 0, AnyStyle }, AnyStyle, false },
    { "a service that matches exactly: no second look", true, true, { 0 }, 0, false },
    { "no such font: exact again", false, false, { 0, AnyStyle }, 0, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config = WithModes ({ { 1920, 1080 } }, 0);
    if (!C.registered) {
      Config.display.fontNames.clear ();
    }
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      FontCalls::Wrap (*Display::Of (Bt), C.exactMatches);
      CHAR16 Text[] = { 'H', 'E', 0 };
      EXPECT_EQ (Driver (Bt, seam::DrawText) (100, 200, 48, 15, Text), EFI_SUCCESS);
      EXPECT_EQ (FontCalls::lookups, C.lookups);
      EXPECT_EQ (FontCalls::draws, std::vector<EFI_FONT_INFO_MASK> ({ C.drawn }));
      const auto &Drawn = Bt.record.List ("texts").back ();
      EXPECT_EQ (Drawn.value ("system_font", false), C.systemFont);
      EXPECT_EQ (Drawn["size"], C.systemFont ? EFI_GLYPH_HEIGHT : 48);
      // The measure looks the font up the same way and agrees with the draw.
      FontCalls::lookups.clear ();
      EXPECT_EQ (Driver (Bt, seam::TextWidth) (Text), Drawn["width"].get<UINTN> ());
      EXPECT_EQ (FontCalls::lookups, C.lookups);
    });
  }
}

TEST (Drawing, ColourIndexBeyondTheTableUsesItsLowBits)
{
  Machine M{ WithModes ({ { 1024, 768 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    CHAR16 Text[] = { 'x', 0 };
    for (UINTN Index : { UINTN{ 28 }, UINTN{ 0xFFFFFFFF }, MAX_UINTN }) {
      Driver (Bt, seam::DrawText) (10, 10, 21, Index, Text);
      EXPECT_EQ (Bt.record.List ("texts").back ()["colour"], Index & 0x0F);
    }
  });
}

TEST (Drawing, MeasureOfEmptyAndUnknownText)
{
  Machine M{ WithModes ({ { 1920, 1080 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    auto Width = Driver (Bt, seam::TextWidth);
    CHAR16 Empty[]   = { 0 };
    CHAR16 Unknown[] = { 0xE000, 0xE001, 0 };  // private use: not in the font
    EXPECT_EQ (Width (Empty), 0u);
    EXPECT_EQ (Width (Unknown), 0u);
    EXPECT_EQ (Width (nullptr), 0u);
    // No leak: every glyph image went back to the pool.
    const size_t Live = Bt.pool.LiveCount ();
    CHAR16 Known[] = { 'A', 'b', 0 };
    EXPECT_GT (Width (Known), 0u);
    EXPECT_EQ (Bt.pool.LiveCount (), Live);
    // The "ttf" packages have no U+FFFD, as the OVMF test platform's: GetGlyph
    // answers a character they lack as it answers for a font that is not
    // there, and the string is measured as the system font's cells (whose
    // display length a private-use character has none of).
    CHAR16 Mixed[] = { 'A', 0xE000, 0 };
    EXPECT_EQ (Width (Mixed), 0u);
    EXPECT_EQ (Bt.pool.LiveCount (), Live);
  });
}

TEST (Drawing, TextWithoutPoolDrawsNothing)
{
  Machine  M{ WithModes ({ { 1920, 1080 } }, 0) };
  BootPlan Plan;
  Plan.faults.Add (Fault ("AllocatePool", {}, sizeof (EFI_IMAGE_OUTPUT)));
  M.RunBoot (Plan, [&](Boot &Bt) {
    Ready (Bt);
    CHAR16 Text[] = { 'x', 0 };
    EXPECT_EQ (Driver (Bt, seam::DrawText) (10, 10, 21, 15, Text), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Count (Bt, "texts"), 0u);
  });
}

TEST (Drawing, MissingProtocolsAreReported)
{
  struct Case {
    const char  *name;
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
      EXPECT_EQ (Driver (Bt, seam::EnsureDrawingProtocols) (), C.status);
      // Nothing is drawn, and the next call tries again.
      EXPECT_EQ (Driver (Bt, seam::UpdateProgress) (0), C.status);
      EXPECT_EQ (Screen (Bt).Progress, ProgressNotStarted);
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
      const size_t Live = Bt.pool.LiveCount ();
      EXPECT_EQ (Driver (Bt, seam::LoadPicture) (&gStepMarkPictureGuid, &Pixels, &W, &H), C.status);
      if (C.status == EFI_SUCCESS) {
        EXPECT_EQ (W, 4u);
        EXPECT_EQ (H, 10u);
        // The section went back to the pool, the pixels are the caller's.
        EXPECT_EQ (Bt.pool.LiveCount (), Live + 1);
        Bt.BootServices ()->FreePool (Pixels);
      } else {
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
    auto Blt = Driver (Bt, seam::BltPicture);
    Blt (Pixels.data (), 1000, 750, 40, 30);
    Blt (Pixels.data (), static_cast<UINTN>(-15), 5, 40, 30);
    Blt (Pixels.data (), 2000, 5, 40, 30);
    Blt (Pixels.data (), 100, 100, 40, 30);
    const auto &All = Bt.record.List ("pictures");
    ASSERT_EQ (All.size (), 3u);
    EXPECT_EQ (All[0]["width"], 24);
    EXPECT_EQ (All[0]["height"], 18);
    EXPECT_EQ (All[0]["delta"], 160);
    EXPECT_EQ (All[1]["x"], 0);
    EXPECT_EQ (All[1]["source_x"], 15);
    EXPECT_EQ (All[1]["width"], 25);
    EXPECT_EQ (All[2]["delta"], 0);
    for (const auto &T : All) {
      EXPECT_FALSE (T.contains ("status"));
    }
  });
}

}  // namespace
}  // namespace vk::test
