/** @file
  The error-code lines of the result screen, shared with the image tool.
**/
#pragma once

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Looks Status up in the error-code table.

  @param[in]  Status    The update run's status (not EFI_SUCCESS).
  @param[out] Code      Optional: receives the code line ("EFI ERROR CODE: 21"),
                        or the empty string when the status has none.
  @param[in]  CodeSize  Size of Code in CHAR16, terminator included (19 fit).
  @param[out] Message   Optional: receives the message line.

  @retval TRUE   The status has a code line.
  @retval FALSE  It has none; *Message is "Firmware update failed!!!".
**/
BOOLEAN
EFIAPI
ResultErrorLine (
  IN  EFI_STATUS    Status,
  OUT CHAR16        *Code OPTIONAL,
  IN  UINTN         CodeSize,
  OUT CONST CHAR16  **Message OPTIONAL
  );

#ifdef __cplusplus
}
#endif
