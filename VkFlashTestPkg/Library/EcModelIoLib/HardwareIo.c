/** @file
  Port access to the hardware, for every port the EC model does not own.
**/
#include "EcModel.h"

/* These six functions are the raw end of the routing: none of them asks who owns the port, so the
   caller must have done so. */
UINT8
HardwareIn8 (
  IN UINTN  Port
  )
{
  UINT8  Value;

  /* The cast keeps the low 16 bits of Port. "Nd" allows an immediate for a constant port up to 255
     and DX otherwise. */
  __asm__ __volatile__ ("inb %w1, %b0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT16
HardwareIn16 (
  IN UINTN  Port
  )
{
  UINT16  Value;

  __asm__ __volatile__ ("inw %w1, %w0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

UINT32
HardwareIn32 (
  IN UINTN  Port
  )
{
  UINT32  Value;

  __asm__ __volatile__ ("inl %w1, %0" : "=a" (Value) : "Nd" ((UINT16)Port));
  return Value;
}

VOID
HardwareOut8 (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  __asm__ __volatile__ ("outb %b0, %w1" : : "a" (Value), "Nd" ((UINT16)Port));
}

VOID
HardwareOut16 (
  IN UINTN   Port,
  IN UINT16  Value
  )
{
  __asm__ __volatile__ ("outw %w0, %w1" : : "a" (Value), "Nd" ((UINT16)Port));
}

VOID
HardwareOut32 (
  IN UINTN   Port,
  IN UINT32  Value
  )
{
  __asm__ __volatile__ ("outl %0, %w1" : : "a" (Value), "Nd" ((UINT16)Port));
}
