/** @file
  The platform's ready flash erase-and-write protocol. The driver uses the
  write (member 2) and the erase (member 3), at memory-mapped addresses.
**/
#ifndef FLASH_ERASE_WRITE_PROTOCOL_H_
#define FLASH_ERASE_WRITE_PROTOCOL_H_

#include <Uefi.h>

// Declares an interface for reading, asking the block size, writing and erasing, where each call
// takes the interface itself as its first argument. The capsule record code prefers it to the
// FlashDeviceLib path when it can be located, and erases before it writes.
extern EFI_GUID  gFlashEraseWriteProtocolGuid;

typedef struct _FLASH_ERASE_WRITE_PROTOCOL FLASH_ERASE_WRITE_PROTOCOL;

typedef
EFI_STATUS
(EFIAPI *FLASH_ERASE_WRITE_READ)(
  IN     FLASH_ERASE_WRITE_PROTOCOL  *This,
  IN     UINTN                       Address,
  IN OUT UINTN                       *Size,
  OUT    VOID                        *Buffer
  );

typedef
EFI_STATUS
(EFIAPI *FLASH_ERASE_WRITE_GET_BLOCK_SIZE)(
  IN  FLASH_ERASE_WRITE_PROTOCOL  *This,
  OUT UINTN                       *BlockSize
  );

// Size comes before Buffer, the reverse of FLASH_DEVICE_WRITE.
typedef
EFI_STATUS
(EFIAPI *FLASH_ERASE_WRITE_WRITE)(
  IN     FLASH_ERASE_WRITE_PROTOCOL  *This,
  IN     UINTN                       Address,
  IN OUT UINTN                       *Size,
  IN     VOID                        *Buffer
  );

// Size is a pointer the call may write through, so the capsule record code hands in a local copy
// of its erase length.
typedef
EFI_STATUS
(EFIAPI *FLASH_ERASE_WRITE_ERASE)(
  IN     FLASH_ERASE_WRITE_PROTOCOL  *This,
  IN     UINTN                       Address,
  IN OUT UINTN                       *Size
  );

struct _FLASH_ERASE_WRITE_PROTOCOL {
  FLASH_ERASE_WRITE_READ              Read;           ///< member 0
  FLASH_ERASE_WRITE_GET_BLOCK_SIZE    GetBlockSize;   ///< member 1
  FLASH_ERASE_WRITE_WRITE             Write;          ///< member 2
  FLASH_ERASE_WRITE_ERASE             Erase;          ///< member 3
};

#endif
