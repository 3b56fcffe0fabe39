// The progress screen driven the way the flash tool drives it.
#include "support/UiHarness.h"

namespace vk::test {
namespace {

// 1920 x 1080: the frame is 960 wide, so the bar starts at 480 and travels
// 900 pixels; its row is at 540.
constexpr uint64_t kBarLeft = 480, kBarLength = 900, kRow = 540;

MachineConfig Large ()
{
  return WithModes ({ { 1920, 1080 } }, 0);
}

UINTN Call (Boot &Bt, UINTN Value)
{
  return Driver (Bt, seam::UpdateProgress) (Value);
}

std::vector<uint64_t> Xs (const std::vector<nlohmann::json> &List)
{
  std::vector<uint64_t> Out;
  for (const auto &T : List) {
    Out.push_back (T["x"]);
  }
  return Out;
}

std::vector<uint64_t> Marks (uint64_t Count)
{
  std::vector<uint64_t> Out;
  for (uint64_t K = 0; K < Count; K++) {
    Out.push_back (kBarLeft + K * kBarLength / 20);
  }
  return Out;
}

size_t Timers (Boot &Bt)
{
  return Bt.record.List ("timers").size ();
}

// Once the animation's timers are gone, a second passing draws nothing more.
void ExpectNothingDrawnAsTimePasses (Boot &Bt)
{
  const size_t After = Count (Bt, "pictures");
  Bt.Advance (1000000000);
  EXPECT_EQ (Count (Bt, "pictures"), After);
}

TEST (Progress, FirstCallBuildsTheScreen)
{
  Machine M{ WithPower (Large (), 3, 100) };
  M.RunBoot ({}, [&](Boot &Bt) {
    ASSERT_EQ (Call (Bt, 0), EFI_SUCCESS);
    EXPECT_EQ (Transfers (Bt, gFramePictureGuid).size (), 1u);
    const auto Runner = Transfers (Bt, gRunnerPictureAGuid);
    ASSERT_EQ (Runner.size (), 1u);
    EXPECT_EQ (Runner[0]["x"], kBarLeft);
    EXPECT_EQ (Runner[0]["y"], kRow);
    EXPECT_EQ (Xs (Transfers (Bt, gBarPiecePictureGuid)), std::vector<uint64_t>{ kBarLeft });
    const auto Step = Transfers (Bt, gStepMarkPictureGuid);
    ASSERT_EQ (Step.size (), 1u);
    EXPECT_EQ (Step[0]["x"], kBarLeft);
    EXPECT_EQ (Step[0]["y"], kRow + 20);
    EXPECT_EQ (Transfers (Bt, gAcPresentPictureGuid).size (), 1u);
    EXPECT_EQ (Transfers (Bt, gBattery81To100PictureGuid).size (), 1u);
    EXPECT_EQ (AllTexts (Bt), (std::vector<std::string>{ "Please keep AC and battery attached while updating", "BIOS: ", "BIOS: VK.01.00.0001",
                                                         "BIOS: ", "--->" }));
    ASSERT_EQ (Timers (Bt), 1u);
    EXPECT_EQ (Bt.record.List ("timers")[0]["period_100ns"], 3000000);
    EXPECT_EQ (Bt.record.List ("timers")[0]["type"], TimerPeriodic);
    EXPECT_FALSE (Screen (Bt).SmallLayout);
    EXPECT_EQ (Screen (Bt).Progress, ProgressRunning);
  });
}

TEST (Progress, RepeatedValueDrawsNothingAndMarksFollowTheEnd)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    Call (Bt, 10);
    const size_t Pictures = Count (Bt, "pictures"), Texts = Count (Bt, "texts");
    Call (Bt, 10);
    EXPECT_EQ (Count (Bt, "pictures"), Pictures);
    EXPECT_EQ (Count (Bt, "texts"), Texts);
    Call (Bt, 20);
    EXPECT_EQ (Layout (Bt).BarEndX, kBarLeft + kBarLength / 5);
    EXPECT_EQ (Xs (Transfers (Bt, gStepMarkPictureGuid, Pictures)), Marks (5));
    EXPECT_EQ (Timers (Bt), 1u);
  });
}

TEST (Progress, HundredWithoutEcImage)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    Bt.Advance (1000000000);
    const size_t From = Count (Bt, "pictures"), Texts = Count (Bt, "texts");
    Call (Bt, 100);
    EXPECT_EQ (Layout (Bt).BarEndX, kBarLeft + kBarLength);
    EXPECT_EQ (Xs (Transfers (Bt, gStepMarkPictureGuid, From)), Marks (21));
    // Pieces from the runner's old place, one width (60) apart, to the far
    // end; the next runner goes at the end.
    std::vector<uint64_t> Pieces;
    for (uint64_t X = kBarLeft; X <= kBarLeft + kBarLength; X += 60) {
      Pieces.push_back (X);
    }
    EXPECT_EQ (Xs (Transfers (Bt, gBarPiecePictureGuid, From)), Pieces);
    const auto Mark = Transfers (Bt, gCompletionMarkPictureGuid, From);
    ASSERT_EQ (Mark.size (), 1u);
    EXPECT_EQ (Mark[0]["x"], 1920 * 830 / 1000);
    EXPECT_EQ (Mark[0]["y"], 1080 * 900 / 1000);
    EXPECT_TRUE (Transfers (Bt, gVersionLineCoverPictureGuid, From).empty ());
    EXPECT_EQ (Count (Bt, "texts"), Texts);
    EXPECT_EQ (Layout (Bt).TickEvent.Get (), nullptr);
    EXPECT_EQ (Screen (Bt).Progress, ProgressBiosDone);
    // The tick is gone.
    ExpectNothingDrawnAsTimePasses (Bt);
  });
}

TEST (Progress, HundredWithEcImageSwitchesTheMiddleRow)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Screen (Bt).Versions.EcImagePresent = TRUE;
    Call (Bt, 0);
    const size_t From = Count (Bt, "pictures"), Texts = Count (Bt, "texts");
    Call (Bt, 100);
    EXPECT_EQ (Layout (Bt).BarEndX, kBarLeft + kBarLength * 400 / 1000);
    EXPECT_EQ (Xs (Transfers (Bt, gStepMarkPictureGuid, From)), Marks (9));
    const auto Cover = Transfers (Bt, gVersionLineCoverPictureGuid, From);
    ASSERT_EQ (Cover.size (), 1u);
    EXPECT_EQ (Cover[0]["x"], kBarLeft);
    EXPECT_EQ (Cover[0]["y"], 1080 * 600 / 1000);
    EXPECT_EQ (AllTexts (Bt, Texts), (std::vector<std::string>{ "EC: VK-EC-RO-1.0.0", "EC: ", "--->" }));
  });
}

TEST (Progress, LowerValueRebuildsTheScreen)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    Call (Bt, 60);
    EFI_EVENT First = Layout (Bt).TickEvent.Get ();
    const size_t Live = Bt.events.LiveCount ();
    Call (Bt, 50);
    EXPECT_EQ (Transfers (Bt, gFramePictureGuid).size (), 2u);
    EXPECT_EQ (Timers (Bt), 2u);
    EXPECT_NE (Layout (Bt).TickEvent.Get (), nullptr);
    EXPECT_EQ (Bt.events.LiveCount (), Live);  // the old timer was closed
    EXPECT_TRUE (Bt.events.IsEvent (Layout (Bt).TickEvent.Get ()));
    (void)First;
    EXPECT_EQ (Layout (Bt).BarEndX, kBarLeft + kBarLength / 2);
  });
}

TEST (Progress, EndBlinkAfterTheSecondHundred)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    Call (Bt, 100);
    const size_t Pictures = Count (Bt, "pictures"), Timer = Timers (Bt);
    EXPECT_EQ (Call (Bt, 40), EFI_SUCCESS);
    EXPECT_EQ (Count (Bt, "pictures"), Pictures);
    Call (Bt, 100);
    EXPECT_EQ (Timers (Bt), Timer + 1);
    Bt.Advance (300000000);
    const auto Blink = Transfers (Bt, gRunnerPictureAGuid, Pictures);
    const auto BlinkB = Transfers (Bt, gRunnerPictureBGuid, Pictures);
    ASSERT_EQ (Blink.size () + BlinkB.size (), 1u);
    EXPECT_EQ ((Blink.empty () ? BlinkB : Blink)[0]["x"], kBarLeft + kBarLength);
    EXPECT_EQ ((Blink.empty () ? BlinkB : Blink)[0]["tpl"], TPL_NOTIFY);
    Call (Bt, 100);
    EXPECT_EQ (Timers (Bt), Timer + 1);
    // Stopped: the blink ends, the timers are closed.
    EXPECT_EQ (Driver (Bt, seam::StopProgressAnimation) (), EFI_SUCCESS);
    EXPECT_EQ (Layout (Bt).EndBlinkEvent.Get (), nullptr);
    ExpectNothingDrawnAsTimePasses (Bt);
  });
}

TEST (Progress, TickAnimatesTheRunner)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    Call (Bt, 10);
    const size_t From = Count (Bt, "pictures");
    Bt.Advance (300000000);
    // Bar over the runner's last place and on, one piece width (60) at a
    // time, up to the end (90 pixels on), then runner A (the toggle started
    // at A for the start picture, the tick takes the next in turn) at the end.
    const auto &All = Bt.record.List ("pictures");
    ASSERT_EQ (All.size (), From + 4);
    const uint64_t PieceXs[] = { kBarLeft, kBarLeft + 60, kBarLeft + kBarLength / 10 };
    for (size_t I = 0; I < 3; I++) {
      EXPECT_EQ (All[From + I]["guid"], GuidToString (gBarPiecePictureGuid));
      EXPECT_EQ (All[From + I]["x"], PieceXs[I]);
    }
    EXPECT_EQ (All[From + 3]["guid"], GuidToString (gRunnerPictureAGuid));
    EXPECT_EQ (All[From + 3]["x"], kBarLeft + kBarLength / 10);
    EXPECT_EQ (All[From + 3]["tpl"], TPL_NOTIFY);
    EXPECT_EQ (Layout (Bt).RunnerX, kBarLeft + kBarLength / 10);
    Bt.Advance (300000000);
    EXPECT_EQ (All.back ()["guid"], GuidToString (gRunnerPictureBGuid));
  });
}

// A flash tool that reports in big steps (10 % every 0.3 s, or faster than
// the tick) moves the end more than one bar piece at a time: the bar is
// still drawn without a hole from its left end to the runner.
TEST (Progress, BarHasNoHolesWhateverTheSteps)
{
  constexpr uint64_t kTick = 300000000;
  struct Case {
    const char                  *name;
    std::vector<int64_t>        steps;   // a value to report, or -1 for a tick
    bool                        ecImage;
  } Cases[] = {
    { "one tick after each 10 %", { 0, -1, 10, -1, 20, -1, 30, -1, 40, -1 }, false },
    { "two values between ticks", { 0, -1, 30, 70, -1 }, false },
    { "a jump to 100 with no tick between", { 0, -1, 50, 100 }, false },
    { "100 straight after the first value", { 0, 100 }, false },
    { "with an EC image, 0, 60, tick, 100", { 0, 60, -1, 100 }, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ Large () };
    M.RunBoot ({}, [&](Boot &Bt) {
      Screen (Bt).Versions.EcImagePresent = C.ecImage ? TRUE : FALSE;
      for (int64_t Step : C.steps) {
        if (Step < 0) {
          Bt.Advance (kTick);
        } else {
          Call (Bt, static_cast<UINTN>(Step));
        }
      }
      const uint64_t End = Layout (Bt).BarEndX;
      std::vector<bool> Covered (End - kBarLeft, false);
      for (const auto &T : Transfers (Bt, gBarPiecePictureGuid)) {
        ASSERT_EQ (T["y"], kRow);
        for (uint64_t X = T["x"].get<uint64_t> (); X < T["x"].get<uint64_t> () + T["width"].get<uint64_t> (); X++) {
          if (X >= kBarLeft && X < End) {
            Covered[X - kBarLeft] = true;
          }
        }
      }
      const auto Hole = std::find (Covered.begin (), Covered.end (), false);
      EXPECT_EQ (Hole, Covered.end ()) << "first hole at x = " << kBarLeft + static_cast<uint64_t>(Hole - Covered.begin ());
    });
  }
}

// The timer fires by the virtual clock between two transfers of a progress
// draw, as an interrupt would.
TEST (Progress, TickLandsInTheMiddleOfADraw)
{
  // How long the draw of 30 % takes on the virtual clock, far from any tick.
  uint64_t Duration = 0;
  {
    Machine M{ Large () };
    M.RunBoot ({}, [&](Boot &Bt) {
      Call (Bt, 0);
      const uint64_t Start = Bt.clock.Now ();
      Call (Bt, 30);
      Duration = Bt.clock.Now () - Start;
    });
  }
  ASSERT_GT (Duration, 0u);
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    // The tick falls due half-way through the draw.
    Bt.Advance (Bt.events.NextDue () - Bt.clock.Now () - Duration / 2);
    const size_t From = Count (Bt, "pictures");
    Call (Bt, 30);
    const auto &All = Bt.record.List ("pictures");
    size_t First = SIZE_MAX, Last = 0, Tick = SIZE_MAX;
    for (size_t I = From; I < All.size (); I++) {
      if (All[I]["tpl"] == TPL_NOTIFY) {
        Tick = std::min (Tick, I);
      } else {
        First = std::min (First, I);
        Last  = I;
      }
    }
    ASSERT_NE (Tick, SIZE_MAX);
    EXPECT_LT (First, Tick);
    EXPECT_GT (Last, Tick);
    // The draw went on to the end after the tick: every mark up to 30 %.
    EXPECT_EQ (Xs (Transfers (Bt, gStepMarkPictureGuid, From)), Marks (7));
  });
}

TEST (Progress, StopWithoutProgressClosesNothing)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    const size_t Live = Bt.events.LiveCount ();
    EXPECT_EQ (Driver (Bt, seam::StopProgressAnimation) (), EFI_SUCCESS);
    EXPECT_EQ (Driver (Bt, seam::StopProgressAnimation) (), EFI_SUCCESS);
    EXPECT_EQ (Bt.events.LiveCount (), Live);
  });
}

// Beyond the tool's contract: drawn as 100, the bar never leaves the frame.
TEST (Progress, ValuesAboveHundredDrawAsHundred)
{
  Machine M{ Large () };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    Call (Bt, 250);
    EXPECT_EQ (Layout (Bt).BarEndX, kBarLeft + kBarLength);
    EXPECT_EQ (Screen (Bt).LastCompletion, 100u);
    for (const auto &T : Bt.record.List ("pictures")) {
      EXPECT_LE (T["x"].get<uint64_t> () + T["width"].get<uint64_t> (), 1920u);
    }
  });
}

TEST (Progress, SmallScreenSetsTheSmallLayout)
{
  Machine M{ WithModes ({ { 1024, 768 } }, 0) };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    EXPECT_TRUE (Screen (Bt).SmallLayout);
    // The new BIOS line, last of the middle row before the arrow.
    const auto &Texts = Bt.record.List ("texts");
    ASSERT_GE (Texts.size (), 2u);
    EXPECT_EQ (Texts[Texts.size () - 2]["x"], 700);
    EXPECT_EQ (Texts[Texts.size () - 2]["y"], 768 * 600 / 1000);
  });
}

TEST (Progress, MissingBarPieceSkipsWhatDependsOnIt)
{
  MachineConfig Config = Large ();
  Config.display.missingPictures.push_back (gBarPiecePictureGuid);
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    Call (Bt, 0);
    Call (Bt, 100);
    EXPECT_TRUE (Transfers (Bt, gStepMarkPictureGuid).empty ());
    EXPECT_EQ (Layout (Bt).BarEndX, kBarLeft + kBarLength);
    EXPECT_EQ (Transfers (Bt, gCompletionMarkPictureGuid).size (), 1u);
  });
}

}  // namespace
}  // namespace vk::test
