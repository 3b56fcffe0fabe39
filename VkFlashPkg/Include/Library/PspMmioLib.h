/** @file
  The chip vendor's PSP lookups that the flash access uses: the PSP's MMIO
  base and the offset of the flash handshake registers for the processor
  family.
**/
#ifndef PSP_MMIO_LIB_H_
#define PSP_MMIO_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  The PSP's MMIO base. FALSE when the processor reports none.
**/
BOOLEAN
EFIAPI
GetPspMmioBase (
  OUT UINT64  *Base
  );

/**
  Offset of the flash handshake registers from the PSP's MMIO base for the
  running processor's family; 0x10500 for a family the table does not list.
**/
UINT32
EFIAPI
GetPspHandshakeOffset (
  VOID
  );

#ifdef __cplusplus
}
#endif

#endif
