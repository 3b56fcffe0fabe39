/** @file
  Named files of QEMU's fw_cfg interface, read through its I/O ports, and the
  key=value words the harness writes into them.
**/
#include <Library/BaseLib.h>
#include <Library/FwCfgFileLib.h>

#define FW_CFG_SELECTOR   0x510
#define FW_CFG_DATA       0x511
#define FW_CFG_SIGNATURE  0x0000
#define FW_CFG_FILE_DIR   0x0019
#define FW_CFG_NAME_SIZE  56

STATIC
UINT8
HardwareIn8 (
  IN UINT16  Port
  )
{
  UINT8  Value;

  __asm__ __volatile__ ("inb %w1, %b0" : "=a" (Value) : "Nd" (Port));
  return Value;
}

STATIC
VOID
HardwareOut16 (
  IN UINT16  Port,
  IN UINT16  Value
  )
{
  __asm__ __volatile__ ("outw %w0, %w1" : : "a" (Value), "Nd" (Port));
}

// Each read of the data port moves on to the next byte of the selected item, so this consumes
// four. Bytes 00 00 01 02 give 0x102.
STATIC
UINT32
ReadBe32 (
  VOID
  )
{
  UINT32  Value = 0;

  for (UINTN Index = 0; Index < 4; Index++) {
    Value = (Value << 8) | HardwareIn8 (FW_CFG_DATA);
  }

  return Value;
}

// Returns the number of bytes copied, without the terminator. A missing file and an empty one both
// give 0.
UINTN
EFIAPI
FwCfgReadFile (
  IN  CONST CHAR8  *Name,
  OUT CHAR8        *Buffer,
  IN  UINTN        Size
  )
{
  CHAR8   EntryName[FW_CFG_NAME_SIZE];
  UINT32  Count;
  UINT32  FileSize;
  UINT16  Select;
  UINTN   Copied;

  if (Size == 0) {
    return 0;
  }

  Buffer[0] = '\0';
  HardwareOut16 (FW_CFG_SELECTOR, FW_CFG_SIGNATURE);
  // Selecting an item starts it at its first byte, and || keeps the two reads in order.
  if ((HardwareIn8 (FW_CFG_DATA) != 'Q') || (HardwareIn8 (FW_CFG_DATA) != 'E')) {
    return 0;
  }

  HardwareOut16 (FW_CFG_SELECTOR, FW_CFG_FILE_DIR);
  Count = ReadBe32 ();
  // The directory is small; a count beyond this is not a real directory.
  if (Count > 4096) {
    return 0;
  }

  for (UINT32 Entry = 0; Entry < Count; Entry++) {
    FileSize = ReadBe32 ();
    Select   = (UINT16)(HardwareIn8 (FW_CFG_DATA) << 8);
    // A second statement, so that the high byte is surely read first. The two bytes after it are
    // read only to reach the name.
    Select  |= HardwareIn8 (FW_CFG_DATA);
    (VOID)HardwareIn8 (FW_CFG_DATA);
    (VOID)HardwareIn8 (FW_CFG_DATA);
    // All 56 bytes are read even when the name is shorter, or the next entry would start in the
    // wrong place.
    for (UINTN Index = 0; Index < FW_CFG_NAME_SIZE; Index++) {
      EntryName[Index] = (CHAR8)HardwareIn8 (FW_CFG_DATA);
    }

    EntryName[FW_CFG_NAME_SIZE - 1] = '\0';
    if (AsciiStrCmp (EntryName, Name) == 0) {
      HardwareOut16 (FW_CFG_SELECTOR, Select);
      // One byte is kept for the terminator: a 300-byte file and a Size of 256 give 255 bytes.
      Copied = MIN ((UINTN)FileSize, Size - 1);
      for (UINTN Index = 0; Index < Copied; Index++) {
        Buffer[Index] = (CHAR8)HardwareIn8 (FW_CFG_DATA);
      }

      Buffer[Copied] = '\0';
      return Copied;
    }
  }

  return 0;
}

// The first matching word wins. Without a match Value is left untouched, so a default already in
// it survives.
BOOLEAN
EFIAPI
FwCfgConfigWord (
  IN  CONST CHAR8  *Config,
  IN  CONST CHAR8  *Key,
  OUT CHAR8        *Value,
  IN  UINTN        Size
  )
{
  UINTN        KeyLength = AsciiStrLen (Key);
  CONST CHAR8  *P        = Config;
  UINTN        N;

  if (Size == 0) {
    return FALSE;
  }

  while (*P != '\0') {
    while (*P == ' ' || *P == '\n' || *P == '\r' || *P == '\t') {
      P++;
    }

    // The '=' check keeps "percent" from matching "percentage=5".
    if ((AsciiStrnCmp (P, Key, KeyLength) == 0) && (P[KeyLength] == '=')) {
      P += KeyLength + 1;
      // A value too long for the buffer is cut and still counts as found.
      for (N = 0; N + 1 < Size && P[N] != '\0' && P[N] != ' ' && P[N] != '\n' && P[N] != '\r' && P[N] != '\t'; N++) {
        Value[N] = P[N];
      }

      Value[N] = '\0';
      return TRUE;
    }

    while (*P != '\0' && *P != ' ' && *P != '\n' && *P != '\r' && *P != '\t') {
      P++;
    }
  }

  return FALSE;
}

BOOLEAN
EFIAPI
FwCfgConfigDecimal (
  IN  CONST CHAR8  *Config,
  IN  CONST CHAR8  *Key,
  OUT UINTN        *Value
  )
{
  CHAR8  Word[24];

  if (!FwCfgConfigWord (Config, Key, Word, sizeof (Word))) {
    return FALSE;
  }

  *Value = AsciiStrDecimalToUintn (Word);
  return TRUE;
}
