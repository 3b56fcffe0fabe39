/** @file
  The system table's console handles and protocols, taken from the console
  variables once their devices are connected.
**/
#include "DeviceConnection.h"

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
