/** @file
  Wire layouts of the EC host command protocol, version 3, over LPC, and the
  layouts of the commands this driver sends. Little-endian, packed; every size
  and offset is pinned so that a layout change fails the build.
**/
#pragma once

#include <Cxx/Edk2.h>

namespace vk::ec {

// I/O ports of the EC host interface.
constexpr UINT16  kStatusPort   = 0x204;   // read: status; write: command byte
constexpr UINT16  kCommandPort  = 0x204;
constexpr UINT16  kResultPort   = 0x200;   // read: result byte of the last command
constexpr UINT16  kLowerWindowPort  = 0x800;
constexpr UINT16  kLowerWindowSize  = 512;
constexpr UINT16  kUpperWindowFirst = 3584;   // window offset == port number
constexpr UINT16  kUpperWindowEnd   = 4096;

constexpr UINT8   kStatusFromHost   = 0x02;   // EC_LPC_STATUS_FROM_HOST
constexpr UINT8   kStatusProcessing = 0x04;   // EC_LPC_STATUS_PROCESSING
constexpr UINT8   kCommandProtocol3 = 0xDA;   // EC_COMMAND_PROTOCOL_3

constexpr UINT8   kStructVersion    = 3;
constexpr UINTN   kPacketSize       = 256;
constexpr UINTN   kMaxDataSize      = 248;

// Busy-wait deadline of each wait, in microseconds of TimerLib's clock.
constexpr UINT64  kBusyDeadlineUs = 1600000;

// Commands.
constexpr UINT16  kCmdGetVersion   = 0x0002;   // EC_CMD_GET_VERSION
constexpr UINT16  kCmdRebootEc     = 0x00D2;   // EC_CMD_REBOOT_EC
constexpr UINT16  kCmdI2cPassthru  = 0x009E;   // EC_CMD_I2C_PASSTHRU
constexpr UINT16  kCmdBoard3E11    = 0x3E11;

constexpr UINT8   kRebootCold      = 4;        // EC_REBOOT_COLD

constexpr UINT16  kI2cFlagRead     = 0x8000;   // EC_I2C_FLAG_READ
constexpr UINT16  kI2cAddrMask     = 0x03FF;   // EC_I2C_ADDR_MASK
constexpr UINT8   kI2cStatusNak    = 0x01;     // EC_I2C_STATUS_NAK
constexpr UINT8   kI2cStatusTimeout = 0x02;    // EC_I2C_STATUS_TIMEOUT

#pragma pack(1)

// ec_host_request
struct HostRequest {
  UINT8     StructVersion;
  UINT8     Checksum;
  UINT16    Command;
  UINT8     CommandVersion;
  UINT8     Reserved;
  UINT16    DataLen;
};

// ec_host_response
struct HostResponse {
  UINT8     StructVersion;
  UINT8     Checksum;
  UINT16    Result;
  UINT16    DataLen;
  UINT16    Reserved;
};

// ec_params_i2c_passthru_msg
struct I2cPassthruMsg {
  UINT16    AddrFlags;
  UINT16    Len;
};

// ec_params_i2c_passthru with the two messages of a register read and the
// register offset that the first one writes.
struct I2cPassthruRead {
  UINT8             Port;
  UINT8             NumMsgs;
  I2cPassthruMsg    Msg[2];
  UINT16            Register;
};

// ec_params_i2c_passthru with the one message of a register write; the data
// follows the register offset.
struct I2cPassthruWrite {
  UINT8             Port;
  UINT8             NumMsgs;
  I2cPassthruMsg    Msg;
  UINT16            Register;
};

// ec_response_i2c_passthru; the bytes read follow.
struct I2cPassthruResponse {
  UINT8     I2cStatus;
  UINT8     NumMsgs;
};

// ec_params_reboot_ec, padded to the four bytes this driver sends.
struct RebootParams {
  UINT8     Command;
  UINT8     Flags;
  UINT8     Pad[2];
};

// ec_response_get_version
struct GetVersionResponse {
  CHAR8     VersionStringRo[32];
  CHAR8     VersionStringRw[32];
  CHAR8     Reserved[32];
  UINT32    CurrentImage;
};

// The answer to board command 0x3E11: only whether its bytes 16 to 23 are all
// zero tells the driver anything (a third PD controller is fitted when not).
struct Board3E11Response {
  UINT8     Unused[16];
  UINT8     ThirdPdMarks[8];
};

// A 256-byte window of a PD firmware image. The metadata row names the
// version row (its number little-endian at 0x81) when it carries "FI" at
// 0xD6; the version row holds the version's two nibbles at 0xE7.
struct PdMetadataRow {
  UINT8     Unused0[0x81];
  UINT8     VersionRow[2];
  UINT8     Unused1[0xD6 - 0x83];
  CHAR8     Signature[2];
  UINT8     Unused2[0x100 - 0xD8];
};

struct PdVersionRow {
  UINT8     Unused0[0xE7];
  UINT8     Version;
  UINT8     Unused1[0x100 - 0xE8];
};

#pragma pack()

static_assert (sizeof (HostRequest) == 8, "ec_host_request is 8 bytes");
static_assert (OFFSET_OF (HostRequest, Checksum) == 1 && OFFSET_OF (HostRequest, Command) == 2 &&
               OFFSET_OF (HostRequest, CommandVersion) == 4 && OFFSET_OF (HostRequest, Reserved) == 5 &&
               OFFSET_OF (HostRequest, DataLen) == 6, "ec_host_request layout");
static_assert (sizeof (HostResponse) == 8, "ec_host_response is 8 bytes");
static_assert (OFFSET_OF (HostResponse, Checksum) == 1 && OFFSET_OF (HostResponse, Result) == 2 &&
               OFFSET_OF (HostResponse, DataLen) == 4 && OFFSET_OF (HostResponse, Reserved) == 6,
               "ec_host_response layout");
static_assert (kPacketSize - sizeof (HostRequest) == kMaxDataSize, "one packet holds header and data");
static_assert (sizeof (I2cPassthruMsg) == 4, "ec_params_i2c_passthru_msg is 4 bytes");
static_assert (sizeof (I2cPassthruRead) == 12 && OFFSET_OF (I2cPassthruRead, Msg) == 2 &&
               OFFSET_OF (I2cPassthruRead, Register) == 10, "pass-through read request layout");
static_assert (sizeof (I2cPassthruWrite) == 8 && OFFSET_OF (I2cPassthruWrite, Register) == 6,
               "pass-through write request layout");
static_assert (sizeof (I2cPassthruResponse) == 2, "ec_response_i2c_passthru header is 2 bytes");
static_assert (sizeof (RebootParams) == 4, "the reboot request is four bytes");
static_assert (sizeof (GetVersionResponse) == 100 && OFFSET_OF (GetVersionResponse, CurrentImage) == 96,
               "ec_response_get_version layout");
static_assert (sizeof (Board3E11Response) == 24 && OFFSET_OF (Board3E11Response, ThirdPdMarks) == 16,
               "board command 0x3E11 answer layout");
static_assert (sizeof (Board3E11Response) <= kMaxDataSize, "the answer fits one packet");
static_assert (sizeof (PdMetadataRow) == 256 && OFFSET_OF (PdMetadataRow, VersionRow) == 0x81 &&
               OFFSET_OF (PdMetadataRow, Signature) == 0xD6, "PD metadata row layout");
static_assert (sizeof (PdVersionRow) == 256 && OFFSET_OF (PdVersionRow, Version) == 0xE7, "PD version row layout");

}  // namespace vk::ec
