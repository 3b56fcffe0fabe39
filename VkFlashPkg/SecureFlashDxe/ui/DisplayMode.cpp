/** @file
  Choosing and locking the display mode, and silencing the text console so
  that nothing written to it disturbs the update pictures while the run
  draws them; both are given back when the run returns.
**/
#include "Ui.h"
#include <Cxx/ProtocolLookup.h>

namespace {

// One do-nothing routine per member signature, so that every call through a
// replaced member reaches a function of exactly its type.
EFI_STATUS EFIAPI IgnoreTextSetMode (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN UINTN)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IgnoreClearScreen (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IgnoreOutputString (IN EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, IN CHAR16 *)
{
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IgnoreGraphicsSetMode (IN EFI_GRAPHICS_OUTPUT_PROTOCOL *, IN UINT32)
{
  return EFI_SUCCESS;
}

// The members the run replaced, with what they held before: the text output
// and the graphics output whose members were replaced, null when none was.
struct ReplacedMembers {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL          *TextOut;
  EFI_TEXT_SET_MODE                        TextSetMode;
  EFI_TEXT_CLEAR_SCREEN                    ClearScreen;
  EFI_TEXT_STRING                          OutputString;
  EFI_GRAPHICS_OUTPUT_PROTOCOL             *Gop;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE    GopSetMode;
};

ReplacedMembers  mReplaced = {};

VOID GiveBackTextOutput ()
{
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *TextOut = mReplaced.TextOut;
  if (TextOut == nullptr) {
    return;
  }
  // A member someone else set since is theirs and stays.
  if (TextOut->SetMode == IgnoreTextSetMode) {
    TextOut->SetMode = mReplaced.TextSetMode;
  }
  if (TextOut->ClearScreen == IgnoreClearScreen) {
    TextOut->ClearScreen = mReplaced.ClearScreen;
  }
  if (TextOut->OutputString == IgnoreOutputString) {
    TextOut->OutputString = mReplaced.OutputString;
  }
  mReplaced.TextOut = nullptr;
}

VOID GiveBackModeSwitch ()
{
  if (mReplaced.Gop != nullptr && mReplaced.Gop->SetMode == IgnoreGraphicsSetMode) {
    mReplaced.Gop->SetMode = mReplaced.GopSetMode;
  }
  mReplaced.Gop = nullptr;
}

VOID SilenceTextOutput (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *TextOut)
{
  if (mReplaced.TextOut != TextOut) {
    GiveBackTextOutput ();
    mReplaced.TextOut      = TextOut;
    mReplaced.TextSetMode  = TextOut->SetMode;
    mReplaced.ClearScreen  = TextOut->ClearScreen;
    mReplaced.OutputString = TextOut->OutputString;
  }
  TextOut->SetMode      = IgnoreTextSetMode;
  TextOut->ClearScreen  = IgnoreClearScreen;
  TextOut->OutputString = IgnoreOutputString;
}

VOID LockModeSwitch (EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop)
{
  if (mReplaced.Gop != Gop) {
    GiveBackModeSwitch ();
    mReplaced.Gop        = Gop;
    mReplaced.GopSetMode = Gop->SetMode;
  }
  Gop->SetMode = IgnoreGraphicsSetMode;
}

constexpr UINT32  kLargeWidth   = 1920;
constexpr UINT32  kLargeHeight  = 1080;
constexpr UINT32  kSmallWidth   = 1024;
constexpr UINT32  kSmallHeight  = 768;
constexpr UINTN   kBeforeSetMode = 500000;
constexpr UINTN   kAfterSetMode  = 1000000;

// The first mode of exactly Width x Height, or false.
bool FindMode (EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Width, UINT32 Height, UINT32 &Found)
{
  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; Mode++) {
    vk::PoolPtr<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> Info;
    UINTN                                             SizeOfInfo = 0;
    if (EFI_ERROR (Gop->QueryMode (Gop, Mode, &SizeOfInfo, Info.OutPointer ())) || !Info) {
      continue;
    }
    if (Info->HorizontalResolution == Width && Info->VerticalResolution == Height) {
      Found = Mode;
      return true;
    }
  }
  return false;
}

bool CurrentModeIs (const EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Width, UINT32 Height)
{
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Gop->Mode->Info;
  return Info != nullptr && Info->HorizontalResolution == Width && Info->VerticalResolution == Height;
}

}  // namespace

/**
  Silences the text console, then keeps a screen larger than 1024 x 768 as it
  is (and locks its mode), or switches to 1920 x 1080, else to 1024 x 768 with
  the small layout.
**/
extern "C" EFI_STATUS
EFIAPI
SelectDisplayMode (
  VOID
  )
{
  if (gST->ConOut != nullptr) {
    SilenceTextOutput (gST->ConOut);
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop    = nullptr;
  EFI_STATUS                   Status = vk::HandleProtocol (gST->ConsoleOutHandle, Gop);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (Gop == nullptr || Gop->Mode == nullptr) {
    return EFI_SUCCESS;
  }

  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Current = Gop->Mode->Info;
  if (Current != nullptr && (Current->HorizontalResolution > kSmallWidth || Current->VerticalResolution > kSmallHeight)) {
    LockModeSwitch (Gop);
    return EFI_SUCCESS;
  }

  UINT32 Mode = 0;
  if (FindMode (Gop, kLargeWidth, kLargeHeight, Mode)) {
    (void)gBS->Stall (kBeforeSetMode);
    (void)Gop->SetMode (Gop, Mode);
    (void)gBS->Stall (kAfterSetMode);
    if (CurrentModeIs (Gop, kLargeWidth, kLargeHeight)) {
      return EFI_SUCCESS;
    }
  }

  if (!FindMode (Gop, kSmallWidth, kSmallHeight, Mode)) {
    return EFI_SUCCESS;
  }
  mUpdateScreen.SmallLayout = TRUE;
  (void)gBS->Stall (kBeforeSetMode);
  Status = Gop->SetMode (Gop, Mode);
  (void)gBS->Stall (kAfterSetMode);
  if (EFI_ERROR (Status)) {
    LockModeSwitch (Gop);
    return Status;
  }
  return EFI_SUCCESS;
}

/**
  Puts back the text output's members and the display's mode switch that
  SelectDisplayMode replaced: once the run returns and the boot goes on, the
  result has been shown and whatever runs next (the boot manager) writes to
  the console and sets its mode again.
**/
extern "C" VOID
EFIAPI
RestoreDisplayMembers (
  VOID
  )
{
  GiveBackTextOutput ();
  GiveBackModeSwitch ();
}
