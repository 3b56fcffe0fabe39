/** @file
  TELSI software-SMI calls.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
/* Finds the parameter block that TelsiSmiCall fills; without one, that returns 0xEF. */
[[nodiscard]] EFI_STATUS EFIAPI GetTelsiParamBuffer (OUT UINT64 *Buffer, OUT UINTN *Size);
UINT8 EFIAPI TelsiSmiCall (IN UINT32 FunctionCode);
}
