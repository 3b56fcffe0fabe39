/** @file
  The platform's flash device protocol and the record of a flash part that
  the driver hands to it. The record is passed as is, so its offsets bind.
**/
#ifndef FLASH_DEVICE_PROTOCOL_H_
#define FLASH_DEVICE_PROTOCOL_H_

#include <Uefi.h>

// Describes a flash part and the four calls that work on it. A FLASH_DEVICE_RECORD carries the
// part's identity and block layout, its TypeData points to the SPI data of a type 3 part, and the
// record goes in as the first argument of each protocol call. Both structures are byte-packed, and
// the assertions stop the build when a checked offset or size changes.
extern EFI_GUID  gFlashDeviceProtocolGuid;

// The guarded write and the capsule record's fallback erase accept only this DeviceType; with
// another type they end in EFI_UNSUPPORTED.
#define FLASH_DEVICE_TYPE_SPI  3

#pragma pack(1)
///
/// Built for a part of type 3 from its type-specific data.
///
typedef struct {
  UINT8     Commands[12];
  UINT32    Options;
  UINT8     Timing[4];
  UINT32    DeviceSize;
  // Value32 sits at offset 24 and Value36 at 28, so the numbers in these names are not offsets in
  // this structure.
  UINT32    Value32;
  UINT32    Value36;
} SPI_DEVICE_DATA;

typedef struct {
  UINT32             DeviceType;
  UINT32             DeviceId;
  UINT32             DeviceId2;
  UINT8              SizeCode;
  CHAR8              Text1[32];
  CHAR8              Text2[32];
  // A value of 16 means 16 * 256 = 4096 bytes.
  UINT16             BlockSize;      ///< in units of 256 bytes
  UINT16             BlockCount;
  UINT16             Filler;         ///< 0xFFFF
  UINT8              Reserved[5];
  // The record holds only a pointer, so the SPI data must stay allocated as long as the record is
  // in use.
  SPI_DEVICE_DATA    *TypeData;
} FLASH_DEVICE_RECORD;
#pragma pack()

STATIC_ASSERT (sizeof (SPI_DEVICE_DATA) == 32, "SPI_DEVICE_DATA layout");
STATIC_ASSERT (OFFSET_OF (SPI_DEVICE_DATA, Options) == 12, "SPI_DEVICE_DATA.Options");
STATIC_ASSERT (OFFSET_OF (SPI_DEVICE_DATA, Timing) == 16, "SPI_DEVICE_DATA.Timing");
STATIC_ASSERT (OFFSET_OF (SPI_DEVICE_DATA, DeviceSize) == 20, "SPI_DEVICE_DATA.DeviceSize");
STATIC_ASSERT (OFFSET_OF (SPI_DEVICE_DATA, Value32) == 24, "SPI_DEVICE_DATA.Value32");
STATIC_ASSERT (OFFSET_OF (SPI_DEVICE_DATA, Value36) == 28, "SPI_DEVICE_DATA.Value36");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, DeviceId) == 4, "FLASH_DEVICE_RECORD.DeviceId");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, DeviceId2) == 8, "FLASH_DEVICE_RECORD.DeviceId2");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, SizeCode) == 12, "FLASH_DEVICE_RECORD.SizeCode");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, Text1) == 13, "FLASH_DEVICE_RECORD.Text1");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, Text2) == 45, "FLASH_DEVICE_RECORD.Text2");
// Packing keeps this 16-bit field at the odd offset 45 + 32 = 77; natural alignment would move it
// to 78 and shift the fields behind it.
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, BlockSize) == 77, "FLASH_DEVICE_RECORD.BlockSize");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, BlockCount) == 79, "FLASH_DEVICE_RECORD.BlockCount");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, Filler) == 81, "FLASH_DEVICE_RECORD.Filler");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, Reserved) == 83, "FLASH_DEVICE_RECORD.Reserved");
STATIC_ASSERT (OFFSET_OF (FLASH_DEVICE_RECORD, TypeData) == 88, "FLASH_DEVICE_RECORD.TypeData");
STATIC_ASSERT (sizeof (FLASH_DEVICE_RECORD) == 96, "FLASH_DEVICE_RECORD layout");

typedef
EFI_STATUS
(EFIAPI *FLASH_DEVICE_WRITE)(
  IN     FLASH_DEVICE_RECORD  *Device,
  IN     UINTN                Address,
  IN     VOID                 *Buffer,
  IN OUT UINTN                *Size,
  IN     UINTN                CallerAddress
  );

// Size goes in by value here, while write and read take a pointer through which the count can
// change.
typedef
EFI_STATUS
(EFIAPI *FLASH_DEVICE_ERASE)(
  IN FLASH_DEVICE_RECORD  *Device,
  IN UINTN                Address,
  IN UINTN                Size
  );

typedef
EFI_STATUS
(EFIAPI *FLASH_DEVICE_READ)(
  IN     FLASH_DEVICE_RECORD  *Device,
  IN     UINTN                Address,
  OUT    VOID                 *Buffer,
  IN OUT UINTN                *Size
  );

typedef
EFI_STATUS
(EFIAPI *FLASH_DEVICE_RECOGNIZE)(
  IN FLASH_DEVICE_RECORD  *Device
  );

// Callers reach these functions by position, so reordering the members would turn one operation
// into another.
typedef struct {
  FLASH_DEVICE_WRITE        Write;       ///< member 0
  FLASH_DEVICE_ERASE        Erase;       ///< member 1
  FLASH_DEVICE_READ         Read;        ///< member 2
  FLASH_DEVICE_RECOGNIZE    Recognize;   ///< member 3
} FLASH_DEVICE_PROTOCOL;

#endif
