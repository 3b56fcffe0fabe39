/** @file
  The vendor GUID of "TelsiParamBuffer", the variable in which the SMM side
  tells the driver where the TELSI call block is.
**/
#ifndef TELSI_PARAM_BUFFER_H_
#define TELSI_PARAM_BUFFER_H_

#include <Uefi.h>

extern EFI_GUID  gTelsiParamBufferGuid;

#endif
