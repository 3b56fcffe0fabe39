/** @file
  The EC model behind the routed ports, and the raw hardware access the
  routing falls back to.
**/
#ifndef EC_MODEL_H_
#define EC_MODEL_H_

#include <Base.h>

BOOLEAN
EcModelOwnsPort (
  IN UINTN  Port
  );

UINT8
EcModelRead (
  IN UINTN  Port
  );

VOID
EcModelWrite (
  IN UINTN  Port,
  IN UINT8  Value
  );

UINT8
HardwareIn8 (
  IN UINTN  Port
  );

UINT16
HardwareIn16 (
  IN UINTN  Port
  );

UINT32
HardwareIn32 (
  IN UINTN  Port
  );

VOID
HardwareOut8 (
  IN UINTN  Port,
  IN UINT8  Value
  );

VOID
HardwareOut16 (
  IN UINTN   Port,
  IN UINT16  Value
  );

VOID
HardwareOut32 (
  IN UINTN   Port,
  IN UINT32  Value
  );

/**
  Writes Text to QEMU's debug port directly: the driver these models serve
  may be built without debug output, and the harness still reads them.
**/
VOID
ModelSay (
  IN CONST CHAR8  *Text
  );

BOOLEAN
ChipModelOwns (
  IN UINTN  Address
  );

UINT32
ChipModelRead32 (
  IN UINTN  Address
  );

VOID
ChipModelWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  );

#endif
