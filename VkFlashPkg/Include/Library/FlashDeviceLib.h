/** @file
  The fitted flash part, chosen from the platform configuration database when
  the driver loads, and erases and writes through the platform's flash device
  protocol, each inside the PSP handshake with SMI generation off.
**/
#ifndef FLASH_DEVICE_LIB_H_
#define FLASH_DEVICE_LIB_H_

#include <Uefi.h>
#include <Protocol/FlashDevice.h>

//
// The flash part's size; where it is mapped is PcdFlashBase.
//
#define VK_FLASH_SIZE  0x2000000ULL

#define FLASH_DEVICE_LAST_CHOSEN_TOKEN   0x20000001U
#define FLASH_DEVICE_DEFAULT_TOKEN       0x12345678U
#define PSP_HANDSHAKE_SWITCH_TOKEN       0x95940054U
#define FCH_SMI_CONTROL_REGISTER         0xFED80298U

extern EFI_GUID  gFlashDeviceInfoTokenSpaceGuid;
extern EFI_GUID  gFlashDeviceTypeDataTokenSpaceGuid;
extern EFI_GUID  gFlashDeviceText1TokenSpaceGuid;
extern EFI_GUID  gFlashDeviceText2TokenSpaceGuid;
extern EFI_GUID  gChipVendorTokenSpaceGuid;

#ifdef __cplusplus
extern "C" {
#endif

EFI_STATUS
EFIAPI
FlashDeviceConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  The part selected at load, NULL when no part's description could be read.
**/
FLASH_DEVICE_RECORD *
EFIAPI
GetSelectedFlashDevice (
  VOID
  );

/**
  Chooses the flash part: the part chosen last time, then every other part
  described, then the default part; stores the token tried last.
**/
VOID
EFIAPI
SelectFlashDevice (
  VOID
  );

/**
  An address is either an offset into the part or a mapped address; the
  range must lie inside the part.
**/
EFI_STATUS
EFIAPI
FlashRangeCheck (
  IN UINT64  FlashAddress,
  IN UINTN   ByteCount
  );

EFI_STATUS
EFIAPI
FlashEraseRange (
  IN FLASH_DEVICE_RECORD  *Device,
  IN UINT64               FlashAddress,
  IN UINTN                ByteCount
  );

EFI_STATUS
EFIAPI
FlashWriteRange (
  IN     FLASH_DEVICE_RECORD  *Device,
  IN     UINT64               FlashAddress,
  IN     VOID                 *Buffer,
  IN OUT UINTN                *ByteCount,
  IN     UINT64               CallerAddress
  );

/**
  FlashWriteRange on the selected part inside AcquireFlashAccess / ReleaseFlashAccess;
  AcquireFlashAccess's error when the PSP does not give the flash up.
**/
EFI_STATUS
EFIAPI
FlashWriteGuarded (
  IN     UINT64  FlashAddress,
  IN     VOID    *Buffer,
  IN OUT UINTN   *ByteCount,
  IN     UINT64  CallerAddress
  );

/**
  Takes the processor's side of the PSP handshake, then turns SMI generation
  off. EFI_TIMEOUT when the PSP still holds the flash after 2.5 s: the
  processor's flag is cleared again, SMI generation is left as it was, and
  the caller must neither touch the flash nor call ReleaseFlashAccess.
**/
EFI_STATUS
EFIAPI
AcquireFlashAccess (
  VOID
  );

/**
  Restores SMI generation, then gives the handshake back. Always EFI_SUCCESS.
**/
EFI_STATUS
EFIAPI
ReleaseFlashAccess (
  VOID
  );

#ifdef __cplusplus
}
#endif

#endif
