/** @file
  Platform protocols of the routed variable write: the buffer that SMM can
  read, and the write gate whose presence turns routing on.
**/
#ifndef SMM_COMM_BUFFER_H_
#define SMM_COMM_BUFFER_H_

#include <Uefi.h>

extern EFI_GUID  gSmmCommBufferProtocolGuid;
extern EFI_GUID  gSmmVariableWriteGateProtocolGuid;

typedef
EFI_STATUS
(EFIAPI *SMM_COMM_BUFFER_GET_BUFFER)(
  OUT VOID   **Buffer,
  OUT UINTN  *BufferSize
  );

typedef struct {
  SMM_COMM_BUFFER_GET_BUFFER    GetBuffer;
} SMM_COMM_BUFFER_PROTOCOL;

#endif
