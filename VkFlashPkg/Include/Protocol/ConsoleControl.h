/** @file
  The console control protocol of older Tiano firmware: switches the console
  between text and graphics. The update run puts it into text mode before the
  flash tool starts, where a platform still offers it.
**/
#ifndef CONSOLE_CONTROL_H_
#define CONSOLE_CONTROL_H_

#include <Uefi.h>

extern EFI_GUID  gEfiConsoleControlProtocolGuid;

typedef struct _EFI_CONSOLE_CONTROL_PROTOCOL EFI_CONSOLE_CONTROL_PROTOCOL;

typedef enum {
  EfiConsoleControlScreenText,
  EfiConsoleControlScreenGraphics,
  EfiConsoleControlScreenMaxValue
} EFI_CONSOLE_CONTROL_SCREEN_MODE;

typedef
EFI_STATUS
(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE)(
  IN  EFI_CONSOLE_CONTROL_PROTOCOL     *This,
  OUT EFI_CONSOLE_CONTROL_SCREEN_MODE  *Mode,
  OUT BOOLEAN                          *GopUgaExists OPTIONAL,
  OUT BOOLEAN                          *StdInLocked  OPTIONAL
  );

typedef
EFI_STATUS
(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE)(
  IN EFI_CONSOLE_CONTROL_PROTOCOL     *This,
  IN EFI_CONSOLE_CONTROL_SCREEN_MODE  Mode
  );

typedef
EFI_STATUS
(EFIAPI *EFI_CONSOLE_CONTROL_PROTOCOL_LOCK_STD_IN)(
  IN EFI_CONSOLE_CONTROL_PROTOCOL  *This,
  IN CHAR16                        *Password
  );

struct _EFI_CONSOLE_CONTROL_PROTOCOL {
  EFI_CONSOLE_CONTROL_PROTOCOL_GET_MODE     GetMode;
  EFI_CONSOLE_CONTROL_PROTOCOL_SET_MODE     SetMode;
  EFI_CONSOLE_CONTROL_PROTOCOL_LOCK_STD_IN  LockStdIn;
};

#endif
