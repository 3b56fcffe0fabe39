/** @file
  The running firmware's flash device map: found through the HOB list (or the
  recovery pointer HOB, or a PCD) when the driver loads, checked, published as
  a pool copy, and turned into memory addresses of the memory-mapped flash.

  Every lookup checks the map's signature and header checksum again, and keeps
  its walk over the entries inside the map length the header gives.
**/
#ifndef FLASH_DEVICE_MAP_LIB_H_
#define FLASH_DEVICE_MAP_LIB_H_

#include <Guid/FlashDeviceMap.h>

#ifdef __cplusplus
extern "C" {
#endif

EFI_STATUS
EFIAPI
FlashDeviceMapConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  The flash base of the map in use; 0 without a map or with a wrong signature.
**/
UINT64
EFIAPI
FdmGetBaseAddress (
  VOID
  );

/**
  The Instance-th (from 1) entry of Type that lookups do not skip.

  @retval EFI_INVALID_PARAMETER   Instance is 0.
  @retval EFI_NOT_FOUND           No map, wrong signature, unusable layout or no such entry.
  @retval EFI_SECURITY_VIOLATION  The header checksum is not 0.
**/
EFI_STATUS
EFIAPI
FdmGetEntry (
  IN  EFI_GUID  *Type,
  IN  UINT8     Instance,
  OUT VOID      *Id,
  OUT UINT64    *Offset,
  OUT UINT64    *Size,
  OUT UINT32    *Attributes
  );

/**
  The memory address of a map offset with the AUTOPAD correction, or 0.
**/
UINT64
EFIAPI
FdmGetRegionAddress (
  IN UINT64  Offset
  );

/**
  Address and size of the first entry of Type that lookups do not skip.
**/
EFI_STATUS
EFIAPI
FdmFindRegion (
  IN  EFI_GUID  *Type,
  OUT UINT64    *Address,
  OUT UINT64    *Size
  );

/**
  The running firmware's BVDT region.

  @retval EFI_NOT_FOUND  The lookup failed or gave address 0.
**/
[[nodiscard]] EFI_STATUS
EFIAPI
GetFlashBvdtRegion (
  OUT UINT64  *Address OPTIONAL,
  OUT UINT64  *Size OPTIONAL
  );

#ifdef __cplusplus
}
#endif

#endif
