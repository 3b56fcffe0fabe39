/** @file
  The result screen at the end of every update run: the headline, the
  error-code line and the message, held for five seconds.
**/
#include "ErrorCodes.h"
#include "Ui.h"

extern "C" {
#include <Library/TimerLib.h>
}

namespace {

constexpr UINTN       kHold             = 5000000;
constexpr UINTN       kGreen            = 2;
constexpr UINTN       kLightRed         = 12;
constexpr UINTN       kWhite            = 15;
constexpr UINTN       kCodeChars        = 24;

// Rows of the result lines in thousandths of the screen height.
constexpr UINTN       kHeadlineRow      = 700;
constexpr UINTN       kCodeRow          = 730;
constexpr UINTN       kMessageRow       = 750;

// Draws String centred at its row, or lower when the line above reaches
// below that row: at some resolutions the rows lie closer together than the
// font is high, and overlapping lines would make the code unreadable.
// Returns the first row below the line drawn.
UINTN DrawResultLine (UINTN Row, UINTN Below, UINT16 FontSize, UINTN ColourIndex, const CHAR16 *String)
{
  const UINTN Y = vk::ui::AtY (Row) > Below ? vk::ui::AtY (Row) : Below;
  vk::ui::DrawCentred (Y, FontSize, ColourIndex, String);
  return Y + TextHeight (String);
}

}  // namespace

/**
  Draws the result of *Status over whatever the screen shows and waits five
  seconds (ten when the image file was not found).
**/
extern "C" EFI_STATUS
EFIAPI
ShowResult (
  IN EFI_STATUS  *Status
  )
{
  HaltProgressAnimation ();
  const EFI_STATUS Ensure = EnsureDrawingProtocols ();
  if (EFI_ERROR (Ensure)) {
    return Ensure;
  }
  if (Status == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS Shown = *Status;
  DrawFrame ();
  InitFontInfo ();
  (void)vk::ui::LoadAndDraw (gResultBarCoverPictureGuid, static_cast<INT64>(mUpdateScreen.Layout.BarLeft), static_cast<INT64>(vk::ui::AtY (500)));
  mFontDisplayInfo.Info.FontInfo.FontSize = 48;
  if (Shown == EFI_SUCCESS) {
    (void)DrawResultLine (kHeadlineRow, 0, 48, kGreen, VK_WSTR (u"Update Complete!!!"));
  } else {
    UINTN Below = DrawResultLine (kHeadlineRow, 0, 48, kLightRed, VK_WSTR (u"Update Failed!!!"));
    mFontDisplayInfo.Info.FontInfo.FontSize = 32;
    CHAR16       Code[kCodeChars] = {};
    const CHAR16 *Message         = nullptr;
    if (ResultErrorLine (Shown, Code, kCodeChars, &Message)) {
      Below = DrawResultLine (kCodeRow, Below, 32, kWhite, Code);
    }
    Below = DrawResultLine (kMessageRow, Below, 32, kWhite, Message);
    if (Shown == vk::kImageFileMissing) {
      DrawEspPictureBelow (Below);
      MicroSecondDelay (kHold);
    }
  }
  MicroSecondDelay (kHold);
  return EFI_SUCCESS;
}
