/** @file
  An EC speaking the Chromium EC host command protocol, version 3, on the
  LPC ports, with the USB-PD controllers behind its I2C pass-through and the
  power bytes of its memory map. It answers at once: the status port never
  reads busy.

  What the machine looks like comes from QEMU's fw_cfg file "opt/vkflash/ec",
  words of the form key=value: ac=0|1, battery=0|1, percent=N, ro=TEXT,
  rw=TEXT; flags=N (the power byte itself, over ac and battery), a3e11=HEX
  (the 24 bytes of the 0x3E11 answer) and pds=P.AA.MM[.HEX]/... (the PD
  controllers: I2C port, 7-bit address, mode byte and the registers from
  0x0001 on, all hexadecimal, replacing the laptop's three). Without the
  file: AC and a battery at 80 %.

  Every host command is logged on the debug port with its whole request and
  response packets and the result byte, so the harness sees the EC traffic
  whatever the driver's own debug output.
**/
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/FwCfgFileLib.h>
#include "EcModel.h"

#define EC_RESULT_PORT      0x200
#define EC_STATUS_PORT      0x204
#define EC_WINDOW_FIRST     0x800
#define EC_WINDOW_LAST      0x9FF
#define EC_MEMMAP_FIRST     0xE00
#define EC_MEMMAP_LAST      0xFFF
#define EC_POWER_FLAGS      0xE4C
#define EC_BATTERY_PERCENT  0xF06

#define EC_STATUS_TO_HOST   0x01
#define EC_STATUS_LAST_CMD  0x08
#define EC_COMMAND_PROTO3   0xDA

#define EC_RES_SUCCESS          0
#define EC_RES_INVALID_COMMAND  1
#define EC_RES_INVALID_PARAM    3
#define EC_RES_INVALID_VERSION  6
#define EC_RES_INVALID_CHECKSUM 7
#define EC_RES_INVALID_HEADER   12
#define EC_RES_REQUEST_TRUNC    13

#define EC_CMD_GET_VERSION   0x0002
#define EC_CMD_I2C_PASSTHRU  0x009E
#define EC_CMD_REBOOT_EC     0x00D2
#define EC_CMD_3E11          0x3E11
#define EC_REBOOT_COLD       4

#define HEADER_SIZE   8
#define MAX_DATA      248
#define I2C_READ      0x8000
#define I2C_ADDR_MASK 0x3FF
#define I2C_NAK       0x01

// The reset control register of the chipset: a full reset, as when the EC
// cuts and restores the power.
#define RESET_CONTROL_PORT  0xCF9
#define RESET_FULL          0x0E

#define MAX_PDS        4
#define MAX_PD_REGS    64
#define CONFIG_SIZE    1024

typedef struct {
  UINT8    Port;
  UINT8    Address;
  UINT8    Mode;
  UINT8    RegisterCount;
  UINT8    Registers[MAX_PD_REGS];  // from register 0x0001 on; reads past them give 0
} PD_CONTROLLER;

// The laptop's three controllers, unless the configuration names others.
STATIC PD_CONTROLLER  mPds[MAX_PDS] = { { 1, 0x42, 0x12, 0, { 0 } }, { 2, 0x40, 0x12, 0, { 0 } }, { 5, 0x42, 0x12, 0, { 0 } } };
STATIC UINTN          mPdCount      = 3;
STATIC UINT8          mAnswer3E11[24];

STATIC BOOLEAN  mReady;
STATIC BOOLEAN  mCommanded;
STATIC BOOLEAN  mPowerCutPending;
STATIC UINT8    mResultByte;
STATIC UINT8    mSpace[0x1000];
STATIC CHAR8    mVersionRo[32] = "VK-EC-RO-1.0.0";
STATIC CHAR8    mVersionRw[32] = "VK-EC-RW-1.0.0";

STATIC
UINT16
Le16 (
  IN CONST UINT8  *P
  )
{
  return (UINT16)(P[0] | (P[1] << 8));
}

STATIC
VOID
PutLe16 (
  OUT UINT8   *P,
  IN  UINT16  V
  )
{
  P[0] = (UINT8)V;
  P[1] = (UINT8)(V >> 8);
}

STATIC
UINT8
HexNibble (
  IN CHAR8  C
  )
{
  if ((C >= '0') && (C <= '9')) {
    return (UINT8)(C - '0');
  }

  if ((C >= 'a') && (C <= 'f')) {
    return (UINT8)(C - 'a' + 10);
  }

  return (C >= 'A' && C <= 'F') ? (UINT8)(C - 'A' + 10) : 0;
}

/// Hex digit pairs from Text into Out (at most Size bytes); stops at the
/// first character that is no digit pair. Returns the bytes taken.
STATIC
UINTN
HexBytes (
  IN  CONST CHAR8  *Text,
  OUT UINT8        *Out,
  IN  UINTN        Size
  )
{
  UINTN  N;

  for (N = 0; N < Size && Text[2 * N] != '\0' && Text[2 * N + 1] != '\0' && Text[2 * N] != '.' && Text[2 * N] != '/'; N++) {
    Out[N] = (UINT8)((HexNibble (Text[2 * N]) << 4) | HexNibble (Text[2 * N + 1]));
  }

  return N;
}

/// One hexadecimal field of a PD description, up to the next '.' or '/'.
STATIC
UINTN
HexField (
  IN OUT CONST CHAR8  **Text
  )
{
  UINTN  Value = 0;

  while (**Text != '\0' && **Text != '.' && **Text != '/') {
    Value = (Value << 4) | HexNibble (**Text);
    (*Text)++;
  }

  if (**Text == '.') {
    (*Text)++;
  }

  return Value;
}

/// "P.AA.MM[.HEX]/...": the controllers that replace the laptop's three.
STATIC
VOID
ParsePds (
  IN CONST CHAR8  *Text
  )
{
  PD_CONTROLLER  *Pd;

  for (mPdCount = 0; *Text != '\0' && mPdCount < MAX_PDS; mPdCount++) {
    Pd = &mPds[mPdCount];
    ZeroMem (Pd, sizeof (*Pd));
    Pd->Port    = (UINT8)HexField (&Text);
    Pd->Address = (UINT8)HexField (&Text);
    Pd->Mode    = (UINT8)HexField (&Text);
    if (*Text != '/' && *Text != '\0') {
      Pd->RegisterCount = (UINT8)HexBytes (Text, Pd->Registers, MAX_PD_REGS);
      Text += 2 * Pd->RegisterCount;
    }

    while (*Text != '\0' && *Text != '/') {
      Text++;
    }

    if (*Text == '/') {
      Text++;
    }
  }
}

STATIC
VOID
SayHexBytes (
  IN CONST UINT8  *Bytes,
  IN UINTN        Count
  )
{
  CHAR8  Pair[3];
  UINTN  Index;

  Pair[2] = '\0';
  for (Index = 0; Index < Count; Index++) {
    Pair[0] = "0123456789abcdef"[Bytes[Index] >> 4];
    Pair[1] = "0123456789abcdef"[Bytes[Index] & 0xF];
    ModelSay (Pair);
  }
}

STATIC
VOID
EcModelStart (
  VOID
  )
{
  STATIC CHAR8  Config[CONFIG_SIZE];
  CHAR8         Value[CONFIG_SIZE];
  UINT8  Flags   = 0x03;
  UINT8  Percent = 80;

  mReady = TRUE;
  if (FwCfgReadFile ("opt/vkflash/ec", Config, sizeof (Config)) != 0) {
    if (FwCfgConfigWord (Config, "ac", Value, sizeof (Value))) {
      Flags = (UINT8)((Flags & ~BIT0) | (Value[0] == '1' ? BIT0 : 0));
    }

    if (FwCfgConfigWord (Config, "battery", Value, sizeof (Value))) {
      Flags = (UINT8)((Flags & ~BIT1) | (Value[0] == '1' ? BIT1 : 0));
    }

    if (FwCfgConfigWord (Config, "percent", Value, sizeof (Value))) {
      Percent = (UINT8)MIN (AsciiStrDecimalToUintn (Value), 100);
    }

    if (FwCfgConfigWord (Config, "flags", Value, sizeof (Value))) {
      Flags = (UINT8)AsciiStrDecimalToUintn (Value);
    }

    if (FwCfgConfigWord (Config, "a3e11", Value, sizeof (Value))) {
      HexBytes (Value, mAnswer3E11, sizeof (mAnswer3E11));
    }

    if (FwCfgConfigWord (Config, "pds", Value, sizeof (Value))) {
      ParsePds (Value);
    }

    FwCfgConfigWord (Config, "ro", mVersionRo, sizeof (mVersionRo));
    FwCfgConfigWord (Config, "rw", mVersionRw, sizeof (mVersionRw));
  }

  mSpace[EC_POWER_FLAGS]     = Flags;
  mSpace[EC_BATTERY_PERCENT] = Percent;
}

/**
  EC_CMD_I2C_PASSTHRU: port, message count, then per message the address
  with flags and the length, then the bytes of the write messages. A
  controller's register pointer is set by the first two bytes written.
**/
STATIC
UINT16
I2cPassthru (
  IN  CONST UINT8  *Data,
  IN  UINTN        DataLen,
  OUT UINT8        *Out,
  OUT UINTN        *OutLen
  )
{
  CONST PD_CONTROLLER  *Pd = NULL;
  UINTN                Messages;
  UINTN                WritePos;
  UINTN                ReadTotal = 0;
  UINTN                Done      = 0;
  UINT32               Pointer   = 0;
  UINTN                Index;
  UINTN                K;

  if ((DataLen < 2) || (DataLen < 2 + 4 * (UINTN)Data[1]) || (Data[1] == 0)) {
    return EC_RES_INVALID_PARAM;
  }

  Messages = Data[1];
  WritePos = 2 + 4 * Messages;
  for (Index = 0; Index < Messages; Index++) {
    UINT16  Flags = Le16 (&Data[2 + 4 * Index]);
    UINT16  Len   = Le16 (&Data[4 + 4 * Index]);
    if ((Flags & I2C_READ) != 0) {
      ReadTotal += Len;
    } else if (WritePos + Len > DataLen) {
      return EC_RES_INVALID_PARAM;
    } else {
      WritePos += Len;
    }
  }

  if (2 + ReadTotal > MAX_DATA) {
    return EC_RES_INVALID_PARAM;
  }

  for (Index = 0; Index < mPdCount; Index++) {
    if ((mPds[Index].Port == Data[0]) && (mPds[Index].Address == (Le16 (&Data[2]) & I2C_ADDR_MASK))) {
      Pd = &mPds[Index];
    }
  }

  Out[0]  = 0;
  *OutLen = 2;
  if (Pd == NULL) {
    // Nobody at the address: the bus NAKs.
    Out[0] = I2C_NAK;
    Out[1] = 0;
    return EC_RES_SUCCESS;
  }

  WritePos = 2 + 4 * Messages;
  for (Index = 0; Index < Messages; Index++) {
    UINT16  Flags = Le16 (&Data[2 + 4 * Index]);
    UINT16  Len   = Le16 (&Data[4 + 4 * Index]);
    for (K = 0; K < Len; K++) {
      if ((Flags & I2C_READ) != 0) {
        Out[(*OutLen)++] = (Pointer == 0) ? Pd->Mode : (Pointer <= Pd->RegisterCount ? Pd->Registers[Pointer - 1] : 0);
        Pointer++;
      } else if (K == 0) {
        Pointer = Data[WritePos++];
      } else if (K == 1) {
        Pointer |= (UINT32)Data[WritePos++] << 8;
      } else {
        // Register writes are taken and forgotten.
        WritePos++;
        Pointer++;
      }
    }

    Done++;
  }

  Out[1] = (UINT8)Done;
  return EC_RES_SUCCESS;
}

STATIC
VOID
Process (
  VOID
  )
{
  UINT8   *Window = mSpace;
  UINT16  Command = Le16 (Window + 2);
  UINT8   Version = Window[4];
  UINT16  DataLen = Le16 (Window + 6);
  UINT8   Data[256];
  UINT8   Reply[MAX_DATA];
  UINTN   ReplyLen = 0;
  UINT16  Result   = EC_RES_SUCCESS;
  UINT8   Request[HEADER_SIZE + MAX_DATA];
  UINTN   RequestLen;

  RequestLen = HEADER_SIZE + MIN (DataLen, MAX_DATA);
  CopyMem (Request, Window, RequestLen);

  if (Window[0] != 3) {
    Result = EC_RES_INVALID_HEADER;
  } else if (DataLen > MAX_DATA) {
    Result = EC_RES_REQUEST_TRUNC;
  } else if (CalculateSum8 (Window, HEADER_SIZE + DataLen) != 0) {
    Result = EC_RES_INVALID_CHECKSUM;
  } else {
    CopyMem (Data, Window + HEADER_SIZE, DataLen);
    switch (Command) {
      case EC_CMD_GET_VERSION:
        if (Version != 0) {
          Result = EC_RES_INVALID_VERSION;
          break;
        }

        ZeroMem (Reply, 100);
        CopyMem (Reply, mVersionRo, AsciiStrLen (mVersionRo));
        CopyMem (Reply + 32, mVersionRw, AsciiStrLen (mVersionRw));
        Reply[96] = 1;
        ReplyLen  = 100;
        break;
      case EC_CMD_3E11:
        if (Version != 1) {
          Result = EC_RES_INVALID_VERSION;
          break;
        }

        CopyMem (Reply, mAnswer3E11, sizeof (mAnswer3E11));
        ReplyLen = sizeof (mAnswer3E11);
        break;
      case EC_CMD_REBOOT_EC:
        if (Version != 0) {
          Result = EC_RES_INVALID_VERSION;
        } else if ((DataLen < 2) || (Data[0] != EC_REBOOT_COLD)) {
          Result = EC_RES_INVALID_PARAM;
        } else {
          // The EC answers, then cuts the power while the host waits.
          mPowerCutPending = TRUE;
        }

        break;
      case EC_CMD_I2C_PASSTHRU:
        Result = (Version != 0) ? EC_RES_INVALID_VERSION : I2cPassthru (Data, DataLen, Reply, &ReplyLen);
        break;
      default:
        Result = EC_RES_INVALID_COMMAND;
        break;
    }
  }

  if (Result != EC_RES_SUCCESS) {
    ReplyLen = 0;
  }

  ZeroMem (Window, HEADER_SIZE);
  Window[0] = 3;
  PutLe16 (Window + 2, Result);
  PutLe16 (Window + 4, (UINT16)ReplyLen);
  CopyMem (Window + HEADER_SIZE, Reply, ReplyLen);
  Window[1]   = CalculateCheckSum8 (Window, HEADER_SIZE + ReplyLen);
  mResultByte = (UINT8)Result;

  ModelSay ("VkFlashTestEc: exchange request ");
  SayHexBytes (Request, RequestLen);
  ModelSay (" response ");
  SayHexBytes (Window, HEADER_SIZE + ReplyLen);
  ModelSay (" result ");
  SayHexBytes (&mResultByte, 1);
  ModelSay ("\n");
}

BOOLEAN
EcModelOwnsPort (
  IN UINTN  Port
  )
{
  return (Port == EC_RESULT_PORT) || (Port == EC_STATUS_PORT) ||
         ((Port >= EC_WINDOW_FIRST) && (Port <= EC_WINDOW_LAST)) ||
         ((Port >= EC_MEMMAP_FIRST) && (Port <= EC_MEMMAP_LAST));
}

UINT8
EcModelRead (
  IN UINTN  Port
  )
{
  if (!mReady) {
    EcModelStart ();
  }

  if (Port == EC_STATUS_PORT) {
    if (mPowerCutPending) {
      ModelSay ("VkFlashTestEc: cold reboot, the EC cuts the power\n");
      HardwareOut8 (RESET_CONTROL_PORT, RESET_FULL);
    }

    return mCommanded ? (EC_STATUS_TO_HOST | EC_STATUS_LAST_CMD) : 0;
  }

  if (Port == EC_RESULT_PORT) {
    return mResultByte;
  }

  if (Port <= EC_WINDOW_LAST) {
    return mSpace[Port - EC_WINDOW_FIRST];
  }

  return mSpace[Port];
}

VOID
EcModelWrite (
  IN UINTN  Port,
  IN UINT8  Value
  )
{
  if (!mReady) {
    EcModelStart ();
  }

  if (Port == EC_STATUS_PORT) {
    mCommanded = TRUE;
    if (Value == EC_COMMAND_PROTO3) {
      Process ();
    } else {
      mResultByte = EC_RES_INVALID_COMMAND;
    }
  } else if (Port == EC_RESULT_PORT) {
    // Read-only.
  } else if (Port <= EC_WINDOW_LAST) {
    mSpace[Port - EC_WINDOW_FIRST] = Value;
  } else {
    mSpace[Port] = Value;
  }
}
