// The platform's text form of a device path, which it records for every path
// a driver hands to a service: nodes that claim less than their type's fixed
// size (as a console variable may hold them) are never handed to EDK II's
// conversion, which would read their fields past their end.
#include <gtest/gtest.h>

#include "devices/DevicePaths.h"

namespace {

TEST (DevicePathText, ShortNodesAreReadInsideTheirBuffers)
{
  struct Node {
    uint8_t type, subtype;
  } Nodes[] = {
    { 0x03, 0x0B },  // MAC address: 32 address bytes and the interface type
    { 0x03, 0x0D },  // IPv6
    { 0x03, 0x0E },  // UART
    { 0x02, 0x01 },  // ACPI
    { 0x01, 0x01 },  // PCI
    { 0x04, 0x01 },  // hard drive
    { 0x01, 0x04 },  // vendor: its data length would wrap
  };
  for (const Node &N : Nodes) {
    SCOPED_TRACE (testing::Message () << int (N.type) << "/" << int (N.subtype));
    const vk::platform::Bytes Path = { N.type, N.subtype, 4, 0, 0x7F, 0xFF, 4, 0 };
    EXPECT_EQ (vk::platform::DevicePathToText (Path.data ()), "<malformed>");
  }
  // A URI of bytes that EDK II's PrintLib cannot print as ASCII.
  const vk::platform::Bytes Uri = { 0x03, 0x18, 7, 0, 'a', 0xEE, 'b', 0x7F, 0xFF, 4, 0 };
  EXPECT_EQ (vk::platform::DevicePathToText (Uri.data ()), "<malformed>");
  const vk::platform::Bytes Bbs = { 0x05, 0x01, 10, 0, 0x01, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x7F, 0xFF, 4, 0 };
  EXPECT_EQ (vk::platform::DevicePathToText (Bbs.data ()), "<malformed>");
  // A file name with a character above 0x7FFF is text like any other.
  const vk::platform::Bytes File = { 0x04, 0x04, 8, 0, 0x41, 0xD0, 0, 0, 0x7F, 0xFF, 4, 0 };
  EXPECT_FALSE (vk::platform::DevicePathToText (File.data ()).empty ());
  // A baud rate of 2^63, which EDK II prints with %ld: on X64 it comes out
  // negative, as the library's negation of the signed value wraps.
  const vk::platform::Bytes Uart = { 0x03, 0x0E, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 8, 1, 1, 0x7F, 0xFF, 4, 0 };
  EXPECT_EQ (vk::platform::DevicePathToText (Uart.data ()), "Uart(-9223372036854775808,8,N,1)");
  const vk::platform::Bytes Pci = { 0x01, 0x01, 6, 0, 0x00, 0x1F, 0x7F, 0xFF, 4, 0 };
  EXPECT_NE (vk::platform::DevicePathToText (Pci.data ()).find ("Pci(0x1F,0x0)"), std::string::npos);
}

}  // namespace
