/** @file
  The USB-PD controllers behind the EC: register reads through the EC's I2C
  pass-through, the mode register, and the readers of the PD firmware images
  that the update image carries.
**/
#include "EcTransport.h"
#include "PdAccess.h"

#include "EcPackets.h"

namespace {

using namespace vk::ec;

constexpr UINT16  kPdMaxChunk     = 31;
constexpr UINTN   kPdAttempts     = 5;
constexpr UINTN   kPdWindowSize   = 256;
constexpr UINT32  kPdMetadataRow  = 1022;
constexpr UINTN   kPassthruRoom   = 256;

constexpr UINTN   kPdReadFailed   = 5;
constexpr UINTN   kPdModeRefused  = 17;

static_assert (sizeof (PdMetadataRow) == kPdWindowSize && sizeof (PdVersionRow) == kPdWindowSize, "a row is one window");

}  // namespace

/**
  One register transfer with the controller at the 7-bit Address on the
  EC's I2C port Port: Mode 1 writes the register offset and reads TransferLength
  bytes into TransferData, Mode 0 writes the offset and the bytes. Transport
  failures are passed back; a NAK, a bus time-out or a short read is
  EFI_DEVICE_ERROR.
**/
extern "C" EFI_STATUS
EFIAPI
EcI2cTransfer (
  IN     UINT8   Port,
  IN     UINT16  Address,
  IN     UINT8   Mode,
  IN     UINT16  Register,
  IN OUT UINT8   *TransferData,
  IN     UINT16  TransferLength
  )
{
  UINT8 Response[kPassthruRoom];
  ZeroMem (Response, sizeof (Response));
  if (static_cast<UINTN>(TransferLength) + sizeof (I2cPassthruRead) > kPassthruRoom) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Mode > 1 || (TransferData == nullptr && TransferLength != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  const UINT16 Target = Address & kI2cAddrMask;
  UINT8  Request[kPassthruRoom];
  UINT16 RequestSize = 0;
  if (Mode == 1) {
    I2cPassthruRead Read{};
    Read.Port          = Port;
    Read.NumMsgs       = 2;
    Read.Msg[0].AddrFlags = Target;
    Read.Msg[0].Len    = 2;
    Read.Msg[1].AddrFlags = static_cast<UINT16>(Target | kI2cFlagRead);
    Read.Msg[1].Len    = TransferLength;
    Read.Register      = Register;
    CopyMem (Request, &Read, sizeof (Read));
    RequestSize = sizeof (Read);
  } else {
    I2cPassthruWrite Write{};
    Write.Port          = Port;
    Write.NumMsgs       = 1;
    Write.Msg.AddrFlags = Target;
    Write.Msg.Len       = static_cast<UINT16>(TransferLength + 2);
    Write.Register      = Register;
    CopyMem (Request, &Write, sizeof (Write));
    if (TransferLength != 0) {
      CopyMem (Request + sizeof (Write), TransferData, TransferLength);
    }
    RequestSize = static_cast<UINT16>(sizeof (Write) + TransferLength);
  }

  UINT16 ResponseSize = 0;
  const EFI_STATUS Status = EcHostCommand (0, kCmdI2cPassthru, RequestSize, Request, &ResponseSize, Response);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if ((Response[OFFSET_OF (I2cPassthruResponse, I2cStatus)] & (kI2cStatusNak | kI2cStatusTimeout)) != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (Mode == 0) {
    return EFI_SUCCESS;
  }
  if (ResponseSize < sizeof (I2cPassthruResponse) + TransferLength) {
    return EFI_DEVICE_ERROR;
  }
  if (TransferLength != 0) {
    ZeroMem (TransferData, TransferLength);
    CopyMem (TransferData, Response + sizeof (I2cPassthruResponse), TransferLength);
  }
  return EFI_SUCCESS;
}

/**
  Reads TransferLength bytes of the Target controller's linear register
  space from Register on, 31 bytes per transfer, each chunk tried up to five
  times. On failure the bytes of the chunks before stay in TransferData.
**/
extern "C" EFI_STATUS
EFIAPI
PdRead (
  IN  CONST PD_TARGET  *Target,
  IN  UINT16  Register,
  OUT UINT8   *TransferData,
  IN  UINT16  TransferLength
  )
{
  UINT16 Remaining = TransferLength;
  UINTN  Failures  = 0;
  // The first chunk is always sent, also for a length of 0.
  do {
    const UINT16 Chunk = Remaining < kPdMaxChunk ? Remaining : kPdMaxChunk;
    const EFI_STATUS Status = EcI2cTransfer (Target->Port, static_cast<UINT16>(Target->Address >> 1), 1, Register, TransferData, Chunk);
    if (!EFI_ERROR (Status)) {
      Register      = static_cast<UINT16>(Register + Chunk);
      TransferData += Chunk;
      Remaining     = static_cast<UINT16>(Remaining - Chunk);
      Failures      = 0;
    } else if (++Failures >= kPdAttempts) {
      return EFI_DEVICE_ERROR;
    }
  } while (Remaining != 0);
  return EFI_SUCCESS;
}

/**
  The Target controller's running firmware mode and its flash row size.
  0 on success, 5 when the register cannot be read, 17 for mode 3 (outputs
  untouched).
**/
extern "C" UINTN
EFIAPI
PdGetDeviceMode (
  IN  CONST PD_TARGET  *Target,
  OUT UINT8   *Mode,
  OUT UINT32  *RowSize
  )
{
  UINT8 Value = 0;
  if (EFI_ERROR (PdRead (Target, 0x0000, &Value, 1))) {
    return kPdReadFailed;
  }
  if ((Value & 0x03) == 0x03) {
    return kPdModeRefused;
  }
  *Mode    = Value & 0x03;
  *RowSize = (Value & 0x70) != 0 ? 256 : 128;
  return 0;
}

/**
  Copies the 256-byte window at row Row of the Target's PD image into its
  RowBuffer. A window that does not lie wholly before its ImageLimit is not
  read: the buffer is cleared instead, so nothing from outside the update
  image, and nothing left over from an earlier row, is taken for its content.
**/
extern "C" UINTN
EFIAPI
PdImageReadRow (
  IN CONST PD_TARGET  *Target,
  IN UINT32           Row,
  IN UINT32           RowSize
  )
{
  UINT8 *const Window = Target->RowBuffer;
  if (Window == nullptr) {
    return 0;
  }
  const UINTN  Base    = reinterpret_cast<UINTN>(Target->ImageBase);
  const UINTN  Limit   = Target->ImageLimit;
  const UINT32 Offset  = Row * RowSize;
  const UINTN  Address = Base + Offset;
  if (Base == 0 || Address < Base || Address > Limit || Limit - Address < kPdWindowSize) {
    ZeroMem (Window, kPdWindowSize);
    return 0;
  }
  CopyMem (Window, reinterpret_cast<const VOID *>(Address), kPdWindowSize);
  return 0;
}

/**
  Finds the version row of the Target's PD image (named by metadata row 1022
  when it carries "FI", else row 0), leaves its window in its RowBuffer and
  yields the two nibbles of its version byte 0xE7.
**/
extern "C" UINTN
EFIAPI
PdImageGetVersion (
  IN  CONST PD_TARGET  *Target,
  IN  UINT32           RowSize,
  OUT UINT8            *High,
  OUT UINT8            *Low
  )
{
  const UINT8 *const Window = Target->RowBuffer;
  if (Window == nullptr) {
    return 0;
  }
  (void)PdImageReadRow (Target, kPdMetadataRow, RowSize);
  UINT32 VersionRow = 0;
  constexpr UINTN kSignature = OFFSET_OF (PdMetadataRow, Signature);
  constexpr UINTN kRowNumber = OFFSET_OF (PdMetadataRow, VersionRow);
  if (Window[kSignature] == 'F' && Window[kSignature + 1] == 'I') {
    VersionRow = Window[kRowNumber] + 256u * Window[kRowNumber + 1];
  }
  (void)PdImageReadRow (Target, VersionRow, RowSize);
  const UINT8 Version = Window[OFFSET_OF (PdVersionRow, Version)];
  *High = static_cast<UINT8>(Version >> 4);
  *Low  = static_cast<UINT8>(Version & 0x0F);
  return 0;
}
