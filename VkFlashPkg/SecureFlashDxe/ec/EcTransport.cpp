/** @file
  The EC host command transport: one version-3 packet out through the LPC
  packet window, one packet back, with busy waits on the status port.
**/
#include "EcTransport.h"

#include "EcFraming.h"
#include <Cxx/Deadline.h>

extern "C" {
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
}

namespace {

using namespace vk::ec;

// Polls until neither busy bit is set. The deadline is tested after each read
// and before the bits, so a status that turns idle only after the deadline
// still counts as a time-out.
EFI_STATUS WaitNotBusy ()
{
  vk::Deadline Deadline (kBusyDeadlineUs);
  for (;;) {
    const UINT8 Status = IoRead8 (kStatusPort);
    if (Deadline.Passed ()) {
      DEBUG ((DEBUG_ERROR, "SecureFlashDxe: EC still busy (status 0x%x) after %lu us: %r\n", Status, kBusyDeadlineUs, EFI_TIMEOUT));
      return EFI_TIMEOUT;
    }
    if ((Status & (kStatusFromHost | kStatusProcessing)) == 0) {
      return EFI_SUCCESS;
    }
  }
}

}  // namespace

/**
  Sends one host command and reads its response. Outputs are written only on
  success; the result byte on the result port, not the response's result
  field, decides success. Response must have room for 248 bytes. A request of
  more than 248 bytes, or data missing behind a non-zero size, is refused with
  EFI_INVALID_PARAMETER before any port is touched.
**/
extern "C" EFI_STATUS
EFIAPI
EcHostCommand (
  IN  UINT8       CommandVersion,
  IN  UINT16      Command,
  IN  UINT16      RequestSize,
  IN  CONST VOID  *Request OPTIONAL,
  OUT UINT16      *ResponseSize OPTIONAL,
  OUT VOID        *Response OPTIONAL
  )
{
  UINT8 Packet[kPacketSize];
  const UINTN Length = BuildRequest (Packet, CommandVersion, Command, RequestSize, Request);
  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS Status = WaitNotBusy ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = EcWindowCopy (1, 0, static_cast<UINT16>(Length), Packet);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  IoWrite8 (kCommandPort, kCommandProtocol3);
  Status = WaitNotBusy ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (IoRead8 (kResultPort) != 0) {
    return EFI_DEVICE_ERROR;
  }

  // Header and data are read into one packet-sized area so that the framing
  // can judge them as one response. The header is judged before the data is
  // read: its length says how much to read.
  UINT8 Reply[kPacketSize];
  Status = EcWindowCopy (0, 0, sizeof (HostResponse), Reply);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  HostResponse Header;
  CopyMem (&Header, Reply, sizeof (Header));
  Status = CheckResponseHeader (Header);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (ResponseSize == nullptr || Response == nullptr) {
    return EFI_SUCCESS;
  }

  ZeroMem (Reply + sizeof (HostResponse), kMaxDataSize);
  if (Header.DataLen != 0) {
    Status = EcWindowCopy (0, sizeof (HostResponse), Header.DataLen, Reply + sizeof (HostResponse));
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  Status = CheckResponse (vk::ByteView (Reply, sizeof (HostResponse) + Header.DataLen));
  if (EFI_ERROR (Status)) {
    return Status;
  }
  *ResponseSize = Header.DataLen;
  if (Header.DataLen != 0) {
    ZeroMem (Response, Header.DataLen);
    CopyMem (Response, Reply + sizeof (HostResponse), Header.DataLen);
  }
  return EFI_SUCCESS;
}

/**
  Moves Length bytes between Buffer and the EC's lower window (offsets 0 to
  511) or upper window (3584 to 4095), one byte-wide port access per byte.
  Nothing is touched unless the whole access lies inside one window.
**/
extern "C" EFI_STATUS
EFIAPI
EcWindowCopy (
  IN     UINT32  Direction,
  IN     UINT16  Offset,
  IN     UINT16  Length,
  IN OUT VOID    *Buffer
  )
{
  if (Length == 0 || Length > kPacketSize || Direction > 1 || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 End = static_cast<UINT32>(Offset) + Length;
  UINTN Port = 0;
  if (Offset < kLowerWindowSize) {
    if (End > kLowerWindowSize) {
      return EFI_OUT_OF_RESOURCES;
    }
    Port = kLowerWindowPort + Offset;
  } else if (Offset >= kUpperWindowFirst && Offset < kUpperWindowEnd) {
    if (End > kUpperWindowEnd) {
      return EFI_OUT_OF_RESOURCES;
    }
    Port = Offset;
  } else {
    return EFI_OUT_OF_RESOURCES;
  }

  auto *Bytes = static_cast<UINT8 *>(Buffer);
  for (UINT16 Index = 0; Index < Length; Index++) {
    if (Direction == 0) {
      Bytes[Index] = IoRead8 (Port + Index);
    } else {
      IoWrite8 (Port + Index, Bytes[Index]);
    }
  }
  return EFI_SUCCESS;
}
