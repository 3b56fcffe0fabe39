/** @file
  The capsule-file record in flash: written right before the flash tool
  starts and erased right after it returns. The erase always comes first and
  the marker is written before the name, so a marker only ever lands on a
  block that has just been erased.
**/
#include "CapsuleFileRecordState.h"
#include <Cxx/Support.h>
#include <VkFlashNames.h>
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Library/CapsuleFileRecordLib.h>
#include <Library/FlashDeviceLib.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/SecureFlashVarLib.h>
#include <Protocol/FlashEraseWrite.h>
}

UINT64  mCapsuleRecordArea = 0;

///
/// Size the map gives the record area; no write of the record goes past it.
///
static UINT64  mCapsuleRecordAreaSize = 0;

namespace {

constexpr UINTN kMarkerSize = sizeof (EFI_GUID);

bool AreaHoldsMarker ()
{
  return CompareMem (reinterpret_cast<const VOID *>(static_cast<UINTN>(mCapsuleRecordArea)), &gCapsuleFileRecordGuid,
                     kMarkerSize) == 0;
}

// Byte 0 is 0, then the variable's bytes; empty when the variable is
// missing or unreadable. False only when the buffer could not be allocated.
bool BuildNameRecord (vk::PoolPtr<UINT8> &Name, UINTN &NameSize)
{
  UINTN               VariableSize = 0;
  vk::PoolPtr<UINT8>  Variable;
  if (EFI_ERROR (GetCapsuleFileName (&VariableSize, Variable.OutVoid ()))) {
    NameSize = 0;
    return true;
  }
  Name.Reset (static_cast<UINT8 *>(AllocatePool (VariableSize + 1)));
  if (!Name) {
    return false;
  }
  Name.Get ()[0] = 0;
  CopyMem (Name.Get () + 1, Variable.Get (), VariableSize);
  NameSize = VariableSize + 1;
  return true;
}

// The name bytes that fit behind the marker in the erased block. NOR flash
// only clears bits, so a byte written past the erase lands on old contents
// (the next region's, often) and spoils them for good; the variable is set by
// software outside the driver and may be of any length, so a longer name is
// cut to what fits.
UINTN NameBytesThatFit (UINTN NameSize, UINTN EraseLength)
{
  const UINTN Room = EraseLength - kMarkerSize;
  return NameSize < Room ? NameSize : Room;
}

}  // namespace

extern "C" {

EFI_STATUS
EFIAPI
CapsuleFileRecordConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UINT64 Address = 0;
  UINT64 Size    = 0;
  if (EFI_ERROR (FdmFindRegion (&gCapsuleFileRecordAreaGuid, &Address, &Size))) {
    Address = 0;
    Size    = 0;
  }
  mCapsuleRecordArea     = Address;
  mCapsuleRecordAreaSize = Size;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GetCapsuleFileName (
  OUT UINTN  *FileNameSize,
  OUT VOID   **FileNameData
  )
{
  if (FileNameSize == nullptr || FileNameData == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINTN      Size   = 0;
  EFI_STATUS Status = VarLibGetVariable (VK_WSTR (vk::names::kCapsuleFileName), &gCapsuleFileNameVariableGuid, &Size, nullptr);
  if (Status == EFI_SUCCESS) {
    return EFI_UNSUPPORTED;
  }
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return Status;
  }
  vk::PoolPtr<VOID> Buffer (AllocateZeroPool (Size));
  if (!Buffer) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = VarLibGetVariable (VK_WSTR (vk::names::kCapsuleFileName), &gCapsuleFileNameVariableGuid, &Size, Buffer.Get ());
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *FileNameSize = Size;
  *FileNameData = Buffer.Release ();
  return EFI_SUCCESS;
}

VOID
EFIAPI
UpdateCapsuleFileRecord (
  IN BOOLEAN  Record
  )
{
  FLASH_DEVICE_RECORD *const Device = GetSelectedFlashDevice ();
  if (Device == nullptr || mCapsuleRecordArea == 0) {
    return;
  }
  if (!Record && !AreaHoldsMarker ()) {
    return;
  }
  const UINTN  EraseLength = static_cast<UINTN>(Device->BlockSize) * 256;
  // The record owns the area's first erase block; an area the map makes
  // smaller than that block cannot be erased without erasing what lies
  // behind it, so it is left alone.
  if (EraseLength <= kMarkerSize || mCapsuleRecordAreaSize < EraseLength) {
    return;
  }
  vk::PoolPtr<UINT8> Name;
  UINTN              NameSize = 0;
  if (!BuildNameRecord (Name, NameSize)) {
    return;
  }
  NameSize = NameBytesThatFit (NameSize, EraseLength);
  const UINTN  Area        = static_cast<UINTN>(mCapsuleRecordArea);
  EFI_GUID     Marker      = gCapsuleFileRecordGuid;

  FLASH_ERASE_WRITE_PROTOCOL *EraseWrite = nullptr;
  if (!EFI_ERROR (vk::Locate (EraseWrite))
      && EraseWrite != nullptr)
  {
    UINTN Length = EraseLength;
    if (EFI_ERROR (EraseWrite->Erase (EraseWrite, Area, &Length)) || !Record) {
      return;
    }
    UINTN MarkerSize = kMarkerSize;
    (void)EraseWrite->Write (EraseWrite, Area, &MarkerSize, &Marker);
    if (NameSize != 0) {
      UINTN Size = NameSize;
      (void)EraseWrite->Write (EraseWrite, Area + kMarkerSize, &Size, Name.Get ());
    }
    return;
  }

  EFI_STATUS Erased = AcquireFlashAccess ();
  if (!EFI_ERROR (Erased)) {
    Erased = Device->DeviceType == FLASH_DEVICE_TYPE_SPI ? FlashEraseRange (Device, mCapsuleRecordArea, EraseLength)
                                                               : EFI_UNSUPPORTED;
    (void)ReleaseFlashAccess ();
  }
  if (EFI_ERROR (Erased) || !Record) {
    return;
  }
  UINTN MarkerSize = kMarkerSize;
  (void)FlashWriteGuarded (mCapsuleRecordArea, &Marker, &MarkerSize, mCapsuleRecordArea);
  if (NameSize != 0) {
    UINTN Size = NameSize;
    (void)FlashWriteGuarded (mCapsuleRecordArea + kMarkerSize, Name.Get (), &Size, mCapsuleRecordArea + kMarkerSize);
  }
}

BOOLEAN
EFIAPI
CapsuleFileRecordPresent (
  VOID
  )
{
  return mCapsuleRecordArea != 0 && AreaHoldsMarker () ? TRUE : FALSE;
}

BOOLEAN
EFIAPI
CapsuleFileRecordAreaFound (
  VOID
  )
{
  return mCapsuleRecordArea != 0 ? TRUE : FALSE;
}

}  // extern "C"
