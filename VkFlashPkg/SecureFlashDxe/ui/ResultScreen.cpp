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
  mAnimationActive = FALSE;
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
  (void)vk::ui::LoadAndDraw (gResultBarCoverPictureGuid, static_cast<INT64>(mScreenLayout.BarLeft), static_cast<INT64>(vk::ui::AtY (500)));
  mFontDisplayInfo.Info.FontInfo.FontSize = 48;
  if (Shown == EFI_SUCCESS) {
    vk::ui::DrawCentred (vk::ui::AtY (700), 48, kGreen, VK_WSTR (u"Update Complete!!!"));
  } else {
    vk::ui::DrawCentred (vk::ui::AtY (700), 48, kLightRed, VK_WSTR (u"Update Failed!!!"));
    mFontDisplayInfo.Info.FontInfo.FontSize = 32;
    CHAR16       Code[kCodeChars] = {};
    const CHAR16 *Message         = nullptr;
    if (ResultErrorLine (Shown, Code, kCodeChars, &Message)) {
      vk::ui::DrawCentred (vk::ui::AtY (730), 32, kWhite, Code);
    }
    vk::ui::DrawCentred (vk::ui::AtY (750), 32, kWhite, Message);
    if (Shown == vk::kImageFileMissing) {
      DrawEspPicture ();
      MicroSecondDelay (kHold);
    }
  }
  MicroSecondDelay (kHold);
  return EFI_SUCCESS;
}
