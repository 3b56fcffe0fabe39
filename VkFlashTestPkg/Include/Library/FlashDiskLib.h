/** @file
  The storage behind the test platform's flash part: a small ATA disk on an
  ISA IDE channel that the harness keeps from boot to boot, so that what is
  written to the part survives a reset and a power-off. Programmed I/O only,
  so that PEI, DXE and a flash tool can all reach it without a driver stack.
**/
#ifndef FLASH_DISK_LIB_H_
#define FLASH_DISK_LIB_H_

#include <Uefi/UefiBaseType.h>

#define FLASH_DISK_SECTOR  512

/**
  The disk's size in sectors, from its IDENTIFY data.

  @retval EFI_SUCCESS       *Sectors holds the size.
  @retval EFI_NOT_FOUND     No disk answers on the channel.
  @retval EFI_DEVICE_ERROR  The disk refused the command.
  @retval EFI_TIMEOUT       The disk stayed busy.
**/
EFI_STATUS
EFIAPI
FlashDiskSectors (
  OUT UINT32  *Sectors
  );

/**
  Reads Count sectors from Lba on into Buffer.
**/
EFI_STATUS
EFIAPI
FlashDiskRead (
  IN  UINT32  Lba,
  IN  UINTN   Count,
  OUT VOID    *Buffer
  );

/**
  Writes Count sectors from Buffer at Lba on, and flushes the disk's cache,
  so that the sectors are in the disk's backing store when this returns.
**/
EFI_STATUS
EFIAPI
FlashDiskWrite (
  IN UINT32      Lba,
  IN UINTN       Count,
  IN CONST VOID  *Buffer
  );

#endif
