// The EC packet framing compiled into the test itself: requests as bytes on
// the wire, and the verdict on a response's header, lengths and checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../VkFlashPkg/SecureFlashDxe/ec/EcFraming.h"

namespace vk::test {
namespace {

using namespace vk::ec;

uint8_t ByteSum (const uint8_t *Data, size_t Length)
{
  uint8_t Sum = 0;
  for (size_t Index = 0; Index < Length; Index++) {
    Sum = static_cast<uint8_t>(Sum + Data[Index]);
  }
  return Sum;
}

TEST (EcFramingCore, RequestsAreHeaderDataAndAChecksumThatZeroesTheSum)
{
  struct Case {
    const char *name;
    UINT16     size;
    bool       withData;
    UINTN      length;   // 0: refused
  };
  const Case Cases[] = {
    { "no data", 0, false, 8 },
    { "no data, pointer given", 0, true, 8 },
    { "one byte", 1, true, 9 },
    { "a full packet", static_cast<UINT16>(kMaxDataSize), true, kPacketSize },
    { "one byte past a packet", static_cast<UINT16>(kMaxDataSize + 1), true, 0 },
    { "far past a packet", 0xFFFF, true, 0 },
    { "size without data", 4, false, 0 },
  };
  std::vector<uint8_t> Data (0x10000);
  for (size_t Index = 0; Index < Data.size (); Index++) {
    Data[Index] = static_cast<uint8_t>(Index * 7 + 3);
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    UINT8 Packet[kPacketSize];
    std::memset (Packet, 0xEE, sizeof (Packet));
    const UINTN Length = BuildRequest (Packet, 2, 0x3E11, C.size, C.withData ? Data.data () : nullptr);
    ASSERT_EQ (Length, C.length);
    if (Length == 0) {
      // A refused request leaves the packet as it was.
      EXPECT_EQ (Packet[0], 0xEE);
      continue;
    }
    const uint8_t Header[] = { 3, Packet[1], 0x11, 0x3E, 2, 0, static_cast<uint8_t>(C.size), static_cast<uint8_t>(C.size >> 8) };
    EXPECT_EQ (std::memcmp (Packet, Header, sizeof (Header)), 0);
    EXPECT_EQ (std::memcmp (Packet + 8, Data.data (), C.size), 0);
    EXPECT_EQ (ByteSum (Packet, Length), 0);
    // Past the request the packet is cleared, not left with old bytes.
    for (UINTN At = Length; At < kPacketSize; At++) {
      ASSERT_EQ (Packet[At], 0) << At;
    }
  }
}

// A response as the EC writes it: header, then Data, with the checksum that
// makes the byte sum 0 unless Skew says by how much to miss it.
std::vector<uint8_t> Response (UINT16 DataLen, size_t DataBytes, uint8_t Version = 3, UINT16 Reserved = 0, uint8_t Skew = 0)
{
  std::vector<uint8_t> Bytes (sizeof (HostResponse) + DataBytes);
  HostResponse Header{};
  Header.StructVersion = Version;
  Header.Result        = 0;
  Header.DataLen       = DataLen;
  Header.Reserved      = Reserved;
  std::memcpy (Bytes.data (), &Header, sizeof (Header));
  for (size_t Index = 0; Index < DataBytes; Index++) {
    Bytes[sizeof (Header) + Index] = static_cast<uint8_t>(0xA0 + Index);
  }
  Bytes[1] = static_cast<uint8_t>(0 - ByteSum (Bytes.data (), Bytes.size ()) + Skew);
  return Bytes;
}

TEST (EcFramingCore, ResponseIsJudgedWholeHeaderLengthsAndChecksum)
{
  struct Case {
    const char            *name;
    std::vector<uint8_t>  bytes;
    size_t                given;   // bytes handed to the check
    EFI_STATUS            want;
  };
  const std::vector<uint8_t> Ok16 = Response (16, 16);
  std::vector<uint8_t> ResultSet = Response (2, 2);
  // The result field is the EC's word, not the framing's: a non-zero one
  // still frames correctly once the checksum covers it.
  ResultSet[2] = 9;
  ResultSet[1] = static_cast<uint8_t>(ResultSet[1] - 9);
  const Case Cases[] = {
    { "header alone", Response (0, 0), 8, EFI_SUCCESS },
    { "header and data", Ok16, Ok16.size (), EFI_SUCCESS },
    { "a full packet of data", Response (kMaxDataSize, kMaxDataSize), kPacketSize, EFI_SUCCESS },
    { "result field set", ResultSet, ResultSet.size (), EFI_SUCCESS },
    { "checksum off by one", Response (16, 16, 3, 0, 1), 24, EFI_ABORTED },
    { "checksum off in the header alone", Response (0, 0, 3, 0, 0x80), 8, EFI_ABORTED },
    { "a data byte flipped", [] { auto B = Response (4, 4); B[9] ^= 0x10; return B; }(), 12, EFI_ABORTED },
    { "wrong version", Response (0, 0, 2), 8, EFI_DEVICE_ERROR },
    { "reserved field set", Response (0, 0, 3, 1), 8, EFI_DEVICE_ERROR },
    { "more data than a packet holds", Response (kMaxDataSize + 1, kMaxDataSize + 1), kPacketSize + 1, EFI_OUT_OF_RESOURCES },
    { "shorter than a header", Response (0, 0), 7, EFI_BAD_BUFFER_SIZE },
    { "nothing", Response (0, 0), 0, EFI_BAD_BUFFER_SIZE },
    { "data cut off by one byte", Ok16, Ok16.size () - 1, EFI_BAD_BUFFER_SIZE },
    { "data announced, none given", Ok16, 8, EFI_BAD_BUFFER_SIZE },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    ASSERT_LE (C.given, C.bytes.size ());
    EXPECT_EQ (CheckResponse (ByteView (C.bytes.data (), C.given)), C.want);
    // The header alone says as much as it can without the data.
    HostResponse Header{};
    if (C.given >= sizeof (Header)) {
      std::memcpy (&Header, C.bytes.data (), sizeof (Header));
      const EFI_STATUS HeaderVerdict = CheckResponseHeader (Header);
      EXPECT_TRUE (HeaderVerdict == C.want || (HeaderVerdict == EFI_SUCCESS && EFI_ERROR (C.want)));
    }
  }
}

}  // namespace
}  // namespace vk::test
