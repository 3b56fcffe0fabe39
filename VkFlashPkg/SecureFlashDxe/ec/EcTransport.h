/** @file
  The EC transport: the only path to the embedded controller.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
[[nodiscard]] EFI_STATUS EFIAPI EcHostCommand (IN UINT8 CommandVersion, IN UINT16 Command, IN UINT16 RequestSize, IN CONST VOID *Request OPTIONAL,
                                 OUT UINT16 *ResponseSize OPTIONAL, OUT VOID *Response OPTIONAL);
[[nodiscard]] EFI_STATUS EFIAPI EcWindowCopy (IN UINT32 Direction, IN UINT16 Offset, IN UINT16 Length, IN OUT VOID *Buffer);
}
