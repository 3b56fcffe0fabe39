// The elements of the update screen, at the positions the layout gives.
#include "support/UiHarness.h"

namespace vk::test {
namespace {

void Ready (Boot &Bt)
{
  ASSERT_EQ (Driver (Bt, seam::EnsureDrawingProtocols) (), EFI_SUCCESS);
  Driver (Bt, seam::InitFontInfo) ();
}

TEST (ScreenElements, BatteryPictureByCharge)
{
  struct Case {
    uint8_t          status;
    uint8_t          charge;
    const EFI_GUID  *picture;
  } Cases[] = {
    { 3, 0, &gNoBatteryPictureGuid },        { 3, 1, &gBattery1To20PictureGuid },     { 3, 20, &gBattery1To20PictureGuid },
    { 3, 21, &gBattery21To50PictureGuid },   { 3, 50, &gBattery21To50PictureGuid },   { 3, 51, &gBattery51To80PictureGuid },
    { 3, 80, &gBattery51To80PictureGuid },   { 3, 81, &gBattery81To100PictureGuid },  { 3, 100, &gBattery81To100PictureGuid },
    { 3, 101, &gNoBatteryPictureGuid },      { 3, 255, &gNoBatteryPictureGuid },      { 1, 90, &gNoBatteryPictureGuid },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (std::to_string (C.status) + "/" + std::to_string (C.charge));
    Machine M{ WithPower (WithModes ({ { 1920, 1080 } }, 0), C.status, C.charge) };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      Driver (Bt, seam::DrawBatteryPicture) ();
      const auto &All = Bt.record.List ("pictures");
      ASSERT_EQ (All.size (), 1u);
      EXPECT_EQ (All[0]["guid"], GuidToString (*C.picture));
      EXPECT_EQ (All[0]["x"], 1920 * 880 / 1000);
      EXPECT_EQ (All[0]["y"], 1080 * 50 / 1000);
    });
  }
}

TEST (ScreenElements, AcPictureByStatusBit)
{
  for (uint8_t Status : { uint8_t{ 0 }, uint8_t{ 1 }, uint8_t{ 2 }, uint8_t{ 0xFF } }) {
    SCOPED_TRACE (Status);
    Machine M{ WithPower (WithModes ({ { 1024, 768 } }, 0), Status, 50) };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      Driver (Bt, seam::DrawAcPicture) ();
      const auto &T = Bt.record.List ("pictures").at (0);
      EXPECT_EQ (T["guid"], GuidToString ((Status & 1) != 0 ? gAcPresentPictureGuid : gAcAbsentPictureGuid));
      EXPECT_EQ (T["x"], 1024 * 930 / 1000);
      EXPECT_EQ (T["y"], 768 * 50 / 1000);
    });
  }
}

TEST (ScreenElements, FrameFixesTheBar)
{
  for (DisplayMode Mode : { DisplayMode{ 1920, 1080 }, DisplayMode{ 1024, 768 } }) {
    Machine M{ WithModes ({ Mode }, 0) };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      Driver (Bt, seam::DrawFrame) ();
      const auto &T = Bt.record.List ("pictures").at (0);
      const uint64_t W = T["width"], H = T["height"];
      EXPECT_EQ (T["x"], (Mode.width - W) / 2);
      EXPECT_EQ (T["y"], Mode.height * 382 / 1000 - H / 2);
      EXPECT_EQ (Layout (Bt).BarLeft, (Mode.width - W) / 2);
      EXPECT_EQ (Layout (Bt).BarLength, W - 60);
    });
  }
  // Without the picture the bar keeps its place.
  MachineConfig Config = WithModes ({ { 1920, 1080 } }, 0);
  Config.display.missingPictures.push_back (gFramePictureGuid);
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    Layout (Bt).BarLeft   = 7;
    Layout (Bt).BarLength = 9;
    Driver (Bt, seam::DrawFrame) ();
    EXPECT_EQ (Count (Bt, "pictures"), 0u);
    EXPECT_EQ (Layout (Bt).BarLeft, 7u);
    EXPECT_EQ (Layout (Bt).BarLength, 9u);
  });
}

TEST (ScreenElements, KeepAttachedMessage)
{
  struct Case {
    DisplayMode  mode;
    bool         small;
    bool         optional;
    const char   *text;
    unsigned     size;
  } Cases[] = {
    { { 1920, 1080 }, false, false, "Please keep AC and battery attached while updating", 32 },
    { { 1920, 1080 }, false, true, "Please keep AC attached while updating", 32 },
    { { 1024, 768 }, true, false, "Please keep AC and battery attached while updating", 18 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.text);
    Machine M{ WithModes ({ C.mode }, 0) };
    SetBatteryOptional (M, C.optional);
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      Screen (Bt).SmallLayout = C.small;
      Driver (Bt, seam::DrawKeepAttachedMessage) ();
      const auto &T = Bt.record.List ("texts").at (0);
      EXPECT_EQ (T["text"], C.text);
      EXPECT_EQ (T["size"], C.size);
      EXPECT_EQ (T["colour"], 7);
      EXPECT_EQ (T["y"], C.mode.height * 920 / 1000);
      EXPECT_EQ (T["x"], CentredX (Bt, T));
    });
  }
}

TEST (ScreenElements, VersionBlockAndMiddleRow)
{
  struct Case {
    const char   *name;
    DisplayMode  mode;
    bool         small;
    bool         ec;
    std::vector<std::pair<std::string, unsigned>> block;  // text, Y in thousandths
  } Cases[] = {
    { "BIOS only", { 1920, 1080 }, false, false, { { "BIOS: 1.02", 900 } } },
    { "with EC image", { 1920, 1080 }, false, true,
      { { "BIOS: 1.02", 900 }, { "EC: ", 920 }, { "PD1: 3.1", 940 }, { "PD2: 3.2", 960 } } },
    { "small layout", { 1024, 768 }, true, false, { { "BIOS: 1.02", 900 } } },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithModes ({ C.mode }, 0) };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      SetVersion (Bt, &UPDATE_VERSIONS::NewBios, u"1.02");
      SetVersion (Bt, &UPDATE_VERSIONS::Pd1, u"3.1");
      SetVersion (Bt, &UPDATE_VERSIONS::Pd2, u"3.2");
      Screen (Bt).Versions.EcImagePresent = C.ec;
      Screen (Bt).SmallLayout    = C.small;
      Driver (Bt, seam::DrawVersionBlock) ();
      const auto &Texts = Bt.record.List ("texts");
      ASSERT_EQ (Texts.size (), C.block.size ());
      for (size_t I = 0; I < C.block.size (); I++) {
        EXPECT_EQ (Texts[I]["text"], C.block[I].first);
        EXPECT_EQ (Texts[I]["x"], C.mode.width * 850 / 1000);
        EXPECT_EQ (Texts[I]["y"], C.mode.height * C.block[I].second / 1000);
        EXPECT_EQ (Texts[I]["size"], C.small ? 13 : 21);
      }
      Layout (Bt).BarLeft = 33;
      Driver (Bt, seam::DrawNewBiosLine) ();
      Driver (Bt, seam::DrawCurrentBiosLine) ();
      Driver (Bt, seam::DrawVersionArrow) ();
      const size_t N = Texts.size ();
      EXPECT_EQ (Texts[N - 3]["x"], C.small ? 700 : C.mode.width * 600 / 1000);
      EXPECT_EQ (Texts[N - 3]["text"], "BIOS: 1.02");
      EXPECT_EQ (Texts[N - 2]["x"], 33);
      EXPECT_EQ (Texts[N - 1]["text"], "--->");
      EXPECT_EQ (Texts[N - 1]["x"], C.mode.width / 2);
      EXPECT_EQ (Texts[N - 1]["size"], 32);
      for (size_t I = N - 3; I < N; I++) {
        EXPECT_EQ (Texts[I]["y"], C.mode.height * 600 / 1000);
      }
      // The EC part of the run puts its two lines in the same row.
      Driver (Bt, seam::DrawNewEcLine) ();
      Driver (Bt, seam::DrawCurrentEcLine) ();
      const size_t E = Texts.size ();
      ASSERT_EQ (E, N + 2);
      EXPECT_EQ (Texts[E - 2]["x"], C.small ? 700 : C.mode.width * 600 / 1000);
      EXPECT_EQ (Texts[E - 1]["x"], 33);
      for (size_t I = E - 2; I < E; I++) {
        EXPECT_EQ (Texts[I]["text"].get<std::string> ().rfind ("EC: ", 0), 0u);
        EXPECT_EQ (Texts[I]["y"], C.mode.height * 600 / 1000);
        EXPECT_EQ (Texts[I]["size"], Texts[N - 3]["size"]);
      }
    });
  }
}

// A new version that does not fit beside its prefix leaves the prefix alone.
TEST (ScreenElements, LineThatDoesNotFitShowsThePrefix)
{
  Machine M{ WithModes ({ { 1920, 1080 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    for (const auto &[Version, Shown] : std::vector<std::pair<std::u16string, std::string>>{
           { std::u16string (25, u'7'), "BIOS: " + std::string (25, '7') }, { std::u16string (26, u'7'), "BIOS: " } }) {
      SetVersion (Bt, &UPDATE_VERSIONS::NewBios, Version);
      Driver (Bt, seam::DrawNewBiosLine) ();
      EXPECT_EQ (Bt.record.List ("texts").back ()["text"], Shown);
    }
  });
}

TEST (ScreenElements, VersionLineCover)
{
  struct Case {
    const char   *name;
    DisplayMode  mode;
    bool         small;
    bool         drawn;
  } Cases[] = {
    { "full size", { 1920, 1080 }, false, true },
    { "small layout: narrower and shorter", { 1024, 768 }, true, true },
    { "small layout on a screen whose 3/10 exceed the picture", { 4000, 1080 }, true, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithModes ({ C.mode }, 0) };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      Screen (Bt).SmallLayout = C.small;
      Layout (Bt).BarLeft = 32;
      Driver (Bt, seam::DrawVersionLineCover) ();
      const auto &All = Bt.record.List ("pictures");
      ASSERT_EQ (All.size (), C.drawn ? 1u : 0u);
      if (C.drawn) {
        const Bytes Stored = StoredPicture (gVersionLineCoverPictureGuid);
        const uint32_t W = Stored[18] | Stored[19] << 8, H = Stored[22] | Stored[23] << 8;
        EXPECT_EQ (All[0]["x"], 32);
        EXPECT_EQ (All[0]["y"], C.mode.height * 600 / 1000);
        EXPECT_EQ (All[0]["width"], C.small ? W - C.mode.width * 3 / 10 : W);
        EXPECT_EQ (All[0]["height"], C.small ? H - 20 : H);
        EXPECT_EQ (All[0]["delta"], 0);
      }
    });
  }
}

TEST (ScreenElements, InstalledBiosVersionBesideItsPrefix)
{
  struct Case {
    size_t       length;
    bool         shown;
  } Cases[] = { { 25, true }, { 26, false }, { 31, false }, { 32, false } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.length);
    MachineConfig Config = WithModes ({ { 1920, 1080 } }, 0);
    Config.flash.biosVersion = std::string (C.length, 'B');
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      Ready (Bt);
      Driver (Bt, seam::DrawCurrentBiosLine) ();
      EXPECT_EQ (Bt.record.List ("texts").at (0)["text"], C.shown ? "BIOS: " + std::string (C.length, 'B') : "BIOS: ");
    });
  }
}

TEST (ScreenElements, ThirdPdMovesTheBlockUp)
{
  MachineConfig Config = WithModes ({ { 1920, 1080 } }, 0);
  WithThirdPd (Config);
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    Ready (Bt);
    SetVersion (Bt, &UPDATE_VERSIONS::Pd3, u"3.3");
    Screen (Bt).Versions.EcImagePresent = TRUE;
    Driver (Bt, seam::DrawVersionBlock) ();
    const std::vector<std::pair<std::string, unsigned>> Block = {
      { "BIOS: ", 880 }, { "EC: ", 900 }, { "PD1: ", 920 }, { "PD2: ", 940 }, { "PD3: 3.3", 960 } };
    const auto &Texts = Bt.record.List ("texts");
    ASSERT_EQ (Texts.size (), Block.size ());
    for (size_t I = 0; I < Block.size (); I++) {
      EXPECT_EQ (Texts[I]["text"], Block[I].first);
      EXPECT_EQ (Texts[I]["y"], 1080 * Block[I].second / 1000);
    }
    Driver (Bt, seam::DrawCompletionMark) ();
    EXPECT_EQ (Bt.record.List ("pictures").back ()["y"], 1080 * 880 / 1000);
  });
}

}  // namespace
}  // namespace vk::test
