/** @file
  The progress screen that the flash tool drives through UpdateProgress: the
  update screen, the bar with its step marks, the runner animated by a 0.3 s
  timer, the switch to the EC versions and the end blink.
**/
#include "Ui.h"

using vk::ui::AtY;

namespace {

constexpr UINT64  kTickPeriod   = 3000000;  // 100 ns units: 0.3 s
constexpr UINTN   kBarEndMargin = 60;
constexpr UINTN   kFull         = 100;
constexpr UINTN   kMarks        = 21;

UINTN BarRow ()
{
  return AtY (500);
}

// The runner picture RunnerToggle names; the toggle moves on.
const EFI_GUID &NextRunner ()
{
  if (mUpdateScreen.Layout.RunnerToggle == 0) {
    mUpdateScreen.Layout.RunnerToggle = 1;
    return gRunnerPictureAGuid;
  }
  mUpdateScreen.Layout.RunnerToggle = 0;
  return gRunnerPictureBGuid;
}

// A bar piece whose right edge lies at X + 60, covering a runner drawn at X.
VOID DrawPieceEndingAt (const vk::ui::Picture &Piece, UINTN X)
{
  vk::ui::Draw (Piece, static_cast<INT64>(X + kBarEndMargin) - static_cast<INT64>(Piece.Width), static_cast<INT64>(BarRow ()));
}

// Bar over every runner position from From to To: pieces one width apart,
// the first at From and the last at To, so that an end that moved further
// than one piece between two draws leaves no gap behind the runner.
VOID CoverBar (const vk::ui::Picture &Piece, UINTN From, UINTN To)
{
  const UINTN Stride = Piece.Width != 0 ? Piece.Width : 1;
  UINTN       X      = From;
  while (X < To) {
    DrawPieceEndingAt (Piece, X);
    X = To - X > Stride ? X + Stride : To;
  }
  DrawPieceEndingAt (Piece, To);
}

VOID StartTimer (EFI_EVENT_NOTIFY Notify, vk::EventOwner &Event)
{
  if (!EFI_ERROR (Event.Create (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Notify, &mUpdateScreen.Layout))) {
    (void)gBS->SetTimer (Event.Get (), TimerPeriodic, kTickPeriod);
  }
}

bool Finished ()
{
  return mUpdateScreen.Progress >= ProgressBiosDone;
}

VOID BuildUpdateScreen ()
{
  if (vk::ui::ScreenWidth () <= 1024 && vk::ui::ScreenHeight () <= 768) {
    mUpdateScreen.SmallLayout = TRUE;
  }
  DrawFrame ();
  DrawRunnerStart ();
  const bool First       = mUpdateScreen.Progress == ProgressNotStarted;
  mUpdateScreen.Progress = ProgressRunning;
  DrawAcPicture ();
  DrawBatteryPicture ();
  InitFontInfo ();
  DrawKeepAttachedMessage ();
  DrawVersionBlock ();
  DrawCurrentBiosLine ();
  DrawNewBiosLine ();
  DrawVersionArrow ();
  if (First) {
    mUpdateScreen.Layout.BarEndX = mUpdateScreen.Layout.BarLeft;
    mUpdateScreen.Layout.RunnerX = mUpdateScreen.Layout.BarLeft;
  }
  mUpdateScreen.Layout.TickEvent.Close ();
  StartTimer (ProgressTick, mUpdateScreen.Layout.TickEvent);
}

// Moves the bar end to Completion and draws the step marks up to it; the
// first value drawn puts down the bar's start as well.
VOID DrawProgress (UINTN Completion, bool First)
{
  vk::ui::Picture Piece;
  const bool      HavePiece = Piece.Load (gBarPiecePictureGuid);
  if (First) {
    vk::ui::Draw (Piece, static_cast<INT64>(mUpdateScreen.Layout.BarLeft), static_cast<INT64>(BarRow ()));
  }
  const UINTN OldEndX = mUpdateScreen.Layout.BarEndX;
  const UINTN Length  = mUpdateScreen.Layout.BarLength;
  const UINTN Travel  = mUpdateScreen.Versions.EcImagePresent ? (Length * 400 / 1000) * Completion / 100 : Completion * Length / 100;
  const UINTN NewEndX = mUpdateScreen.Layout.BarLeft + Travel;
  if (Completion == kFull && HavePiece) {
    // The tick stops with this call and never covers the rest: the bar is
    // filled here, from the runner's last place over the old end to the new.
    const UINTN Stride = Piece.Width != 0 ? Piece.Width : 1;
    CoverBar (Piece, mUpdateScreen.Layout.RunnerX < OldEndX ? mUpdateScreen.Layout.RunnerX : OldEndX, OldEndX);
    if (NewEndX > OldEndX) {
      CoverBar (Piece, NewEndX - OldEndX > Stride ? OldEndX + Stride : NewEndX, NewEndX);
    }
  }
  mUpdateScreen.Layout.BarEndX = NewEndX;
  if (Completion == kFull) {
    (void)vk::ui::LoadAndDraw (NextRunner (), static_cast<INT64>(mUpdateScreen.Layout.BarEndX), static_cast<INT64>(BarRow ()));
  }
  vk::ui::Picture Mark;
  if (!Mark.Load (gStepMarkPictureGuid) || !HavePiece) {
    // The marks sit below the bar piece: without its height there is no row for them.
    return;
  }
  const UINTN Step = Length * 50 / 1000;
  for (UINTN K = 0; K < kMarks; K++) {
    const UINTN X = mUpdateScreen.Layout.BarLeft + K * Step;
    if (X > mUpdateScreen.Layout.BarEndX) {
      break;
    }
    vk::ui::Draw (Mark, static_cast<INT64>(X), static_cast<INT64>(BarRow () + Piece.Height));
  }
}

}  // namespace

/**
  Runner picture A at the bar's left end.
**/
extern "C" VOID EFIAPI DrawRunnerStart (VOID)
{
  (void)vk::ui::LoadAndDraw (gRunnerPictureAGuid, static_cast<INT64>(mUpdateScreen.Layout.BarLeft), static_cast<INT64>(BarRow ()));
}

/**
  Every 0.3 s: covers the runner's last place and everything up to the bar's
  end with bar, closes the bar at the far end when it is full, and draws the
  other runner picture at the end.
**/
extern "C" VOID EFIAPI ProgressTick (IN EFI_EVENT Event, IN VOID *Context)
{
  vk::ui::Picture Runner;
  (void)Runner.Load (NextRunner ());
  const UINTN     EndX = mUpdateScreen.Layout.BarEndX;
  vk::ui::Picture Piece;
  if (EndX >= mUpdateScreen.Layout.RunnerX && Piece.Load (gBarPiecePictureGuid)) {
    CoverBar (Piece, mUpdateScreen.Layout.RunnerX, EndX);
  }
  if (EndX == mUpdateScreen.Layout.BarLeft + mUpdateScreen.Layout.BarLength && (Piece || Piece.Load (gBarPiecePictureGuid))) {
    DrawPieceEndingAt (Piece, mUpdateScreen.Layout.BarLeft + mUpdateScreen.Layout.BarLength);
  }
  if (mUpdateScreen.Progress == ProgressRunning) {
    vk::ui::Draw (Runner, static_cast<INT64>(EndX), static_cast<INT64>(BarRow ()));
  }
  mUpdateScreen.Layout.RunnerX = EndX;
}

/**
  Every 0.3 s after the second 100: the runner pictures in turn at the far
  end of the bar.
**/
extern "C" VOID EFIAPI EndBlinkTick (IN EFI_EVENT Event, IN VOID *Context)
{
  vk::ui::Picture Runner;
  (void)Runner.Load (NextRunner ());
  if (mUpdateScreen.Progress == ProgressEndBlink) {
    vk::ui::Draw (Runner, static_cast<INT64>(mUpdateScreen.Layout.BarLeft + mUpdateScreen.Layout.BarLength), static_cast<INT64>(BarRow ()));
  }
}

/**
  The flash tool's progress, 0 to 100. The first call and any call below the
  last value build the update screen; 100 completes the BIOS part; a second
  100 starts the end blink. Values above 100 are outside the tool's contract
  and are drawn as 100, so the bar never runs past the frame.
**/
extern "C" EFI_STATUS
EFIAPI
UpdateProgress (
  IN UINTN  Completion
  )
{
  if (Completion > kFull) {
    Completion = kFull;
  }
  if (Finished ()) {
    if (mUpdateScreen.Progress == ProgressBiosDone && Completion == kFull) {
      mUpdateScreen.Progress = ProgressEndBlink;
      StartTimer (EndBlinkTick, mUpdateScreen.Layout.EndBlinkEvent);
    }
    return EFI_SUCCESS;
  }
  const bool First = mUpdateScreen.Progress == ProgressNotStarted;
  if (First || Completion < mUpdateScreen.LastCompletion) {
    const EFI_STATUS Status = EnsureDrawingProtocols ();
    if (EFI_ERROR (Status)) {
      return Status;
    }
    BuildUpdateScreen ();
  } else if (Completion == mUpdateScreen.LastCompletion) {
    return EFI_SUCCESS;
  }
  DrawProgress (Completion, First);
  mUpdateScreen.LastCompletion = Completion;
  if (Completion == kFull) {
    DrawCompletionMark ();
    mUpdateScreen.Progress = ProgressBiosDone;
    mUpdateScreen.Layout.TickEvent.Close ();
    if (mUpdateScreen.Versions.EcImagePresent) {
      DrawVersionLineCover ();
      DrawCurrentEcLine ();
      DrawNewEcLine ();
      DrawVersionArrow ();
    }
  }
  return EFI_SUCCESS;
}

/**
  Ends both animations: the state first, so a tick that slips in before its
  timer is closed no longer draws a runner.
**/
extern "C" EFI_STATUS
EFIAPI
StopProgressAnimation (
  VOID
  )
{
  HaltProgressAnimation ();
  if (mUpdateScreen.Progress == ProgressEndBlink) {
    mUpdateScreen.Progress = ProgressEndBlinkHalted;
  }
  mUpdateScreen.Layout.TickEvent.Close ();
  mUpdateScreen.Layout.EndBlinkEvent.Close ();
  return EFI_SUCCESS;
}

/**
  The runner is no longer drawn; the bar stays as it is.
**/
extern "C" VOID
EFIAPI
HaltProgressAnimation (
  VOID
  )
{
  if (mUpdateScreen.Progress == ProgressRunning) {
    mUpdateScreen.Progress = ProgressHalted;
  }
}

/**
  Sets the update versions the screens show from here on.
**/
extern "C" VOID
EFIAPI
SetScreenVersions (
  IN CONST UPDATE_VERSIONS  *Versions
  )
{
  CopyMem (&mUpdateScreen.Versions, Versions, sizeof (mUpdateScreen.Versions));
}
