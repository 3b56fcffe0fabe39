/** @file
  The power check before the flash tool starts: AC must be attached and, on
  platforms that need it, a battery with at least 20 % charge present.
**/
#include "Ui.h"

extern "C" {
#include <Library/TimerLib.h>
}

namespace {

constexpr UINT8   kMinimumCharge = 20;
constexpr UINT8   kFullCharge    = 100;
constexpr UINTN   kMessageHold   = 2000000;
constexpr UINT16  kMessageFont   = 32;
constexpr UINTN   kLightRed      = 12;

struct Refusal {
  UINT64          Code;
  const CHAR16    *Message;
};

}  // namespace

/**
  Leaves *Result alone when the power is good (and settles the display mode
  once more); otherwise shows the power screen with its message for two
  seconds and writes 97 (no adapter), 98 (no battery) or 99 (battery low).
**/
extern "C" EFI_STATUS
EFIAPI
CheckPower (
  IN OUT UINT64  *Result
  )
{
  const EFI_STATUS Status = EnsureDrawingProtocols ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Result == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  BOOLEAN Ac     = FALSE;
  UINT8   Charge = 0;
  ReadPowerState (&Ac, nullptr, &Charge);
  const bool Good = Ac && Charge >= kMinimumCharge;
  if (!Good) {
    DrawFrame ();
    DrawAcPicture ();
    DrawBatteryPicture ();
    if (ReadBatteryOptionalFlag ()) {
      Charge = kFullCharge;
    }
  }
  if (!Ac) {
    *Result = POWER_NO_ADAPTER;
  } else if (Charge == 0) {
    *Result = POWER_NO_BATTERY;
  } else if (Charge < kMinimumCharge) {
    *Result = POWER_BATTERY_LOW;
  } else {
    (void)SelectDisplayMode ();
  }
  InitFontInfo ();
  mFontDisplayInfo.Info.FontInfo.FontSize = kMessageFont;

  const Refusal Refusals[] = {
    { POWER_NO_ADAPTER, VK_WSTR (u"Please make sure system has adapter") },
    { POWER_NO_BATTERY, VK_WSTR (u"Please make sure system has battery") },
    { POWER_BATTERY_LOW, VK_WSTR (u"System battery capability is lower than 20%") },
  };
  for (const Refusal &R : Refusals) {
    if (*Result == R.Code) {
      vk::ui::DrawCentred (vk::ui::AtY (920), kMessageFont, kLightRed, R.Message);
      MicroSecondDelay (kMessageHold);
      return EFI_SUCCESS;
    }
  }
  return EFI_SUCCESS;
}
