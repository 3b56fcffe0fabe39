/** @file
  The vendor GUID of "TelsiParamBuffer", the variable in which the SMM side
  tells the driver where the TELSI call block is, and that block's layout.
**/
#ifndef TELSI_PARAM_BUFFER_H_
#define TELSI_PARAM_BUFFER_H_

#include <Uefi.h>

extern EFI_GUID  gTelsiParamBufferGuid;

#pragma pack(1)
///
/// The call block, nine 64-bit slots of register images. The SMM handler
/// reads it where the variable says, so every offset binds; slots 0, 7 and 8
/// belong to the SMM side and the caller leaves them alone.
///
typedef struct {
  UINT64    Slot0;
  UINT64    Rax;         ///< its low byte is the command byte written to the port
  UINT64    Rbx;         ///< the signature
  UINT64    Rcx;         ///< the function code
  UINT64    Rdx;         ///< the SMI command port
  UINT64    Rsi;
  UINT64    Rdi;
  UINT64    Slot7;
  UINT64    Slot8;
} TELSI_PARAM_BLOCK;
#pragma pack()

STATIC_ASSERT (sizeof (TELSI_PARAM_BLOCK) == 72, "TELSI_PARAM_BLOCK layout");
STATIC_ASSERT (OFFSET_OF (TELSI_PARAM_BLOCK, Rax) == 8, "TELSI_PARAM_BLOCK.Rax");
STATIC_ASSERT (OFFSET_OF (TELSI_PARAM_BLOCK, Rbx) == 16, "TELSI_PARAM_BLOCK.Rbx");
STATIC_ASSERT (OFFSET_OF (TELSI_PARAM_BLOCK, Rcx) == 24, "TELSI_PARAM_BLOCK.Rcx");
STATIC_ASSERT (OFFSET_OF (TELSI_PARAM_BLOCK, Rdx) == 32, "TELSI_PARAM_BLOCK.Rdx");
STATIC_ASSERT (OFFSET_OF (TELSI_PARAM_BLOCK, Rsi) == 40, "TELSI_PARAM_BLOCK.Rsi");
STATIC_ASSERT (OFFSET_OF (TELSI_PARAM_BLOCK, Rdi) == 48, "TELSI_PARAM_BLOCK.Rdi");

#endif
