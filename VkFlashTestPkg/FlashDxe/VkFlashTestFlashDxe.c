/** @file
  Flash protocols over the test platform's RAM-backed part. Every erase and
  write that touches the capsule-file record area is written to the debug
  log, so that a run shows when the record came and went.
**/
#include <PiDxe.h>
#include <Guid/FlashDeviceMap.h>
#include <Guid/VkFlashTestFlash.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/FlashDevice.h>
#include <Protocol/FlashEraseWrite.h>

// Makes a range of RAM behave like a flash part and offers it through two protocols. Erasing sets
// whole blocks to 0xFF, and writing can only clear bits, so a write over unerased bytes can fail
// as on a real part. The functions of both protocols check their pointers and share EraseRam and
// WriteRam, which log what touches the record area. Addresses are mapped addresses, not offsets,
// and are checked against this base, which the entry point sets before it installs the protocols.
STATIC UINTN  mPartBase;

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
LogRecordArea (
  IN CONST CHAR8  *What,
  IN UINTN        Address,
  IN UINTN        Size
  )
{
  UINTN  Area;

  Area = mPartBase + VKFLASH_TEST_RECORD_OFFSET;
  // Both ranges exclude their end, so an operation that stops exactly where the area begins is not
  // logged. A 4 KiB erase at part offset 0x11000 overlaps the area at 0x10000 and is logged at
  // +0x1000.
  if (Address + Size <= Area || Address >= Area + VKFLASH_TEST_RECORD_SIZE) {
    return;
  }

  DEBUG ((DEBUG_INFO, "VkFlashTestFlash: record area %a of %u bytes at +0x%x\n", What, (UINT32)Size, (UINT32)(Address - Area)));
}

STATIC
EFI_STATUS
EraseRam (
  IN UINTN  Address,
  IN UINTN  Size
  )
{
  // Alignment is measured from the start of the part, not from address 0. An erase of 0x1000 bytes
  // at offset 0x800 is refused rather than widened to the blocks it touches.
  if ((Size == 0) || !InPart (Address, Size) || ((Address - mPartBase) % VKFLASH_TEST_FLASH_BLOCK != 0)
      || (Size % VKFLASH_TEST_FLASH_BLOCK != 0))
  {
    return EFI_INVALID_PARAMETER;
  }

  SetMem ((VOID *)Address, Size, 0xFF);
  // Logged after the change, so refused requests leave no line. The size shown is that of the
  // whole operation, not just of its overlap with the area.
  LogRecordArea ("erased", Address, Size);
  return EFI_SUCCESS;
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
    // Programming can turn a 1 into a 0 but not back. Writing 0x3C over 0xF0 leaves 0x30, which
    // differs from the source and counts as lost; over an erased 0xFF it leaves 0x3C.
    Target[Index] &= Source[Index];
    // Once set, Lost stays set, but the loop goes on: the remaining bytes are still programmed,
    // and nothing is undone when the error is returned.
    Lost           = Lost || Target[Index] != Source[Index];
  }

  LogRecordArea (Lost ? "written over unerased bytes" : "written", Address, Size);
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

EFI_STATUS
EFIAPI
VkFlashTestFlashDxeEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  VOID                     *Hob;
  FLASH_DEVICE_MAP_HEADER  Header;

  // The part is where the map the PEI phase built says it is.
  Hob = GetFirstGuidHob (&gFlashDeviceMapHobGuid);
  if ((Hob == NULL) || (GET_GUID_HOB_DATA_SIZE (Hob) < sizeof (Header))) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestFlash: no flash device map HOB\n"));
    return EFI_NOT_FOUND;
  }

  CopyMem (&Header, GET_GUID_HOB_DATA (Hob), sizeof (Header));
  // Must be set before the protocols are installed, since callers can use them from that moment
  // and InPart measures every address from this base.
  mPartBase = (UINTN)Header.FlashBase;
  DEBUG ((DEBUG_INFO, "VkFlashTestFlash: part at 0x%lx, record area at 0x%lx\n", Header.FlashBase,
    Header.FlashBase + VKFLASH_TEST_RECORD_OFFSET));
  // Both protocols go on the driver's own image handle. The call installs both or, on an error,
  // neither, and NULL ends its list.
  return gBS->InstallMultipleProtocolInterfaces (
                &ImageHandle,
                &gFlashDeviceProtocolGuid,
                &mFlashDevice,
                &gFlashEraseWriteProtocolGuid,
                &mFlashEraseWrite,
                NULL
                );
}
