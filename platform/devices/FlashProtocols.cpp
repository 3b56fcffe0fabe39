/*
 * Serves two flash driver tables from plain functions over one modelled flash part and installs
 * whichever the machine description asks for. The handlers get no pointer to the machine, so they
 * take the running boot from Boot::Active, and recognition takes the fitted id from a file-wide
 * pointer. Writes and erases of both tables end in FlashWrite and FlashErase: one table passes
 * them straight on, the other brackets them with PlatformAcquireFlash and PlatformReleaseFlash.
 * Reads copy from the mapped window without arbitration.
 */
#include "FlashProtocols.h"

#include <memory>

#include "FlashPart.h"
#include "Psp.h"
#include "core/Boot.h"

extern "C" {
#include <Protocol/FlashDevice.h>
#include <Protocol/FlashEraseWrite.h>
}

namespace vk::platform {

namespace {

struct FlashDrivers {
  FLASH_DEVICE_PROTOCOL       device{};
  FLASH_ERASE_WRITE_PROTOCOL  eraseWrite{};
  uint32_t                    fittedId = 0;
};

// Points into the object that Bt.owned keeps; set by AttachFlashProtocols and cleared when the
// boot ends, so it is usable only in between.
FlashDrivers *gDrivers = nullptr;

Boot &Enter ()
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  return Bt;
}

EFI_STATUS EFIAPI DeviceWrite (FLASH_DEVICE_RECORD *Device, UINTN Address, VOID *Buffer, UINTN *Size, UINTN CallerAddress)
{
  Boot &Bt = Enter ();
  // Logged before the arguments are checked, so a rejected call still shows in the report.
  Bt.record.List ("flash_device_calls").push_back ({ { "member", "write" }, { "address", Address },
                                                     { "caller_address", CallerAddress } });
  if (Device == nullptr || Buffer == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FlashWrite (Bt, Address, Buffer, *Size);
}

EFI_STATUS EFIAPI DeviceErase (FLASH_DEVICE_RECORD *Device, UINTN Address, UINTN Size)
{
  Boot &Bt = Enter ();
  Bt.record.List ("flash_device_calls").push_back ({ { "member", "erase" }, { "address", Address }, { "size", Size } });
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return FlashErase (Bt, Address, Size);
}

EFI_STATUS EFIAPI DeviceRead (FLASH_DEVICE_RECORD *Device, UINTN Address, VOID *Buffer, UINTN *Size)
{
  Enter ();
  // The first two range tests keep the unsigned subtractions in the last one from wrapping. A read
  // of 0x1000 bytes may start at window offset 0x1FFF000 at the latest; 0x1FFF001 is refused.
  if (Device == nullptr || Buffer == nullptr || Size == nullptr || Address < kFlashWindowBase
      || *Size > kFlashSize || Address - kFlashWindowBase > kFlashSize - *Size)
  {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (Buffer, FlashBytes () + (Address - kFlashWindowBase), *Size);
  return EFI_SUCCESS;
}

// The fitted part answers to its own id only; recognition reads the part's
// id over the bus, so it must be arbitrated like any other access.
EFI_STATUS EFIAPI DeviceRecognize (FLASH_DEVICE_RECORD *Device)
{
  Boot &Bt = Enter ();
  if (Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const bool Guarded = FlashAccessGuarded ();
  const EFI_STATUS Status = Device->DeviceType == FLASH_DEVICE_TYPE_SPI && Device->DeviceId == gDrivers->fittedId
                            ? EFI_SUCCESS : EFI_UNSUPPORTED;
  // Recorded before the throw below, so the report keeps the unguarded attempt that fails the run.
  Bt.record.List ("flash_recognitions").push_back ({ { "device_id", Device->DeviceId }, { "guarded", Guarded }, { "at_ns", Bt.clock.Now () },
                                                     { "status", StatusName (Status) } });
  if (!Guarded) {
    throw PlatformError ("flash part recognition outside the PSP handshake with SMI generation off");
  }
  return Status;
}

EFI_STATUS EFIAPI EwRead (FLASH_ERASE_WRITE_PROTOCOL *, UINTN Address, UINTN *Size, VOID *Buffer)
{
  // DeviceRead only tests the record for null, so an empty one will do.
  FLASH_DEVICE_RECORD Any{};
  return DeviceRead (&Any, Address, Buffer, Size);
}

EFI_STATUS EFIAPI EwGetBlockSize (FLASH_ERASE_WRITE_PROTOCOL *, UINTN *BlockSize)
{
  Enter ();
  if (BlockSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *BlockSize = kFlashBlockSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI EwWrite (FLASH_ERASE_WRITE_PROTOCOL *, UINTN Address, UINTN *Size, VOID *Buffer)
{
  Boot &Bt = Enter ();
  if (Size == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PlatformAcquireFlash (Bt);
  // The status is held so that the release follows a failed write as well; the null checks come
  // before the acquire, so their early return leaves nothing held.
  const EFI_STATUS Status = FlashWrite (Bt, Address, Buffer, *Size);
  PlatformReleaseFlash (Bt);
  return Status;
}

EFI_STATUS EFIAPI EwErase (FLASH_ERASE_WRITE_PROTOCOL *, UINTN Address, UINTN *Size)
{
  Boot &Bt = Enter ();
  if (Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  PlatformAcquireFlash (Bt);
  const EFI_STATUS Status = FlashErase (Bt, Address, *Size);
  PlatformReleaseFlash (Bt);
  return Status;
}

}  // namespace

void AttachFlashProtocols (Boot &Bt, const FlashSpec &Desc)
{
  auto State = std::make_shared<FlashDrivers> ();
  // Both tables are filled by position, so the handlers must stay in the order of the protocol's
  // members.
  State->device     = FLASH_DEVICE_PROTOCOL{ DeviceWrite, DeviceErase, DeviceRead, DeviceRecognize };
  State->eraseWrite = FLASH_ERASE_WRITE_PROTOCOL{ EwRead, EwGetBlockSize, EwWrite, EwErase };
  State->fittedId   = Desc.fittedDeviceId;
  gDrivers = State.get ();
  // The installed interfaces are addresses inside this object, so the boot has to own it.
  Bt.owned.push_back (State);
  Bt.atEnd.push_back ([]() { gDrivers = nullptr; });
  if (Desc.flashDeviceProtocol) {
    EFI_HANDLE Handle = nullptr;
    Bt.protocols.Install (&Handle, gFlashDeviceProtocolGuid, &State->device);
  }
  if (Desc.eraseWriteProtocol) {
    EFI_HANDLE Handle = nullptr;
    Bt.protocols.Install (&Handle, gFlashEraseWriteProtocolGuid, &State->eraseWrite);
  }
}

}  // namespace vk::platform
