/** @file
  The update user interface inside the driver: the drawing state, the drawing
  primitives, the screen elements and the progress state that the ui files
  share.
**/
#pragma once

#include "../include/SecureFlashDxe.h"
#include "UpdateUi.h"
#include "../ec/PowerState.h"
#include <Cxx/EventOwner.h>

extern "C" {
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiFont.h>
#include <Protocol/PictureDecoder.h>
#include <Guid/UpdatePictures.h>
#include <Protocol/UpdateProgress.h>

///
/// The font record of every text operation, with room behind FontName for
/// the four characters of "ttf" and its terminator.
///
typedef struct {
  EFI_FONT_DISPLAY_INFO    Info;
  CHAR16                   NameRoom[3];
} UI_FONT_DISPLAY_INFO;

///
/// Progress bar geometry and animation state.
///
typedef struct {
  UINTN        BarLength;     ///< frame width - 60: how far the bar end travels from 0 to 100 %
  UINTN        BarLeft;       ///< X of the frame's left edge, where the bar starts
  UINTN        BarEndX;       ///< X of the bar's current end
  UINTN        RunnerX;       ///< X at which the tick last drew the runner
  UINTN        RunnerToggle;  ///< 0: runner A next, 1: runner B next
  vk::EventOwner    TickEvent;
  vk::EventOwner    EndBlinkEvent;
} UPDATE_SCREEN_LAYOUT;

///
/// Where the progress screen stands. The flash tool's values build the
/// screen and move the bar; the run halts the animations before it shows the
/// result.
///
typedef enum {
  ProgressNotStarted,   ///< no value drawn yet: the first one builds the screen and starts the bar
  ProgressRunning,      ///< the BIOS part under way, the runner animated by the tick
  ProgressHalted,       ///< the BIOS part under way, the runner no longer drawn
  ProgressBiosDone,     ///< 100 drawn; a second 100 starts the end blink
  ProgressEndBlink,     ///< the end blink running
  ProgressEndBlinkHalted  ///< the end blink started and halted again
} UPDATE_PROGRESS_STATE;

///
/// The update screen: its layout, the versions it shows (handed over by the
/// run before the screen is set up) and where the progress stands.
///
typedef struct {
  UPDATE_SCREEN_LAYOUT     Layout;
  UPDATE_VERSIONS          Versions;
  UINTN                    LastCompletion;   ///< the value drawn last, once Progress is past ProgressNotStarted
  UPDATE_PROGRESS_STATE    Progress;
  BOOLEAN                  SmallLayout;      ///< the 1024 x 768 layout
} UPDATE_SCREEN;

extern EFI_GRAPHICS_OUTPUT_PROTOCOL  *mGop;
extern PICTURE_DECODER_PROTOCOL      *mPictureDecoder;
extern EFI_HII_FONT_PROTOCOL         *mHiiFont;
extern UI_FONT_DISPLAY_INFO          mFontDisplayInfo;
extern UPDATE_SCREEN                 mUpdateScreen;

// Drawing primitives.
[[nodiscard]] EFI_STATUS EFIAPI EnsureDrawingProtocols (VOID);
[[nodiscard]] EFI_STATUS EFIAPI LoadPicture (IN CONST EFI_GUID *FileGuid, OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL **Pixels, OUT UINTN *Width,
                               OUT UINTN *Height);
VOID EFIAPI BltPicture (IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels, IN UINTN X, IN UINTN Y, IN UINTN Width, IN UINTN Height);
VOID EFIAPI InitFontInfo (VOID);
[[nodiscard]] EFI_STATUS EFIAPI DrawText (IN UINTN X, IN UINTN Y, IN UINT16 FontSize, IN UINTN ColourIndex, IN CONST CHAR16 *String);
UINTN EFIAPI TextWidth (IN CONST CHAR16 *String);
UINTN EFIAPI TextHeight (IN CONST CHAR16 *String);

// Screen elements.
VOID EFIAPI DrawFrame (VOID);
VOID EFIAPI DrawAcPicture (VOID);
VOID EFIAPI DrawBatteryPicture (VOID);
VOID EFIAPI DrawKeepAttachedMessage (VOID);
VOID EFIAPI DrawVersionBlock (VOID);
VOID EFIAPI DrawCurrentBiosLine (VOID);
VOID EFIAPI DrawNewBiosLine (VOID);
VOID EFIAPI DrawCurrentEcLine (VOID);
VOID EFIAPI DrawNewEcLine (VOID);
VOID EFIAPI DrawVersionArrow (VOID);
VOID EFIAPI DrawCompletionMark (VOID);
VOID EFIAPI DrawVersionLineCover (VOID);
VOID EFIAPI DrawEspPicture (VOID);
VOID EFIAPI DrawEspPictureBelow (IN UINTN MinY);

// Progress screen.
VOID EFIAPI DrawRunnerStart (VOID);
VOID EFIAPI ProgressTick (IN EFI_EVENT Event, IN VOID *Context);
VOID EFIAPI EndBlinkTick (IN EFI_EVENT Event, IN VOID *Context);
VOID EFIAPI HaltProgressAnimation (VOID);
}

namespace vk::ui {

// Screen size of mGop's current mode, read afresh; 0 without a mode.
UINTN ScreenWidth ();
UINTN ScreenHeight ();

// A position in thousandths of the screen, truncating.
inline UINTN AtX (UINTN Thousandths) { return ScreenWidth () * Thousandths / 1000; }
inline UINTN AtY (UINTN Thousandths) { return ScreenHeight () * Thousandths / 1000; }

// Left edge of something Width wide centred on the screen; 0 when it is
// wider than the screen (the transfer is then clipped at the right).
inline UINTN CentredX (UINTN Width)
{
  const UINTN Screen = ScreenWidth ();
  return Width < Screen ? (Screen - Width) / 2 : 0;
}

// One decoded picture; frees its pixels on scope exit.
struct Picture {
  PoolPtr<EFI_GRAPHICS_OUTPUT_BLT_PIXEL>    Pixels;
  UINTN                                     Width  = 0;
  UINTN                                     Height = 0;

  bool Load (const EFI_GUID &FileGuid)
  {
    return !EFI_ERROR (LoadPicture (&FileGuid, Pixels.OutPointer (), &Width, &Height));
  }

  explicit operator bool () const { return static_cast<bool>(Pixels); }
};

// Draws Width x Height of Pixels (rows SourceStride pixels long) with the
// top-left corner at (X, Y); the part outside the screen is left out, so no
// transfer ever reaches past the framebuffer or the picture.
VOID BltClipped (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels, INT64 X, INT64 Y, UINTN Width, UINTN Height, UINTN SourceStride);

// A picture drawn whole at (X, Y), X possibly left of the screen.
inline VOID Draw (const Picture &P, INT64 X, INT64 Y)
{
  if (P) {
    BltClipped (P.Pixels.Get (), X, Y, P.Width, P.Height, P.Width);
  }
}

// Loads and draws a picture in one go; false when it could not be loaded.
inline bool LoadAndDraw (const EFI_GUID &FileGuid, INT64 X, INT64 Y)
{
  Picture P;
  if (!P.Load (FileGuid)) {
    return false;
  }
  Draw (P, X, Y);
  return true;
}

// Sets the font size, measures and draws String centred at Y.
VOID DrawCentred (UINTN Y, UINT16 FontSize, UINTN ColourIndex, const CHAR16 *String);

}  // namespace vk::ui
