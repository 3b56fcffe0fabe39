/** @file
  The software SMI that hands a TELSI call block to the SMM side.
**/
#ifndef TELSI_SMI_LIB_H_
#define TELSI_SMI_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Raises the software SMI of a TELSI call: slot 1 of Block holds the value
  written, slot 4 the port. The block's address reaches the SMM side in RCX
  and R8; every register touched is restored before returning.
**/
VOID
EFIAPI
RaiseTelsiSmi (
  IN UINT64  *Block
  );

#ifdef __cplusplus
}
#endif

#endif
