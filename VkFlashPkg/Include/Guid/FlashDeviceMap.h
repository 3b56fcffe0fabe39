/** @file
  The flash device map that the running firmware hands to drivers: a header
  followed by fixed-stride entries, each naming one flash region by a type
  GUID and a 16-byte id. Little-endian, packed; the flash base is not aligned.
**/
#ifndef FLASH_DEVICE_MAP_H_
#define FLASH_DEVICE_MAP_H_

#include <Uefi.h>

///
/// GUID HOB whose data is the map itself.
///
extern EFI_GUID  gFlashDeviceMapHobGuid;
///
/// GUID HOB of a recovery boot whose data starts with a UINT64 pointer to the map.
///
extern EFI_GUID  gFlashDeviceMapPointerHobGuid;
///
/// Token space of the PCD that holds the map's address in a recovery boot.
///
extern EFI_GUID  gFlashDeviceMapTokenSpaceGuid;
///
/// Protocol whose interface is a pool copy of the map.
///
extern EFI_GUID  gFlashDeviceMapProtocolGuid;
///
/// Region types.
///
extern EFI_GUID  gBvdtRegionTypeGuid;
extern EFI_GUID  gAutoPadRegionTypeGuid;
extern EFI_GUID  gCapsuleFileRecordAreaGuid;

#define FLASH_DEVICE_MAP_SIGNATURE       SIGNATURE_32 ('Q', 'F', 'D', 'M')
#define FLASH_DEVICE_MAP_PCD_TOKEN       0x30000017U
#define FLASH_DEVICE_MAP_ENTRY_SKIPPED   0x00000002U

#pragma pack(1)
typedef struct {
  UINT32    Signature;
  UINT32    MapLength;
  UINT32    EntriesOffset;
  UINT32    EntrySize;
  UINT32    Reserved;
  UINT64    FlashBase;
} FLASH_DEVICE_MAP_HEADER;

typedef struct {
  EFI_GUID    RegionType;
  UINT8       RegionId[16];
  UINT64      RegionOffset;
  UINT64      RegionSize;
  UINT32      Attributes;
} FLASH_DEVICE_MAP_ENTRY;
#pragma pack()

STATIC_ASSERT (sizeof (FLASH_DEVICE_MAP_HEADER) == 28, "FLASH_DEVICE_MAP_HEADER layout");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, MapLength) == 4, "FLASH_DEVICE_MAP_HEADER.MapLength");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, EntriesOffset) == 8, "FLASH_DEVICE_MAP_HEADER.EntriesOffset");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, EntrySize) == 12, "FLASH_DEVICE_MAP_HEADER.EntrySize");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_HEADER, FlashBase) == 20, "FLASH_DEVICE_MAP_HEADER.FlashBase");
STATIC_ASSERT (sizeof (FLASH_DEVICE_MAP_ENTRY) == 52, "FLASH_DEVICE_MAP_ENTRY layout");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionId) == 16, "FLASH_DEVICE_MAP_ENTRY.RegionId");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionOffset) == 32, "FLASH_DEVICE_MAP_ENTRY.RegionOffset");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionSize) == 40, "FLASH_DEVICE_MAP_ENTRY.RegionSize");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, Attributes) == 48, "FLASH_DEVICE_MAP_ENTRY.Attributes");

#endif
