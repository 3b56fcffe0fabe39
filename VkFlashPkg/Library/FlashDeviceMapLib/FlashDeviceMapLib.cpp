/** @file
  The running firmware's flash device map: found at load, checked, published
  as a pool copy for other drivers, and turned into memory-mapped addresses.

  The map comes from outside the driver; a layout that the walk refuses
  (FlashDeviceMapWalk.h) makes every lookup fail.
**/
#include "FlashDeviceMapState.h"
#include "FlashDeviceMapWalk.h"

#include <Cxx/Support.h>
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Library/HobLib.h>
#include <Protocol/PiPcd.h>
}

VOID  *mFlashDeviceMap = nullptr;

///
/// The map held at least one AUTOPAD entry when the driver loaded.
///
static BOOLEAN  mFdmHasAutoPad = FALSE;
///
/// The flash base less the sizes of all AUTOPAD entries (set with mFdmHasAutoPad).
///
static UINT64  mFdmAdjustedBase = 0;

namespace {

using vk::fdm::ChecksumOk;
using vk::fdm::ReadHeader;
using vk::fdm::SignatureOk;
using vk::fdm::WalkEntries;

constexpr UINT8 kAutoPadId[16] = { '_', '_', '_', 'A', 'U', 'T', 'O', 'P', 'A', 'D', '_', '_', '_', 0, 0, 0 };

bool IsAutoPad (const FLASH_DEVICE_MAP_ENTRY &Entry)
{
  return CompareGuid (&Entry.RegionType, &gAutoPadRegionTypeGuid)
         && CompareMem (Entry.RegionId, kAutoPadId, sizeof (kAutoPadId)) == 0
         && (Entry.Attributes & FLASH_DEVICE_MAP_ENTRY_SKIPPED) != 0;
}

//
// The map the HOB list or the PCD names, or NULL. Limit is how many bytes the
// memory behind it is known to hold (MAX_UINTN when nothing says).
//
// EDK II's PCD driver ASSERTs on a read of a token its database does not
// hold; only GetNextToken may be asked about any token, so the map's token is
// looked up first (a platform that never set one has none).
bool MapTokenPresent (EFI_PCD_PROTOCOL *Pcd)
{
  UINTN Token = 0;
  while (!EFI_ERROR (Pcd->GetNextToken (&gFlashDeviceMapTokenSpaceGuid, &Token)) && Token != 0) {
    if (Token == FLASH_DEVICE_MAP_PCD_TOKEN) {
      return true;
    }
  }
  return false;
}

[[nodiscard]] EFI_STATUS FindMap (VOID **Map, UINTN *Limit)
{
  *Map   = nullptr;
  *Limit = MAX_UINTN;
  VOID *Last = nullptr;
  for (VOID *Hob = GetFirstGuidHob (&gFlashDeviceMapHobGuid); Hob != nullptr;
       Hob = GetNextGuidHob (&gFlashDeviceMapHobGuid, GET_NEXT_HOB (Hob)))
  {
    Last = Hob;
  }
  if (Last != nullptr) {
    *Map   = GET_GUID_HOB_DATA (Last);
    *Limit = GET_GUID_HOB_DATA_SIZE (Last);
    return EFI_SUCCESS;
  }
  if (GetBootModeHob () != BOOT_IN_RECOVERY_MODE) {
    return EFI_NOT_FOUND;
  }
  UINT64 Address = 0;
  VOID   *Pointer = GetFirstGuidHob (&gFlashDeviceMapPointerHobGuid);
  if (Pointer != nullptr) {
    // A pointer HOB too short to hold the pointer names no map.
    if (GET_GUID_HOB_DATA_SIZE (Pointer) >= sizeof (UINT64)) {
      Address = ReadUnaligned64 (static_cast<const UINT64 *>(GET_GUID_HOB_DATA (Pointer)));
    }
  } else {
    EFI_PCD_PROTOCOL *Pcd = nullptr;
    if (!EFI_ERROR (vk::Locate (Pcd)) && Pcd != nullptr
        && MapTokenPresent (Pcd))
    {
      Address = Pcd->Get64 (&gFlashDeviceMapTokenSpaceGuid, FLASH_DEVICE_MAP_PCD_TOKEN);
    }
  }
  *Map = reinterpret_cast<VOID *>(static_cast<UINTN>(Address));
  return EFI_SUCCESS;
}

}  // namespace

extern "C" {

EFI_STATUS
EFIAPI
FlashDeviceMapConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  VOID  *Found = nullptr;
  UINTN Limit  = 0;
  // No map is a normal boot of a platform without one. EDK II's constructor
  // chain ASSERTs on an error from a constructor, which halts a DEBUG build.
  if (EFI_ERROR (FindMap (&Found, &Limit))) {
    return EFI_SUCCESS;
  }
  // The copy takes the map length from the header; a header that is cut off
  // or claims more than its HOB holds would make the copy read past it.
  if (Found != nullptr
      && (Limit < sizeof (FLASH_DEVICE_MAP_HEADER) || ReadHeader (Found).MapLength < sizeof (FLASH_DEVICE_MAP_HEADER)
          || ReadHeader (Found).MapLength > Limit))
  {
    Found = nullptr;
  }

  mFlashDeviceMap = Found;
  mFdmHasAutoPad  = FALSE;
  if (Found != nullptr && SignatureOk (Found) && ChecksumOk (Found)) {
    UINT64  PadTotal = 0;
    BOOLEAN HasPad   = FALSE;
    const bool Usable = WalkEntries (Found, [&](const FLASH_DEVICE_MAP_ENTRY &Entry) {
        if (IsAutoPad (Entry)) {
          HasPad    = TRUE;
          PadTotal += Entry.RegionSize;
        }
        return true;
      });
    if (Usable && HasPad) {
      mFdmHasAutoPad   = TRUE;
      mFdmAdjustedBase = ReadHeader (Found).FlashBase - PadTotal;
    }
  }

  VOID *Published = nullptr;
  if (!EFI_ERROR (gBS->LocateProtocol (&gFlashDeviceMapProtocolGuid, nullptr, &Published)) && Published != nullptr) {
    mFlashDeviceMap = Published;
    return EFI_SUCCESS;
  }
  if (Found == nullptr) {
    return EFI_SUCCESS;
  }
  const UINT32 Length = ReadHeader (Found).MapLength;
  VOID         *Copy  = nullptr;
  if (EFI_ERROR (gBS->AllocatePool (EfiRuntimeServicesData, Length, &Copy)) || Copy == nullptr) {
    return EFI_SUCCESS;
  }
  CopyMem (Copy, Found, Length);
  mFlashDeviceMap   = Copy;
  EFI_HANDLE Handle = nullptr;
  (void)gBS->InstallProtocolInterface (&Handle, &gFlashDeviceMapProtocolGuid, EFI_NATIVE_INTERFACE, Copy);
  return EFI_SUCCESS;
}

UINT64
EFIAPI
FdmGetBaseAddress (
  VOID
  )
{
  return SignatureOk (mFlashDeviceMap) ? ReadHeader (mFlashDeviceMap).FlashBase : 0;
}

EFI_STATUS
EFIAPI
FdmGetEntry (
  IN  EFI_GUID  *Type,
  IN  UINT8     Instance,
  OUT VOID      *Id,
  OUT UINT64    *Offset,
  OUT UINT64    *Size,
  OUT UINT32    *Attributes
  )
{
  if (Offset == nullptr || Size == nullptr || Attributes == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Offset     = 0;
  *Size       = 0;
  *Attributes = 0;
  if (Instance == 0 || Type == nullptr || Id == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!SignatureOk (mFlashDeviceMap)) {
    return EFI_NOT_FOUND;
  }
  if (!ChecksumOk (mFlashDeviceMap)) {
    return EFI_SECURITY_VIOLATION;
  }
  UINT8 Count = 0;
  bool  Found = false;
  WalkEntries (mFlashDeviceMap, [&](const FLASH_DEVICE_MAP_ENTRY &Entry) {
      if (!CompareGuid (&Entry.RegionType, Type) || (Entry.Attributes & FLASH_DEVICE_MAP_ENTRY_SKIPPED) != 0) {
        return true;
      }
      if (++Count != Instance) {
        return true;
      }
      CopyMem (Id, Entry.RegionId, sizeof (Entry.RegionId));
      *Offset     = Entry.RegionOffset;
      *Size       = Entry.RegionSize;
      *Attributes = Entry.Attributes;
      Found       = true;
      return false;
    });
  return Found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

UINT64
EFIAPI
FdmGetRegionAddress (
  IN UINT64  Offset
  )
{
  if (!SignatureOk (mFlashDeviceMap) || !ChecksumOk (mFlashDeviceMap) || mFdmAdjustedBase == 0) {
    return 0;
  }
  UINT64 PadBelow = 0;
  const bool Usable = WalkEntries (mFlashDeviceMap, [&](const FLASH_DEVICE_MAP_ENTRY &Entry) {
      if (IsAutoPad (Entry) && Entry.RegionOffset <= Offset) {
        PadBelow += Entry.RegionSize;
      }
      return true;
    });
  return Usable ? mFdmAdjustedBase + Offset + PadBelow : 0;
}

EFI_STATUS
EFIAPI
FdmFindRegion (
  IN  EFI_GUID  *Type,
  OUT UINT64    *Address,
  OUT UINT64    *Size
  )
{
  if (Address == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8  Id[16];
  UINT64 Offset     = 0;
  UINT64 Length     = 0;
  UINT32 Attributes = 0;
  if (EFI_ERROR (FdmGetEntry (Type, 1, Id, &Offset, &Length, &Attributes))) {
    return EFI_NOT_FOUND;
  }
  *Address = mFdmHasAutoPad ? FdmGetRegionAddress (Offset) : FdmGetBaseAddress () + Offset;
  *Size    = Length;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
GetFlashBvdtRegion (
  OUT UINT64  *Address OPTIONAL,
  OUT UINT64  *Size OPTIONAL
  )
{
  UINT64 Found  = 0;
  UINT64 Length = 0;
  if (EFI_ERROR (FdmFindRegion (&gBvdtRegionTypeGuid, &Found, &Length)) || Found == 0) {
    return EFI_NOT_FOUND;
  }
  if (Address != nullptr) {
    *Address = Found;
  }
  if (Size != nullptr) {
    *Size = Length;
  }
  return EFI_SUCCESS;
}

}  // extern "C"
