/** @file
  The elements of the update screen. Each reads what it needs (screen size,
  layout, power state, version texts) at the moment it draws.
**/
#include "../ec/EcQueries.h"
#include "Ui.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/FlashDeviceMapLib.h>
}

using vk::ui::AtX;
using vk::ui::AtY;

namespace {

constexpr UINTN   kLineChars   = 32;
constexpr UINTN   kEcLineChars = 37;
constexpr UINT16  kLineFont    = 21;
constexpr UINTN   kWhite       = 15;
constexpr UINTN   kLightGray   = 7;
constexpr UINTN   kBarEndMargin = 60;
constexpr UINTN   kBvdtVersionOffset = 14;
constexpr UINTN   kVersionChars      = 32;

// Prefix and version joined in a fresh pool buffer of Chars characters;
// when both do not fit the line is the prefix alone.
VOID DrawLine (UINTN X, UINTN Y, UINT16 FontSize, const CHAR16 *Prefix, const CHAR16 *Version, UINTN Chars)
{
  vk::PoolPtr<CHAR16> Line (static_cast<CHAR16 *>(AllocateZeroPool (Chars * sizeof (CHAR16))));
  if (!Line) {
    return;
  }
  (void)StrnCatS (Line.Get (), Chars, Prefix, StrLen (Prefix));
  (void)StrnCatS (Line.Get (), Chars, Version, StrLen (Version));
  (void)DrawText (X, Y, FontSize, kWhite, Line.Get ());
}

// The installed BIOS version: the ASCII text at offset 14 of the running
// firmware's BVDT region; empty when it is longer than 31 characters.
VOID InstalledBiosVersion (CHAR16 (&Version)[kVersionChars])
{
  ZeroMem (Version, sizeof (Version));
  UINT64 Address = 0;
  UINT64 Size    = 0;
  if (EFI_ERROR (GetFlashBvdtRegion (&Address, &Size)) || Address == 0) {
    return;
  }
  const vk::ByteView Region (reinterpret_cast<const VOID *>(static_cast<UINTN>(Address)), static_cast<UINTN>(Size));
  const vk::ByteView Text = Region.Sub (kBvdtVersionOffset, Region.Length () > kBvdtVersionOffset ? Region.Length () - kBvdtVersionOffset : 0);
  UINTN Length = 0;
  while (Length < Text.Length () && Text.Data ()[Length] != 0) {
    if (Length == kVersionChars - 1) {
      return;
    }
    Length++;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    // Widened as Latin-1: 7-bit text stays as it is.
    Version[Index] = Text.Data ()[Index];
  }
}

const EFI_GUID &BatteryPicture (UINT8 Charge)
{
  if (Charge >= 81 && Charge <= 100) {
    return gBattery81To100PictureGuid;
  }
  if (Charge >= 51 && Charge <= 80) {
    return gBattery51To80PictureGuid;
  }
  if (Charge >= 21 && Charge <= 50) {
    return gBattery21To50PictureGuid;
  }
  if (Charge >= 1 && Charge <= 20) {
    return gBattery1To20PictureGuid;
  }
  return gNoBatteryPictureGuid;
}

UINTN NewVersionX ()
{
  return mUpdateScreen.SmallLayout ? 700 : AtX (600);
}

}  // namespace

extern "C" VOID EFIAPI ReadInstalledBiosVersion (OUT CHAR16 *Version)
{
  InstalledBiosVersion (*reinterpret_cast<CHAR16 (*)[kVersionChars]>(Version));
}

/**
  The frame, centred, its middle at 38.2 % of the height; fixes where the
  progress bar and the middle row start.
**/
extern "C" VOID EFIAPI DrawFrame (VOID)
{
  vk::ui::Picture Frame;
  if (!Frame.Load (gFramePictureGuid)) {
    return;
  }
  const UINTN X        = vk::ui::CentredX (Frame.Width);
  const UINTN Half     = Frame.Height / 2;
  const UINTN Middle   = AtY (382);
  // A frame taller than the room above its middle starts at the top.
  const UINTN Y        = Middle > Half ? Middle - Half : 0;
  mUpdateScreen.Layout.BarLeft   = X;
  mUpdateScreen.Layout.BarLength = Frame.Width > kBarEndMargin ? Frame.Width - kBarEndMargin : 0;
  vk::ui::Draw (Frame, static_cast<INT64>(X), static_cast<INT64>(Y));
}

extern "C" VOID EFIAPI DrawAcPicture (VOID)
{
  BOOLEAN Ac = FALSE;
  ReadPowerState (&Ac, nullptr, nullptr);
  (void)vk::ui::LoadAndDraw (Ac ? gAcPresentPictureGuid : gAcAbsentPictureGuid, static_cast<INT64>(AtX (930)), static_cast<INT64>(AtY (50)));
}

extern "C" VOID EFIAPI DrawBatteryPicture (VOID)
{
  UINT8 Charge = 0;
  ReadPowerState (nullptr, nullptr, &Charge);
  (void)vk::ui::LoadAndDraw (BatteryPicture (Charge), static_cast<INT64>(AtX (880)), static_cast<INT64>(AtY (50)));
}

extern "C" VOID EFIAPI DrawKeepAttachedMessage (VOID)
{
  const CHAR16 *Message = ReadBatteryOptionalFlag () ? VK_WSTR (u"Please keep AC attached while updating")
                                                     : VK_WSTR (u"Please keep AC and battery attached while updating");
  vk::ui::DrawCentred (AtY (920), mUpdateScreen.SmallLayout ? 18 : 32, kLightGray, Message);
}

/**
  The new versions at the lower right: BIOS always; EC, PD1, PD2 (and PD3
  when the third PD is present) when the image carries an EC image.
**/
extern "C" VOID EFIAPI DrawVersionBlock (VOID)
{
  const bool   Third = IsThirdPdPresent () != FALSE;
  const UINT16 Font  = mUpdateScreen.SmallLayout ? 13 : 21;
  const UINTN  X     = AtX (850);
  const UINTN  Up    = Third ? 20 : 0;
  DrawLine (X, AtY (900 - Up), Font, VK_WSTR (u"BIOS: "), mUpdateScreen.Versions.NewBios, kLineChars);
  if (!mUpdateScreen.Versions.EcImagePresent) {
    return;
  }
  CHAR16 Ec[kVersionChars] = {};
  (void)GetEcVersionString (mUpdateScreen.Versions.NewEc, Ec);
  DrawLine (X, AtY (920 - Up), Font, VK_WSTR (u"EC: "), Ec, kEcLineChars);
  DrawLine (X, AtY (940 - Up), Font, VK_WSTR (u"PD1: "), mUpdateScreen.Versions.Pd1, kLineChars);
  DrawLine (X, AtY (960 - Up), Font, VK_WSTR (u"PD2: "), mUpdateScreen.Versions.Pd2, kLineChars);
  if (Third) {
    DrawLine (X, AtY (960), Font, VK_WSTR (u"PD3: "), mUpdateScreen.Versions.Pd3, kLineChars);
  }
}

extern "C" VOID EFIAPI DrawCurrentBiosLine (VOID)
{
  CHAR16 Installed[kVersionChars];
  InstalledBiosVersion (Installed);
  DrawLine (mUpdateScreen.Layout.BarLeft, AtY (600), kLineFont, VK_WSTR (u"BIOS: "), Installed, kLineChars);
}

extern "C" VOID EFIAPI DrawNewBiosLine (VOID)
{
  DrawLine (NewVersionX (), AtY (600), kLineFont, VK_WSTR (u"BIOS: "), mUpdateScreen.Versions.NewBios, kLineChars);
}

extern "C" VOID EFIAPI DrawCurrentEcLine (VOID)
{
  CHAR16 Installed[kVersionChars] = {};
  (void)GetEcVersionString (nullptr, Installed);
  DrawLine (mUpdateScreen.Layout.BarLeft, AtY (600), kLineFont, VK_WSTR (u"EC: "), Installed, kEcLineChars);
}

extern "C" VOID EFIAPI DrawNewEcLine (VOID)
{
  CHAR16 New[kVersionChars] = {};
  (void)GetEcVersionString (mUpdateScreen.Versions.NewEc, New);
  DrawLine (NewVersionX (), AtY (600), kLineFont, VK_WSTR (u"EC: "), New, kEcLineChars);
}

extern "C" VOID EFIAPI DrawVersionArrow (VOID)
{
  (void)DrawText (AtX (500), AtY (600), 32, kLightGray, VK_WSTR (u"--->"));
}

extern "C" VOID EFIAPI DrawCompletionMark (VOID)
{
  const UINTN Y = AtY (IsThirdPdPresent () ? 880 : 900);
  (void)vk::ui::LoadAndDraw (gCompletionMarkPictureGuid, static_cast<INT64>(AtX (830)), static_cast<INT64>(Y));
}

/**
  Covers the middle row before the EC lines replace the BIOS lines. With the
  small layout the transfer is narrower and shorter than the picture and its
  rows are read at the narrowed length; a picture too small for that is not
  drawn.
**/
extern "C" VOID EFIAPI DrawVersionLineCover (VOID)
{
  vk::ui::Picture Cover;
  if (!Cover.Load (gVersionLineCoverPictureGuid)) {
    return;
  }
  UINTN Width  = Cover.Width;
  UINTN Height = Cover.Height;
  if (mUpdateScreen.SmallLayout) {
    const UINTN Narrower = vk::ui::ScreenWidth () * 3 / 10;
    if (Width <= Narrower || Height <= 20) {
      return;
    }
    Width  -= Narrower;
    Height -= 20;
  }
  vk::ui::BltClipped (Cover.Pixels.Get (), static_cast<INT64>(mUpdateScreen.Layout.BarLeft), static_cast<INT64>(AtY (600)), Width, Height,
                      Width);
}

extern "C" VOID EFIAPI DrawEspPicture (VOID)
{
  DrawEspPictureBelow (0);
}

/**
  The ESP picture at its row, or lower when the text above it reaches down to
  MinY, so that it never covers the message it illustrates.
**/
extern "C" VOID EFIAPI DrawEspPictureBelow (IN UINTN MinY)
{
  vk::ui::Picture Esp;
  if (Esp.Load (gEspPictureGuid)) {
    const UINTN Y = AtY (780) > MinY ? AtY (780) : MinY;
    vk::ui::Draw (Esp, static_cast<INT64>(vk::ui::CentredX (Esp.Width)), static_cast<INT64>(Y));
  }
}
