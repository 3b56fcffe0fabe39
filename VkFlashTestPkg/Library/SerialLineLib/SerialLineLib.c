/** @file
  Lines on COM1, straight to the 16550's transmit register.
**/
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialLineLib.h>

#define COM1_BASE  0x3F8

STATIC
VOID
SerialPutString (
  IN CONST CHAR8  *Text
  )
{
  UINTN  Spin;

  for ( ; *Text != '\0'; Text++) {
    // Bounded: a UART that never drains must not hang the verdict.
    for (Spin = 0; Spin < 100000 && (IoRead8 (COM1_BASE + 5) & BIT5) == 0; Spin++) {
    }

    IoWrite8 (COM1_BASE, (UINT8)*Text);
  }
}

VOID
EFIAPI
SerialLineV (
  IN CONST CHAR8  *Prefix,
  IN CONST CHAR8  *Format,
  IN VA_LIST      Marker
  )
{
  CHAR8  Buffer[512];
  UINTN  Used;

  AsciiStrCpyS (Buffer, sizeof (Buffer), Prefix);
  Used = AsciiStrLen (Buffer);
  AsciiVSPrint (Buffer + Used, sizeof (Buffer) - Used - 2, Format, Marker);
  AsciiStrCatS (Buffer, sizeof (Buffer), "\r\n");
  SerialPutString (Buffer);
}
