/** @file
  The system table's console handles and protocols, taken from the console
  variables once their devices are connected, and given back as they were
  when the run returns.
**/
#include "DeviceConnection.h"

namespace {

struct SavedConsole {
  BOOLEAN                            Saved;
  EFI_HANDLE                         ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL     *ConIn;
  EFI_HANDLE                         ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL    *ConOut;
  EFI_HANDLE                         StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL    *StdErr;
};

SavedConsole  mSavedConsole = {};

template <typename T>
bool PutBack (T &Field, T Saved)
{
  if (Field == Saved) {
    return false;
  }
  Field = Saved;
  return true;
}

}  // namespace

extern "C" VOID
EFIAPI
SaveSystemTableConsole (
  VOID
  )
{
  if (mSavedConsole.Saved) {
    return;
  }
  mSavedConsole = { TRUE, gST->ConsoleInHandle, gST->ConIn, gST->ConsoleOutHandle, gST->ConOut, gST->StandardErrorHandle, gST->StdErr };
}

extern "C" VOID
EFIAPI
RestoreSystemTableConsole (
  VOID
  )
{
  if (!mSavedConsole.Saved) {
    return;
  }
  bool Changed = PutBack (gST->ConsoleInHandle, mSavedConsole.ConsoleInHandle);
  Changed      = PutBack (gST->ConIn, mSavedConsole.ConIn) || Changed;
  Changed      = PutBack (gST->ConsoleOutHandle, mSavedConsole.ConsoleOutHandle) || Changed;
  Changed      = PutBack (gST->ConOut, mSavedConsole.ConOut) || Changed;
  Changed      = PutBack (gST->StandardErrorHandle, mSavedConsole.StandardErrorHandle) || Changed;
  Changed      = PutBack (gST->StdErr, mSavedConsole.StdErr) || Changed;
  mSavedConsole.Saved = FALSE;
  if (Changed) {
    UINT32 Crc = 0;
    gST->Hdr.CRC32 = 0;
    (void)gBS->CalculateCrc32 (gST, gST->Hdr.HeaderSize, &Crc);
    gST->Hdr.CRC32 = Crc;
  }
}

// Keeps a console handle that still carries the protocol pointer held in the table; otherwise
// takes the first instance in the console variable whose path leads to a handle with that
// protocol. TRUE means both outputs were written; FALSE leaves them untouched, whether they were
// already good or no device was found.
extern "C" BOOLEAN
EFIAPI
FillSystemTableConsole (
  IN     CHAR16      *Name,
  IN     EFI_GUID    *ProtocolGuid,
  IN OUT EFI_HANDLE  *Handle,
  IN OUT VOID        **Interface
  )
{
  if (*Handle != nullptr) {
    VOID *Current = nullptr;
    if (gBS->HandleProtocol (*Handle, ProtocolGuid, &Current) == EFI_SUCCESS && Current == *Interface) {
      return FALSE;
    }
  }
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL    *Utilities = nullptr;
  vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Value (GetConsoleVariable (Name, &Utilities));
  if (!Value) {
    return FALSE;
  }
  EFI_DEVICE_PATH_PROTOCOL *Cursor = Value.Get ();
  while (Cursor != nullptr) {
    UINTN                                 Size = 0;
    vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance (Utilities->GetNextDevicePathInstance (&Cursor, &Size));
    if (!Instance) {
      return FALSE;
    }
    // LocateDevicePath moves the pointer it is given past the matched nodes, so it gets a copy and
    // Instance still frees the start of its buffer.
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Instance.Get ();
    EFI_HANDLE               Found      = nullptr;
    VOID                     *Protocol  = nullptr;
    if (!EFI_ERROR (gBS->LocateDevicePath (ProtocolGuid, &Remaining, &Found))
        && !EFI_ERROR (gBS->HandleProtocol (Found, ProtocolGuid, &Protocol)))
    {
      *Handle    = Found;
      *Interface = Protocol;
      return TRUE;
    }
  }
  return FALSE;
}
