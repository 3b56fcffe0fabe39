/** @file
  Connection of the console devices that "ConIn", "ConOut" and "ErrOut" name,
  announced to other modules through checkpoints and POST codes.
**/
#include "DeviceConnection.h"
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Guid/UpdateCheckpoints.h>
#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/CheckpointLib.h>
#include <Library/DevicePathLib.h>
#include <Pi/PiDxeCis.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Protocol/PciIo.h>
}

namespace {

constexpr UINT32 kPostCodeConIn  = 0x216;
constexpr UINT32 kPostCodeConOut = 0x217;
constexpr UINT32 kPostCodeErrOut = 0x218;

// Programming interface, subclass and base class.
constexpr UINT32 kPciClassOffset = 9;

VOID PostCode (UINT32 Code)
{
  (void)IoWrite32 (PcdGet16 (PcdPostCodePort), Code);
}

VOID TriggerConsoleCheckpoint (EFI_GUID *Checkpoint)
{
  vk::PoolPtr<CHECKPOINT_DATA> Data (static_cast<CHECKPOINT_DATA *>(AllocateZeroPool (sizeof (CHECKPOINT_DATA))));
  if (!Data) {
    return;
  }
  Data->Size   = sizeof (CHECKPOINT_DATA);
  Data->Status = 0;
  (void)CheckpointTrigger (Checkpoint, Data.Get ());
}

bool IsUsbShortForm (const EFI_DEVICE_PATH_PROTOCOL *Instance)
{
  return DevicePathType (Instance) == MESSAGING_DEVICE_PATH
         && (DevicePathSubType (Instance) == MSG_USB_CLASS_DP || DevicePathSubType (Instance) == MSG_USB_WWID_DP);
}

// A USB short-form path names no controller: offer it to every USB host
// controller and let their drivers find the device.
[[nodiscard]] EFI_STATUS ConnectUsbShortForm (EFI_DEVICE_PATH_PROTOCOL *Instance)
{
  UINTN                   Count = 0;
  vk::PoolPtr<EFI_HANDLE> Handles;
  if (EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count, Handles.OutPointer ()))) {
    return EFI_NOT_FOUND;
  }
  bool Connected = false;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (EFI_ERROR (vk::HandleProtocol (Handles.Get ()[Index], PciIo))) {
      continue;
    }
    UINT8 Class[3] = {};
    if (EFI_ERROR (PciIo->Pci.Read (PciIo, EfiPciIoWidthUint8, kPciClassOffset, sizeof (Class), Class))) {
      continue;
    }
    if (Class[2] == PCI_CLASS_SERIAL && Class[1] == PCI_CLASS_SERIAL_USB) {
      Connected = !EFI_ERROR (gBS->ConnectController (Handles.Get ()[Index], nullptr, Instance, FALSE)) || Connected;
    }
  }
  return Connected ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Walks the path from the handle that matches its longest leading part,
// connecting one level per pass, until the whole path is reached.
[[nodiscard]] EFI_STATUS ConnectDevicePathInstance (EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities, EFI_DEVICE_PATH_PROTOCOL *Instance)
{
  const EFI_TPL CurrentTpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (CurrentTpl);

  vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Copy (Utilities->DuplicateDevicePath (Instance));
  if (!Copy) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The copy holds one instance: the caller ended it with the end of the
  // entire path.
  EFI_HANDLE Previous = nullptr;
  for (;;) {
    EFI_DEVICE_PATH_PROTOCOL *Remaining = Copy.Get ();
    EFI_HANDLE               Handle     = nullptr;
    EFI_STATUS               Status     = gBS->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Remaining, &Handle);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    if (Handle == Previous) {
      // No progress: a driver for the next node may not have been dispatched
      // yet, and the dispatcher may only run at TPL_APPLICATION.
      if (CurrentTpl != TPL_APPLICATION) {
        return EFI_NOT_FOUND;
      }
      Status = gDS->Dispatch ();
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
    Previous = Handle;
    (void)gBS->ConnectController (Handle, nullptr, Remaining, FALSE);
    if (IsDevicePathEnd (Remaining)) {
      return EFI_SUCCESS;
    }
  }
}

[[nodiscard]] EFI_STATUS ConnectInstances (CHAR16 *Name)
{
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL    *Utilities = nullptr;
  vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Value (GetConsoleVariable (Name, &Utilities));
  if (!Value) {
    return EFI_UNSUPPORTED;
  }
  bool                     DeviceExist = false;
  EFI_STATUS               Status      = EFI_SUCCESS;
  EFI_DEVICE_PATH_PROTOCOL *Cursor     = Value.Get ();
  while (Cursor != nullptr) {
    UINTN                                 Size = 0;
    vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Instance (Utilities->GetNextDevicePathInstance (&Cursor, &Size));
    if (!Instance) {
      return EFI_UNSUPPORTED;
    }
    // End the copy at its first end node, whatever that node's subtype.
    EFI_DEVICE_PATH_PROTOCOL *End = Instance.Get ();
    while (!IsDevicePathEndType (End)) {
      End = NextDevicePathNode (End);
    }
    SetDevicePathEndNode (End);

    if (IsUsbShortForm (Instance.Get ())) {
      if (EFI_ERROR (ConnectUsbShortForm (Instance.Get ()))) {
        Status = EFI_NOT_FOUND;
      } else {
        DeviceExist = true;
        Status      = EFI_SUCCESS;
      }
    } else {
      Status = ConnectDevicePathInstance (Utilities, Instance.Get ());
      if (!EFI_ERROR (Status)) {
        DeviceExist = true;
      } else if (Status != EFI_OUT_OF_RESOURCES) {
        // A device that could not be reached leaves the variable; one that
        // was not even tried, for want of memory, stays in it.
        RemoveConsoleInstance (Name, Instance.Get ());
      }
    }
  }
  return DeviceExist ? Status : EFI_NOT_FOUND;
}

// The system table's slot for a console protocol, with that protocol's GUID.
template <typename Protocol>
BOOLEAN FillConsole (CHAR16 *Name, EFI_HANDLE &Handle, Protocol *&Interface)
{
  return FillSystemTableConsole (Name, vk::ProtocolGuid<Protocol>::Get (), &Handle, reinterpret_cast<VOID **>(&Interface));
}

}  // namespace

extern "C" EFI_STATUS
EFIAPI
ConnectConsoleVariable (
  IN CHAR16  *Name
  )
{
  const bool IsConIn  = StrCmp (Name, VK_WSTR (u"ConIn")) == 0;
  const bool IsConOut = StrCmp (Name, VK_WSTR (u"ConOut")) == 0;
  if (IsConIn) {
    TriggerConsoleCheckpoint (&gConInBeforeConnectCheckpointGuid);
  } else if (IsConOut) {
    TriggerConsoleCheckpoint (&gConOutBeforeConnectCheckpointGuid);
  }

  const EFI_STATUS Status = ConnectInstances (Name);

  if (IsConIn) {
    TriggerConsoleCheckpoint (&gConInAfterConnectCheckpointGuid);
  } else if (IsConOut) {
    TriggerConsoleCheckpoint (&gConOutAfterConnectCheckpointGuid);
  }
  return Status;
}

extern "C" EFI_STATUS
EFIAPI
ConnectDefaultConsoles (
  VOID
  )
{
  PostCode (kPostCodeConIn);
  (void)ConnectConsoleVariable (VK_WSTR (u"ConIn"));
  PostCode (kPostCodeConOut);
  const EFI_STATUS Status = ConnectConsoleVariable (VK_WSTR (u"ConOut"));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  PostCode (kPostCodeErrOut);
  (void)ConnectConsoleVariable (VK_WSTR (u"ErrOut"));

  const BOOLEAN InChanged  = FillConsole (VK_WSTR (u"ConIn"), gST->ConsoleInHandle, gST->ConIn);
  const BOOLEAN OutChanged = FillConsole (VK_WSTR (u"ConOut"), gST->ConsoleOutHandle, gST->ConOut);
  const BOOLEAN ErrChanged = FillConsole (VK_WSTR (u"ErrOut"), gST->StandardErrorHandle, gST->StdErr);
  if (InChanged || OutChanged || ErrChanged) {
    UINT32 Crc = 0;
    gST->Hdr.CRC32 = 0;
    (void)gBS->CalculateCrc32 (gST, gST->Hdr.HeaderSize, &Crc);
    gST->Hdr.CRC32 = Crc;
  }
  return EFI_SUCCESS;
}
