/** @file
  LBA28 programmed I/O on the flash part's backing disk.
**/
#include <Base.h>
#include <Guid/VkFlashTestFlash.h>
#include <Library/FlashDiskLib.h>
#include <Library/IoLib.h>

#define ATA_DATA    0
#define ATA_COUNT   2
#define ATA_LBA0    3
#define ATA_LBA1    4
#define ATA_LBA2    5
#define ATA_DEVICE  6
#define ATA_STATUS  7
#define ATA_COMMAND 7

#define ATA_BSY   0x80
#define ATA_DRDY  0x40
#define ATA_DF    0x20
#define ATA_DRQ   0x08
#define ATA_ERR   0x01

#define ATA_READ_SECTORS   0x20
#define ATA_WRITE_SECTORS  0x30
#define ATA_FLUSH_CACHE    0xE7
#define ATA_IDENTIFY       0xEC

/// Status reads before a wait gives up: tens of seconds under TCG, as a
/// write's cache flush is the host's fdatasync and takes what the host's
/// disk takes. A missing disk never waits (its status reads 0 or 0xFF); only
/// a wedged one costs this much, and not a hang.
#define ATA_POLLS  100000000

#define WORDS_PER_SECTOR  (FLASH_DISK_SECTOR / 2)

/// Waits until the drive is not busy and (status & Mask) == Want.
STATIC
EFI_STATUS
WaitStatus (
  IN UINT8  Mask,
  IN UINT8  Want
  )
{
  UINTN  Poll;
  UINT8  Status;

  for (Poll = 0; Poll < ATA_POLLS; Poll++) {
    Status = IoRead8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_STATUS);
    if (Status == 0xFF) {
      // Nothing drives the bus: no controller at these ports.
      return EFI_NOT_FOUND;
    }

    if ((Status & ATA_BSY) != 0) {
      continue;
    }

    if ((Status & (ATA_ERR | ATA_DF)) != 0) {
      return EFI_DEVICE_ERROR;
    }

    if ((Status & Mask) == Want) {
      return EFI_SUCCESS;
    }
  }

  return EFI_TIMEOUT;
}

/// Selects the master drive in LBA mode and checks that it is there and ready.
STATIC
EFI_STATUS
Select (
  IN UINT32  Lba
  )
{
  EFI_STATUS  Status;

  // Interrupts off: nothing here takes them.
  IoWrite8 (VKFLASH_TEST_FLASH_DISK_CONTROL_PORT, 0x02);
  IoWrite8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_DEVICE, (UINT8)(0xE0 | ((Lba >> 24) & 0x0F)));
  Status = WaitStatus (0, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A channel without a drive reads 0: never ready.
  return (IoRead8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_STATUS) & ATA_DRDY) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

STATIC
EFI_STATUS
Command (
  IN UINT32  Lba,
  IN UINTN   Count,
  IN UINT8   Code
  )
{
  EFI_STATUS  Status;

  Status = Select (Lba);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  IoWrite8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_COUNT, (UINT8)Count);
  IoWrite8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_LBA0, (UINT8)Lba);
  IoWrite8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_LBA1, (UINT8)(Lba >> 8));
  IoWrite8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_LBA2, (UINT8)(Lba >> 16));
  IoWrite8 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_COMMAND, Code);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FlashDiskSectors (
  OUT UINT32  *Sectors
  )
{
  UINT16      Identify[WORDS_PER_SECTOR];
  EFI_STATUS  Status;

  Status = Command (0, 0, ATA_IDENTIFY);
  if (!EFI_ERROR (Status)) {
    Status = WaitStatus (ATA_DRQ, ATA_DRQ);
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  IoReadFifo16 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_DATA, WORDS_PER_SECTOR, Identify);
  // Words 60 and 61: the sectors addressable with LBA28.
  *Sectors = Identify[60] | ((UINT32)Identify[61] << 16);
  return EFI_SUCCESS;
}

STATIC
EFI_STATUS
Transfer (
  IN UINT32   Lba,
  IN UINTN    Count,
  IN UINT16   *Words,
  IN BOOLEAN  Write
  )
{
  EFI_STATUS  Status;
  UINTN       Chunk;
  UINTN       Sector;

  if ((Lba >= SIZE_256MB / FLASH_DISK_SECTOR) || (Count > SIZE_256MB / FLASH_DISK_SECTOR - Lba)) {
    return EFI_INVALID_PARAMETER;
  }

  while (Count > 0) {
    // A count register of 0 asks for 256 sectors.
    Chunk  = Count < 256 ? Count : 256;
    Status = Command (Lba, Chunk, Write ? ATA_WRITE_SECTORS : ATA_READ_SECTORS);
    for (Sector = 0; !EFI_ERROR (Status) && Sector < Chunk; Sector++) {
      Status = WaitStatus (ATA_DRQ, ATA_DRQ);
      if (EFI_ERROR (Status)) {
        break;
      }

      if (Write) {
        IoWriteFifo16 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_DATA, WORDS_PER_SECTOR, Words);
      } else {
        IoReadFifo16 (VKFLASH_TEST_FLASH_DISK_PORT + ATA_DATA, WORDS_PER_SECTOR, Words);
      }

      Words += WORDS_PER_SECTOR;
    }

    if (!EFI_ERROR (Status)) {
      Status = WaitStatus (ATA_DRQ, 0);
    }

    if (EFI_ERROR (Status)) {
      return Status;
    }

    Lba   += (UINT32)Chunk;
    Count -= Chunk;
  }

  if (!Write) {
    return EFI_SUCCESS;
  }

  Status = Command (0, 0, ATA_FLUSH_CACHE);
  return EFI_ERROR (Status) ? Status : WaitStatus (ATA_DRQ, 0);
}

EFI_STATUS
EFIAPI
FlashDiskRead (
  IN  UINT32  Lba,
  IN  UINTN   Count,
  OUT VOID    *Buffer
  )
{
  return Transfer (Lba, Count, Buffer, FALSE);
}

EFI_STATUS
EFIAPI
FlashDiskWrite (
  IN UINT32      Lba,
  IN UINTN       Count,
  IN CONST VOID  *Buffer
  )
{
  return Transfer (Lba, Count, (UINT16 *)Buffer, TRUE);
}
