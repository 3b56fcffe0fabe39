/** @file
  Flash protocols over the test platform's part: mapped in RAM, every erase
  and write carried through to the part's backing disk before it returns, so
  the part survives a reset and a power-off as flash does. Every erase and
  write that touches the capsule-file record area or the BVDT region is
  written to the debug log, so that a run shows when the record came and went
  and when the firmware's version changed; what the record area holds when
  the part comes up is logged too (a record left by a run that was cut). At
  ready-to-boot the BVDT region's version, found through the flash device
  map, becomes SMBIOS type 0's BIOS version, which is where an operating
  system reads the firmware's version.
**/
#include <PiDxe.h>
#include <Guid/FlashDeviceMap.h>
#include <Guid/VkFlashTestFlash.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/FlashDiskLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <IndustryStandard/SmBios.h>
#include <Protocol/FlashDevice.h>
#include <Protocol/FlashEraseWrite.h>
#include <Protocol/Smbios.h>

STATIC UINTN    mPartBase;
STATIC BOOLEAN  mDiskBacked;

/// The part's range [Address, Address + Size), or FALSE when any byte of it
/// lies outside.
STATIC
BOOLEAN
InPart (
  IN UINTN  Address,
  IN UINTN  Size
  )
{
  // Size is compared first so that the last subtraction cannot wrap, and no sum Address + Size is
  // formed that could overflow. For 0x2000 bytes at offset 0x3F000 of the 0x40000-byte part, the
  // highest start is 0x3E000, so the range is refused. A Size of 0 passes, so the callers reject
  // it themselves.
  return Address >= mPartBase && Size <= VKFLASH_TEST_FLASH_SIZE
         && Address - mPartBase <= VKFLASH_TEST_FLASH_SIZE - Size;
}

STATIC
VOID
LogRegion (
  IN CONST CHAR8  *Region,
  IN UINTN        Offset,
  IN UINTN        RegionSize,
  IN CONST CHAR8  *What,
  IN UINTN        Address,
  IN UINTN        Size
  )
{
  UINTN  Area;

  Area = mPartBase + Offset;
  if (Address + Size <= Area || Address >= Area + RegionSize) {
    return;
  }

  DEBUG ((DEBUG_INFO, "VkFlashTestFlash: %a %a of %u bytes at +0x%x\n", Region, What, (UINT32)Size, (UINT32)(Address - Area)));
}

STATIC
VOID
LogChange (
  IN CONST CHAR8  *What,
  IN UINTN        Address,
  IN UINTN        Size
  )
{
  LogRegion ("record area", VKFLASH_TEST_RECORD_OFFSET, VKFLASH_TEST_RECORD_SIZE, What, Address, Size);
  LogRegion ("BVDT region", VKFLASH_TEST_BVDT_OFFSET, VKFLASH_TEST_BVDT_SIZE, What, Address, Size);
}

/// Carries the sectors that hold [Address, Address + Size) of the part to its
/// disk; a part without a disk keeps the change in RAM alone.
STATIC
EFI_STATUS
StoreRange (
  IN UINTN  Address,
  IN UINTN  Size
  )
{
  UINTN       First;
  UINTN       Last;
  EFI_STATUS  Status;

  if (!mDiskBacked) {
    return EFI_SUCCESS;
  }

  First  = (Address - mPartBase) / FLASH_DISK_SECTOR;
  Last   = (Address - mPartBase + Size - 1) / FLASH_DISK_SECTOR;
  Status = FlashDiskWrite ((UINT32)First, Last - First + 1, (VOID *)(mPartBase + First * FLASH_DISK_SECTOR));
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestFlash: the part's disk failed to take sectors %u..%u: %r\n", (UINT32)First, (UINT32)Last, Status));
    return EFI_DEVICE_ERROR;
  }

  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EraseRam (
  IN UINTN  Address,
  IN UINTN  Size
  )
{
  if ((Size == 0) || !InPart (Address, Size) || ((Address - mPartBase) % VKFLASH_TEST_FLASH_BLOCK != 0)
      || (Size % VKFLASH_TEST_FLASH_BLOCK != 0))
  {
    return EFI_INVALID_PARAMETER;
  }

  SetMem ((VOID *)Address, Size, 0xFF);
  LogChange ("erased", Address, Size);
  return StoreRange (Address, Size);
}

STATIC
EFI_STATUS
WriteRam (
  IN UINTN       Address,
  IN UINTN       Size,
  IN CONST VOID  *Buffer
  )
{
  UINT8        *Target;
  CONST UINT8  *Source;
  UINTN        Index;
  BOOLEAN      Lost;

  if ((Buffer == NULL) || (Size == 0) || !InPart (Address, Size)) {
    return EFI_INVALID_PARAMETER;
  }

  Target = (UINT8 *)Address;
  Source = Buffer;
  Lost   = FALSE;
  for (Index = 0; Index < Size; Index++) {
    Target[Index] &= Source[Index];
    Lost           = Lost || Target[Index] != Source[Index];
  }

  LogChange (Lost ? "written over unerased bytes" : "written", Address, Size);
  if (EFI_ERROR (StoreRange (Address, Size))) {
    return EFI_DEVICE_ERROR;
  }

  return Lost ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

//
// The flash device protocol takes mapped addresses of the part; this part is
// mapped where its RAM is.
//
STATIC
EFI_STATUS
EFIAPI
DeviceWrite (
  IN     FLASH_DEVICE_RECORD  *Device,
  IN     UINTN                Address,
  IN     VOID                 *Buffer,
  IN OUT UINTN                *Size,
  IN     UINTN                CallerAddress
  )
{
  // *Size is read but not changed, whatever the result. A NULL Buffer is caught in WriteRam, and
  // CallerAddress plays no part.
  return (Device == NULL || Size == NULL) ? EFI_INVALID_PARAMETER : WriteRam (Address, *Size, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
DeviceErase (
  IN FLASH_DEVICE_RECORD  *Device,
  IN UINTN                Address,
  IN UINTN                Size
  )
{
  return Device == NULL ? EFI_INVALID_PARAMETER : EraseRam (Address, Size);
}

STATIC
EFI_STATUS
EFIAPI
DeviceRead (
  IN     FLASH_DEVICE_RECORD  *Device,
  IN     UINTN                Address,
  OUT    VOID                 *Buffer,
  IN OUT UINTN                *Size
  )
{
  if ((Device == NULL) || (Buffer == NULL) || (Size == NULL) || (*Size == 0) || !InPart (Address, *Size)) {
    return EFI_INVALID_PARAMETER;
  }

  CopyMem (Buffer, (VOID *)Address, *Size);
  return EFI_SUCCESS;
}

// The part answers its identification with its own IDs; a record of another
// part, or of a size other than this part's, is not this part.
STATIC
EFI_STATUS
EFIAPI
DeviceRecognize (
  IN FLASH_DEVICE_RECORD  *Device
  )
{
  BOOLEAN  Fitted;
  // One byte more than the field, for the terminator added below.
  CHAR8    Text[sizeof (Device->Text1) + 1];

  if (Device == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The record's text is zero-padded, not terminated when it fills the field.
  CopyMem (Text, Device->Text1, sizeof (Device->Text1));
  Text[sizeof (Device->Text1)] = '\0';

  // The record gives its block size in units of 256 bytes: 16 * 256 is the 4 KiB block, and 64
  // such blocks make 256 KiB. TypeData is tested for NULL before its DeviceSize is read.
  Fitted = Device->DeviceType == FLASH_DEVICE_TYPE_SPI && Device->DeviceId == VKFLASH_TEST_FLASH_DEVICE_ID
           && (UINT32)Device->BlockSize * 256 == VKFLASH_TEST_FLASH_BLOCK
           && (UINT32)Device->BlockSize * 256 * Device->BlockCount == VKFLASH_TEST_FLASH_SIZE
           && Device->TypeData != NULL && Device->TypeData->DeviceSize == VKFLASH_TEST_FLASH_SIZE;
  DEBUG ((DEBUG_INFO, "VkFlashTestFlash: part 0x%08x (%a) %a\n", Device->DeviceId, Text,
    Fitted ? "recognised" : "not fitted"));
  return Fitted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

STATIC
EFI_STATUS
EFIAPI
EwRead (
  IN     FLASH_ERASE_WRITE_PROTOCOL  *This,
  IN     UINTN                       Address,
  IN OUT UINTN                       *Size,
  OUT    VOID                        *Buffer
  )
{
  if ((Size == NULL) || (Buffer == NULL) || (*Size == 0) || !InPart (Address, *Size)) {
    return EFI_INVALID_PARAMETER;
  }

  CopyMem (Buffer, (VOID *)Address, *Size);
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
EwGetBlockSize (
  IN  FLASH_ERASE_WRITE_PROTOCOL  *This,
  OUT UINTN                       *BlockSize
  )
{
  // The size returned is the granularity EraseRam insists on, so callers can align their erases
  // with it.
  if (BlockSize == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  *BlockSize = VKFLASH_TEST_FLASH_BLOCK;
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
EFIAPI
EwWrite (
  IN     FLASH_ERASE_WRITE_PROTOCOL  *This,
  IN     UINTN                       Address,
  IN OUT UINTN                       *Size,
  IN     VOID                        *Buffer
  )
{
  return Size == NULL ? EFI_INVALID_PARAMETER : WriteRam (Address, *Size, Buffer);
}

STATIC
EFI_STATUS
EFIAPI
EwErase (
  IN     FLASH_ERASE_WRITE_PROTOCOL  *This,
  IN     UINTN                       Address,
  IN OUT UINTN                       *Size
  )
{
  // Size comes by pointer here and by value in DeviceErase; both end in the same checks, and *Size
  // is left as it was.
  return Size == NULL ? EFI_INVALID_PARAMETER : EraseRam (Address, *Size);
}

// The initialisers go by position, so their order must follow the members of the protocol
// structure; the same holds for the table below.
STATIC FLASH_DEVICE_PROTOCOL  mFlashDevice = {
  DeviceWrite, DeviceErase, DeviceRead, DeviceRecognize
};

STATIC FLASH_ERASE_WRITE_PROTOCOL  mFlashEraseWrite = {
  EwRead, EwGetBlockSize, EwWrite, EwErase
};

/// What the capsule-file record area holds as the part comes up.
STATIC
VOID
ReportRecordArea (
  VOID
  )
{
  CONST UINT8  *Area;
  CHAR8        Name[48];
  UINTN        Index;

  Area = (CONST UINT8 *)(mPartBase + VKFLASH_TEST_RECORD_OFFSET);
  if (!CompareGuid ((CONST EFI_GUID *)Area, &gCapsuleFileRecordGuid)) {
    for (Index = 0; Index < sizeof (EFI_GUID) && Area[Index] == 0xFF; Index++) {
    }

    DEBUG ((DEBUG_INFO, "VkFlashTestFlash: record area at start: %a\n", Index == sizeof (EFI_GUID) ? "erased" : "no record"));
    return;
  }

  // Byte 16 is 0, the name follows; printable ASCII up to an erased byte.
  for (Index = 0; Index < sizeof (Name) - 1 && Area[17 + Index] >= 0x20 && Area[17 + Index] < 0x7F; Index++) {
    Name[Index] = (CHAR8)Area[17 + Index];
  }

  Name[Index] = '\0';
  DEBUG ((DEBUG_INFO, "VkFlashTestFlash: record area at start: a record, byte 16 0x%02x, name \"%a\"\n", Area[16], Name));
}

/// The BVDT region the flash device map names (its first entry of that
/// type that is not skipped), as an address; 0 when there is none.
STATIC
UINTN
BvdtRegion (
  VOID
  )
{
  VOID                     *Hob;
  CONST UINT8              *Map;
  UINTN                    MapSize;
  FLASH_DEVICE_MAP_HEADER  Header;
  FLASH_DEVICE_MAP_ENTRY   Entry;
  UINTN                    Offset;

  Hob = GetFirstGuidHob (&gFlashDeviceMapHobGuid);
  if ((Hob == NULL) || (GET_GUID_HOB_DATA_SIZE (Hob) < sizeof (Header))) {
    return 0;
  }

  Map     = GET_GUID_HOB_DATA (Hob);
  MapSize = GET_GUID_HOB_DATA_SIZE (Hob);
  CopyMem (&Header, Map, sizeof (Header));
  if ((Header.EntrySize < sizeof (Entry)) || (MapSize < sizeof (Entry))) {
    return 0;
  }

  for (Offset = Header.EntriesOffset; Offset <= MapSize - sizeof (Entry); Offset += Header.EntrySize) {
    CopyMem (&Entry, Map + Offset, sizeof (Entry));
    if (CompareGuid (&Entry.RegionType, &gBvdtRegionTypeGuid) && ((Entry.Attributes & FLASH_DEVICE_MAP_ENTRY_SKIPPED) == 0)
        && (Entry.RegionSize >= VKFLASH_TEST_BVDT_VERSION_AT + VKFLASH_TEST_BVDT_VERSION_SIZE))
    {
      return (UINTN)(Header.FlashBase + Entry.RegionOffset);
    }
  }

  return 0;
}

/**
  SMBIOS type 0's BIOS version becomes the version in the BVDT region: the
  firmware's own record of what it is, read now, after any update of this
  boot that returned.
**/
STATIC
VOID
EFIAPI
PublishBiosVersion (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  EFI_SMBIOS_PROTOCOL      *Smbios;
  EFI_SMBIOS_HANDLE        Handle;
  EFI_SMBIOS_TYPE          Type;
  EFI_SMBIOS_TABLE_HEADER  *Record;
  UINTN                    StringNumber;
  UINTN                    Region;
  CHAR8                    Version[VKFLASH_TEST_BVDT_VERSION_SIZE];
  UINTN                    Length;
  EFI_STATUS               Status;

  gBS->CloseEvent (Event);
  Region = BvdtRegion ();
  if ((Region == 0) || (CompareMem ((VOID *)Region, "$BVDT", 5) != 0)) {
    DEBUG ((DEBUG_INFO, "VkFlashTestFlash: no BVDT region through the map; SMBIOS left as it is\n"));
    return;
  }

  CopyMem (Version, (VOID *)(Region + VKFLASH_TEST_BVDT_VERSION_AT), sizeof (Version));
  for (Length = 0; Length < sizeof (Version) && Version[Length] >= 0x20 && Version[Length] < 0x7F; Length++) {
  }

  if ((Length == 0) || (Length == sizeof (Version)) || (Version[Length] != '\0')) {
    DEBUG ((DEBUG_INFO, "VkFlashTestFlash: the BVDT region holds no version text; SMBIOS left as it is\n"));
    return;
  }

  if (EFI_ERROR (gBS->LocateProtocol (&gEfiSmbiosProtocolGuid, NULL, (VOID **)&Smbios))) {
    return;
  }

  Handle = SMBIOS_HANDLE_PI_RESERVED;
  Type   = EFI_SMBIOS_TYPE_BIOS_INFORMATION;
  Status = Smbios->GetNext (Smbios, &Handle, &Type, &Record, NULL);
  if (EFI_ERROR (Status) || (((SMBIOS_TABLE_TYPE0 *)Record)->BiosVersion == 0)) {
    DEBUG ((DEBUG_INFO, "VkFlashTestFlash: no SMBIOS BIOS version to set (%r)\n", Status));
    return;
  }

  StringNumber = ((SMBIOS_TABLE_TYPE0 *)Record)->BiosVersion;
  Status       = Smbios->UpdateString (Smbios, &Handle, &StringNumber, Version);
  DEBUG ((DEBUG_INFO, "VkFlashTestFlash: SMBIOS BIOS version \"%a\" from the BVDT region: %r\n", Version, Status));
}

EFI_STATUS
EFIAPI
VkFlashTestFlashDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  VOID                     *Hob;
  FLASH_DEVICE_MAP_HEADER  Header;
  UINT32                   Sectors;
  EFI_EVENT                Event;

  // The part is where the map the PEI phase built says it is.
  Hob = GetFirstGuidHob (&gFlashDeviceMapHobGuid);
  if ((Hob == NULL) || (GET_GUID_HOB_DATA_SIZE (Hob) < sizeof (Header))) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestFlash: no flash device map HOB\n"));
    return EFI_NOT_FOUND;
  }

  CopyMem (&Header, GET_GUID_HOB_DATA (Hob), sizeof (Header));
  mPartBase   = (UINTN)Header.FlashBase;
  mDiskBacked = !EFI_ERROR (FlashDiskSectors (&Sectors)) && Sectors >= VKFLASH_TEST_FLASH_SIZE / FLASH_DISK_SECTOR;
  DEBUG ((DEBUG_INFO, "VkFlashTestFlash: part at 0x%lx, record area at 0x%lx, %a\n", Header.FlashBase,
    Header.FlashBase + VKFLASH_TEST_RECORD_OFFSET, mDiskBacked ? "kept on its disk" : "in RAM only"));
  ReportRecordArea ();
  (VOID)EfiCreateEventReadyToBootEx (TPL_CALLBACK, PublishBiosVersion, NULL, &Event);
  return gBS->InstallMultipleProtocolInterfaces (
                &ImageHandle,
                &gFlashDeviceProtocolGuid,
                &mFlashDevice,
                &gFlashEraseWriteProtocolGuid,
                &mFlashEraseWrite,
                NULL
                );
}
