/** @file
  Reads a named file of QEMU's fw_cfg interface: how the harness tells the
  test platform's EC model and flash tool what to do in one boot.
**/
#ifndef FW_CFG_FILE_LIB_H_
#define FW_CFG_FILE_LIB_H_

#include <Base.h>

/**
  Copies fw_cfg file Name into Buffer (at most Size - 1 bytes, then a NUL).
  Returns the number of bytes copied; 0 when there is no such file.
**/
UINTN
EFIAPI
FwCfgReadFile (
  IN  CONST CHAR8  *Name,
  OUT CHAR8        *Buffer,
  IN  UINTN        Size
  );

/**
  Takes the value of "Key=" from words separated by blanks into Value (at
  most Size - 1 characters). FALSE when the key is not there.
**/
BOOLEAN
EFIAPI
FwCfgConfigWord (
  IN  CONST CHAR8  *Config,
  IN  CONST CHAR8  *Key,
  OUT CHAR8        *Value,
  IN  UINTN        Size
  );

/**
  Takes the value of "Key=" as a decimal number into Value; FALSE, and Value
  left as it was, when the key is not there.
**/
BOOLEAN
EFIAPI
FwCfgConfigDecimal (
  IN  CONST CHAR8  *Config,
  IN  CONST CHAR8  *Key,
  OUT UINTN        *Value
  );

#endif
