/** @file
  Version-3 packet framing as pure bytes: building a request packet with its
  checksum and judging a whole response, header and checksum. Nothing here
  touches a port.
**/
#pragma once

#include <Cxx/Support.h>

#include "EcPackets.h"

extern "C" {
#include <Library/BaseLib.h>
}

namespace vk::ec {

//
// Lays out header and data in Packet and sets the checksum so that the byte
// sum of the whole packet is 0. Returns the packet's length, or 0 when the
// data does not fit one packet.
//
inline UINTN BuildRequest (UINT8 (&Packet)[kPacketSize], UINT8 CommandVersion, UINT16 Command, UINT16 RequestSize,
                           const VOID *Request)
{
  if (RequestSize > kMaxDataSize || (Request == nullptr && RequestSize != 0)) {
    return 0;
  }
  ZeroMem (Packet, sizeof (Packet));
  HostRequest Header{};
  Header.StructVersion  = kStructVersion;
  Header.Checksum       = 0;
  Header.Command        = Command;
  Header.CommandVersion = CommandVersion;
  Header.Reserved       = 0;
  Header.DataLen        = RequestSize;
  CopyMem (Packet, &Header, sizeof (Header));
  if (RequestSize != 0) {
    CopyMem (Packet + sizeof (Header), Request, RequestSize);
  }
  const UINTN Length = sizeof (Header) + RequestSize;
  Packet[OFFSET_OF (HostRequest, Checksum)] = CalculateCheckSum8 (Packet, Length);
  return Length;
}

//
// What a response header alone tells: EFI_DEVICE_ERROR for a wrong version or
// reserved field, EFI_OUT_OF_RESOURCES for more data than a packet holds. The
// result field is deliberately not judged: the result byte decides.
//
inline EFI_STATUS CheckResponseHeader (const HostResponse &Header)
{
  if (Header.StructVersion != kStructVersion || Header.Reserved != 0) {
    return EFI_DEVICE_ERROR;
  }
  if (Header.DataLen > kMaxDataSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  return EFI_SUCCESS;
}

//
// Judges a whole response: Reply holds the header and the data it announces.
// Beyond the header's verdict, EFI_ABORTED when the byte sum of header and
// data is not 0, and EFI_BAD_BUFFER_SIZE when Reply is shorter than the header
// or than the header and its data.
//
inline EFI_STATUS CheckResponse (vk::ByteView Reply)
{
  HostResponse Header;
  if (!Reply.Read (0, Header)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  const EFI_STATUS Status = CheckResponseHeader (Header);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  const UINTN Length = sizeof (Header) + Header.DataLen;
  if (!Reply.Contains (0, Length)) {
    return EFI_BAD_BUFFER_SIZE;
  }
  return CalculateSum8 (Reply.Data (), Length) == 0 ? EFI_SUCCESS : EFI_ABORTED;
}

}  // namespace vk::ec
