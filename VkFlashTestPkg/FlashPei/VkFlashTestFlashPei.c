/** @file
  Reserves the RAM the test platform's flash part is mapped in, fills it from
  the part's backing disk (or, with no disk, as a part is shipped: all bytes
  erased, the BVDT region of the running firmware) and builds the flash
  device map HOB that names its regions.
**/
#include <PiPei.h>
#include <Guid/FlashDeviceMap.h>
#include <Guid/VkFlashTestFlash.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/FlashDiskLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>

#define MAP_ENTRIES  3

#pragma pack(1)
typedef struct {
  FLASH_DEVICE_MAP_HEADER    Header;
  FLASH_DEVICE_MAP_ENTRY     Entries[MAP_ENTRIES];
} TEST_FLASH_MAP;
#pragma pack()

STATIC
VOID
SetEntry (
  OUT FLASH_DEVICE_MAP_ENTRY  *Entry,
  IN  EFI_GUID                *Type,
  IN  CONST CHAR8             *Id,
  IN  UINT64                  Offset,
  IN  UINT64                  Size,
  IN  UINT32                  Attributes
  )
{
  ZeroMem (Entry, sizeof (*Entry));
  CopyGuid (&Entry->RegionType, Type);
  CopyMem (Entry->RegionId, Id, AsciiStrnLenS (Id, sizeof (Entry->RegionId)));
  Entry->RegionOffset = Offset;
  Entry->RegionSize   = Size;
  Entry->Attributes   = Attributes;
}

/// The part's contents from its disk; FALSE when there is no disk that
/// holds a whole part, or it could not be read.
STATIC
BOOLEAN
LoadFromDisk (
  OUT UINT8  *Part
  )
{
  UINT32      Sectors;
  EFI_STATUS  Status;

  Status = FlashDiskSectors (&Sectors);
  if (!EFI_ERROR (Status) && (Sectors < VKFLASH_TEST_FLASH_SIZE / FLASH_DISK_SECTOR)) {
    Status = EFI_VOLUME_CORRUPTED;
  }

  if (!EFI_ERROR (Status)) {
    Status = FlashDiskRead (0, VKFLASH_TEST_FLASH_SIZE / FLASH_DISK_SECTOR, Part);
  }

  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_INFO, "VkFlashTestFlashPei: no flash disk holding the part (%r)\n", Status));
    return FALSE;
  }

  return TRUE;
}

STATIC
VOID
ProgramAsShipped (
  OUT UINT8  *Part
  )
{
  SetMem (Part, VKFLASH_TEST_FLASH_SIZE, 0xFF);
  CopyMem (Part + VKFLASH_TEST_BVDT_OFFSET, "$BVDT", 5);
  ZeroMem (Part + VKFLASH_TEST_BVDT_OFFSET + 5, VKFLASH_TEST_BVDT_VERSION_AT - 5 + VKFLASH_TEST_BVDT_VERSION_SIZE);
  CopyMem (
    Part + VKFLASH_TEST_BVDT_OFFSET + VKFLASH_TEST_BVDT_VERSION_AT,
    VKFLASH_TEST_INSTALLED_BIOS,
    sizeof (VKFLASH_TEST_INSTALLED_BIOS)
    );
}

EFI_STATUS
EFIAPI
VkFlashTestFlashPeiEntry (
  IN       EFI_PEI_FILE_HANDLE  FileHandle,
  IN CONST EFI_PEI_SERVICES     **PeiServices
  )
{
  UINT8           *Part;
  TEST_FLASH_MAP  Map;
  BOOLEAN         FromDisk;
  CHAR8           Version[VKFLASH_TEST_BVDT_VERSION_SIZE + 1];

  // Reserved memory: DXE and the OS leave it alone, as they leave the flash.
  Part = AllocateReservedPages (EFI_SIZE_TO_PAGES (VKFLASH_TEST_FLASH_SIZE));
  if (Part == NULL) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestFlashPei: no memory for the flash part\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  FromDisk = LoadFromDisk (Part);
  if (!FromDisk) {
    ProgramAsShipped (Part);
  }

  ZeroMem (&Map, sizeof (Map));
  Map.Header.Signature     = FLASH_DEVICE_MAP_SIGNATURE;
  Map.Header.MapLength     = sizeof (Map);
  Map.Header.EntriesOffset = OFFSET_OF (TEST_FLASH_MAP, Entries);
  Map.Header.EntrySize     = sizeof (FLASH_DEVICE_MAP_ENTRY);
  Map.Header.FlashBase     = (UINT64)(UINTN)Part;
  // A skipped entry of the BVDT type first: lookups pass over it.
  SetEntry (&Map.Entries[0], &gBvdtRegionTypeGuid, "BVDT_OLD", VKFLASH_TEST_RECORD_OFFSET, VKFLASH_TEST_BVDT_SIZE, FLASH_DEVICE_MAP_ENTRY_SKIPPED);
  SetEntry (&Map.Entries[1], &gBvdtRegionTypeGuid, "BVDT", VKFLASH_TEST_BVDT_OFFSET, VKFLASH_TEST_BVDT_SIZE, 0);
  SetEntry (&Map.Entries[2], &gCapsuleFileRecordAreaGuid, "CAPSULE_RECORD", VKFLASH_TEST_RECORD_OFFSET, VKFLASH_TEST_RECORD_SIZE, 0);
  Map.Header.Reserved = 0;
  // The header's bytes add up to 0; the unused field carries the balance.
  Map.Header.Reserved = (UINT32)(UINT8)(0x100 - CalculateSum8 ((UINT8 *)&Map.Header, sizeof (Map.Header)));

  if (BuildGuidDataHob (&gFlashDeviceMapHobGuid, &Map, sizeof (Map)) == NULL) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestFlashPei: no room for the flash device map HOB\n"));
    return EFI_OUT_OF_RESOURCES;
  }

  // What the BVDT region holds now, for the log: printable or not.
  CopyMem (Version, Part + VKFLASH_TEST_BVDT_OFFSET + VKFLASH_TEST_BVDT_VERSION_AT, VKFLASH_TEST_BVDT_VERSION_SIZE);
  Version[VKFLASH_TEST_BVDT_VERSION_SIZE] = '\0';
  DEBUG ((DEBUG_INFO, "VkFlashTestFlashPei: flash part at %p (%u KiB) %a, BVDT version \"%a\", map HOB of %u bytes\n",
    Part, VKFLASH_TEST_FLASH_SIZE / SIZE_1KB, FromDisk ? "read from its disk" : "as shipped (RAM only)", Version,
    (UINT32)sizeof (Map)));
  return EFI_SUCCESS;
}
