// PD controller access through the EC's I2C pass-through: exact request
// packets, the chunking and retries of PdRead, the mode byte and the PD image
// readers with their bounds.
#include "support/EcHarness.h"

namespace vk::test {
namespace {

using PdKind = PdFault::Kind;

// Register n (from 1 on) of PD1 holds n & 0xFF.
MachineConfig PdMachine (std::vector<PdFault> Pd1Faults = {}, uint8_t Mode = 0x12)
{
  MachineConfig Config;
  Config.pds[0].mode = Mode;
  // 300 registers reach past 0xFF, so a register number needs both of its bytes and the values
  // start over at 0x100.
  Config.pds[0].registers.resize (300);
  for (size_t I = 0; I < Config.pds[0].registers.size (); I++) {
    // The vector starts at register 1, because register 0 is the mode byte set above. Index 257 is
    // therefore register 0x102 and holds 0x02.
    Config.pds[0].registers[I] = static_cast<uint8_t>(I + 1);
  }
  Config.pds[0].faults = std::move (Pd1Faults);
  return Config;
}

// PD1: port 1, address 0x84; no image.
PD_TARGET Pd1 ()
{
  return PD_TARGET{ 1, 0x84, nullptr, 0, nullptr };
}

// Reduces the report to the register and length of each transfer, in the order they were made. A
// boot without transfers has no such key and gives an empty list.
std::vector<std::pair<uint64_t, uint64_t>> Transfers (const nlohmann::json &Report)
{
  std::vector<std::pair<uint64_t, uint64_t>> Result;
  for (const auto &T : Report.value ("i2c_transfers", nlohmann::json::array ())) {
    Result.emplace_back (T["register"], T["length"]);
  }
  return Result;
}


// Makes a fault that strikes the transfers with the given numbers, counted from 1; retries count
// as transfers of their own.
PdFault PdFaultOf (PdKind Kind, std::vector<uint64_t> Calls)
{
  PdFault F;
  F.kind  = Kind;
  F.calls = std::move (Calls);
  return F;
}

TEST (PdAccess, ReadRequestPacketOnTheWire)
{
  BootResult R = InBoot (PdMachine (), [](Boot &Bt) {
    const PD_TARGET Target = Pd1 ();
    UINT8 Data[3]{};
    ASSERT_EQ (Driver (Bt, seam::EcI2cTransfer) (Target.Port, 0x42, 1, 0x0102, Data, 3), EFI_SUCCESS);
    EXPECT_EQ (Data[0], 0x02);  // register n holds n & 0xFF
  });
  const auto &X = R.report["ec_exchanges"][0];
  EXPECT_EQ (X["command"], 0x9E);
  // Header, then port 1, two messages: write 2 bytes to 0x42, read 3 from 0x42|READ, register 0x0102 low byte first.
  const Bytes Wire = FromHexOrDie (X["request"]);
  const Bytes Data = { 0x01, 0x02, 0x42, 0x00, 0x02, 0x00, 0x42, 0x80, 0x03, 0x00, 0x02, 0x01 };
  ASSERT_EQ (Wire.size (), 8u + 12);
  EXPECT_EQ (Bytes (Wire.begin () + 8, Wire.end ()), Data);
  EXPECT_EQ (Wire[6], 12);
  EXPECT_EQ (R.report["i2c_transfers"][0]["address"], 0x42);
  EXPECT_EQ (R.report["i2c_transfers"][0]["result"], "ok");
}

TEST (PdAccess, WriteRequestPacketOnTheWire)
{
  BootResult R = InBoot (PdMachine (), [](Boot &Bt) {
    const PD_TARGET Target = Pd1 ();
    UINT8 Data[2] = { 0xAA, 0xBB };
    ASSERT_EQ (Driver (Bt, seam::EcI2cTransfer) (Target.Port, 0x0442, 0, 0x0010, Data, 2), EFI_SUCCESS);
    UINT8 Back[2]{};
    ASSERT_EQ (Driver (Bt, seam::PdRead) (&Target, 0x0010, Back, 2), EFI_SUCCESS);
    EXPECT_EQ (Back[0], 0xAA);
    EXPECT_EQ (Back[1], 0xBB);
  });
  const Bytes Wire = FromHexOrDie (R.report["ec_exchanges"][0]["request"]);
  // The address is masked to 10 bits: 0x0442 goes out as 0x0042.
  EXPECT_EQ (Bytes (Wire.begin () + 8, Wire.end ()), (Bytes{ 0x01, 0x01, 0x42, 0x00, 0x04, 0x00, 0x10, 0x00, 0xAA, 0xBB }));
}

TEST (PdAccess, RefusedBeforeAnythingIsSent)
{
  BootResult R = InBoot (PdMachine (), [](Boot &Bt) {
    const PD_TARGET Target = Pd1 ();
    UINT8 Data[245]{};
    EXPECT_EQ (Driver (Bt, seam::EcI2cTransfer) (Target.Port, 0x42, 1, 0, Data, 245), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Driver (Bt, seam::EcI2cTransfer) (Target.Port, 0x42, 2, 0, Data, 1), EFI_INVALID_PARAMETER);
    // The length test comes first.
    EXPECT_EQ (Driver (Bt, seam::EcI2cTransfer) (Target.Port, 0x42, 2, 0, Data, 245), EFI_OUT_OF_RESOURCES);
  });
  EXPECT_FALSE (R.report.contains ("ec_exchanges"));
}

TEST (PdAccess, FailedTransfersAreDeviceErrors)
{
  const std::pair<PdKind, const char *> Cases[] = {
    { PdKind::kNak, "nak" }, { PdKind::kTimeout, "timeout" }, { PdKind::kShortRead, "short" }, { PdKind::kEcError, "ec_error" } };
  for (const auto &[Kind, Name] : Cases) {
    SCOPED_TRACE (Name);
    BootResult R = InBoot (PdMachine ({ PdFaultOf (Kind, { 1 }) }), [&](Boot &Bt) {
      const PD_TARGET Target = Pd1 ();
      UINT8 Data[4];
      std::memset (Data, 0xA5, sizeof (Data));
      EXPECT_EQ (Driver (Bt, seam::EcI2cTransfer) (Target.Port, 0x42, 1, 1, Data, 4), EFI_DEVICE_ERROR);
      EXPECT_EQ (Data[0], 0xA5);
      // The next transfer is clean; exactly 2 + length bytes is enough.
      EXPECT_EQ (Driver (Bt, seam::EcI2cTransfer) (Target.Port, 0x42, 1, 1, Data, 4), EFI_SUCCESS);
      EXPECT_EQ (Data[0], 0x01);
      EXPECT_EQ (Data[3], 0x04);
    });
    EXPECT_EQ (R.report["i2c_transfers"][0]["result"], Name);
  }
}

TEST (PdAccess, ReadIsChunkedAt31Bytes)
{
  BootResult R = InBoot (PdMachine (), [](Boot &Bt) {
    const PD_TARGET Target = Pd1 ();
    UINT8 Data[32]{};
    ASSERT_EQ (Driver (Bt, seam::PdRead) (&Target, 0x0002, Data, 32), EFI_SUCCESS);
    for (int I = 0; I < 32; I++) {
      EXPECT_EQ (Data[I], 2 + I) << I;
    }
  });
  EXPECT_EQ (Transfers (R.report), (std::vector<std::pair<uint64_t, uint64_t>>{ { 0x02, 31 }, { 0x21, 1 } }));
}

TEST (PdAccess, ZeroLengthReadStillSendsOneTransfer)
{
  BootResult R = InBoot (PdMachine (), [](Boot &Bt) {
    const PD_TARGET Target = Pd1 ();
    EXPECT_EQ (Driver (Bt, seam::PdRead) (&Target, 0x0005, nullptr, 0), EFI_SUCCESS);
  });
  EXPECT_EQ (Transfers (R.report), (std::vector<std::pair<uint64_t, uint64_t>>{ { 0x05, 0 } }));
}

// Four failures of a chunk are survived; the count starts again for the next.
TEST (PdAccess, RetriesFourTimesPerChunk)
{
  BootResult R = InBoot (PdMachine ({ PdFaultOf (PdKind::kNak, { 1, 2 }), PdFaultOf (PdKind::kTimeout, { 3, 4, 6, 7 }),
                                      PdFaultOf (PdKind::kShortRead, { 8, 9 }) }),
                         [](Boot &Bt) {
                           const PD_TARGET Target = Pd1 ();
                           UINT8 Data[40]{};
                           ASSERT_EQ (Driver (Bt, seam::PdRead) (&Target, 0x0000, Data, 40), EFI_SUCCESS);
                           EXPECT_EQ (Data[0], 0x12);  // the mode register
                           EXPECT_EQ (Data[39], 39);
                         });
  const auto T = Transfers (R.report);
  ASSERT_EQ (T.size (), 10u);
  EXPECT_EQ (T[4], (std::pair<uint64_t, uint64_t>{ 0, 31 }));
  EXPECT_EQ (T[9], (std::pair<uint64_t, uint64_t>{ 31, 9 }));
}

TEST (PdAccess, FifthFailureEndsTheReadKeepingEarlierChunks)
{
  BootResult R = InBoot (PdMachine ({ PdFaultOf (PdKind::kNak, { 2, 3, 4, 5, 6 }) }), [](Boot &Bt) {
    const PD_TARGET Target = Pd1 ();
    UINT8 Data[40]{};
    EXPECT_EQ (Driver (Bt, seam::PdRead) (&Target, 0x0001, Data, 40), EFI_DEVICE_ERROR);
    EXPECT_EQ (Data[30], 31);
    EXPECT_EQ (Data[31], 0);
  });
  EXPECT_EQ (R.report["i2c_transfers"].size (), 6u);
}

TEST (PdAccess, ModeByteDecoding)
{
  struct Case {
    uint8_t  byte;
    UINTN    code;
    UINT8    mode;
    UINT32   rowSize;
  } Cases[] = {
    { 0x12, 0, 2, 256 }, { 0x01, 0, 1, 128 }, { 0x00, 0, 0, 128 }, { 0x40, 0, 0, 256 }, { 0x80, 0, 0, 128 },
    { 0x03, 17, 0xEE, 0xEEEE }, { 0x73, 17, 0xEE, 0xEEEE },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.byte);
    InBoot (PdMachine ({}, C.byte), [&](Boot &Bt) {
      const PD_TARGET Target = Pd1 ();
      UINT8  Mode    = 0xEE;
      UINT32 RowSize = 0xEEEE;
      EXPECT_EQ (Driver (Bt, seam::PdGetDeviceMode) (&Target, &Mode, &RowSize), C.code);
      EXPECT_EQ (Mode, C.mode);
      EXPECT_EQ (RowSize, C.rowSize);
    });
  }
}

TEST (PdAccess, ModeOfAnAbsentControllerIsReadFailure)
{
  MachineConfig Config = PdMachine ();
  Config.pds.pop_back ();  // no PD3 on port 5
  BootResult R = InBoot (Config, [](Boot &Bt) {
    const PD_TARGET Target{ 5, 0x84, nullptr, 0, nullptr };
    UINT8  Mode    = 0xEE;
    UINT32 RowSize = 0xEEEE;
    EXPECT_EQ (Driver (Bt, seam::PdGetDeviceMode) (&Target, &Mode, &RowSize), 5u);
    EXPECT_EQ (RowSize, 0xEEEEu);
  });
  EXPECT_EQ (R.report["i2c_transfers"].size (), 5u);
  EXPECT_EQ (R.report["i2c_transfers"][4]["result"], "nak");
}

// A PD image of Rows rows of RowSize bytes; row r's window byte 0xE7 is r.
struct PdImageFixture {
  Bytes image;
  explicit PdImageFixture (size_t Size) : image (Size, 0) {}
  uint8_t *Row (size_t Row, size_t RowSize) { return image.data () + Row * RowSize; }
};

// PD1 with its image at Base of Image and a cleared window.
PD_TARGET ImageTarget (Bytes &Image, size_t Base = 0)
{
  static UINT8 Window[256];
  std::memset (Window, 0, sizeof (Window));
  PD_TARGET Target = Pd1 ();
  Target.ImageBase  = Image.data () + Base;
  Target.ImageLimit = reinterpret_cast<UINTN>(Image.data () + Image.size ());
  Target.RowBuffer  = Window;
  return Target;
}

TEST (PdImage, VersionRowNamedByTheMetadataRow)
{
  struct Case {
    const char  *name;
    UINT32      rowSize;
    bool        marker;
    uint8_t     low, high;      // metadata bytes 0x81, 0x82
    size_t      imageSize;
    size_t      expectedRow;    // SIZE_MAX: nothing read
  } Cases[] = {
    { "FI names row 16", 256, true, 0x10, 0x00, 1023 * 256, 16 },
    { "FI names row 0x102 (128-byte rows)", 128, true, 0x02, 0x01, 1024 * 128, 0x102 },
    { "no FI: row 0", 256, false, 0x10, 0x00, 1023 * 256, 0 },
    { "metadata row past the image: row 0", 256, true, 0x10, 0x00, 1022 * 256 + 255, 0 },
    { "FI names row 65535, past the image", 256, true, 0xFF, 0xFF, 1023 * 256, SIZE_MAX },
    { "row size 0: every row is the image start", 0, true, 0x10, 0x00, 1023 * 256, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Bytes Image (C.imageSize, 0);
    const size_t Rows = C.rowSize == 0 ? 1 : C.imageSize / C.rowSize;
    for (size_t R = 0; R < Rows && (R + 1) * C.rowSize <= C.imageSize + C.rowSize; R++) {
      if (R * (C.rowSize ? C.rowSize : 1) + 0xE7 < C.imageSize) {
        Image[R * C.rowSize + 0xE7] = static_cast<uint8_t>(R & 0xFF);
        Image[R * C.rowSize + 0xE6] = static_cast<uint8_t>((R >> 8) | 0x80);
      }
    }
    if (C.rowSize != 0 && 1022 * C.rowSize + 256 <= C.imageSize) {
      uint8_t *Meta = &Image[1022 * C.rowSize];
      Meta[0xD6] = C.marker ? 'F' : 'X';
      Meta[0xD7] = 'I';
      Meta[0x81] = C.low;
      Meta[0x82] = C.high;
    }
    if (C.rowSize == 0) {
      Image[0xD6] = 'F';
      Image[0xD7] = 'I';
      Image[0x81] = C.low;
      Image[0xE7] = 0x5A;
    }
    InBoot (PdMachine (), [&](Boot &Bt) {
      const PD_TARGET Target = ImageTarget (Image);
      UINT8 High = 0xEE, Low = 0xEE;
      EXPECT_EQ (Driver (Bt, seam::PdImageGetVersion) (&Target, C.rowSize, &High, &Low), 0u);
      const UINT8 *Window = Target.RowBuffer;
      if (C.rowSize == 0) {
        EXPECT_EQ (High, 5);
        EXPECT_EQ (Low, 0xA);
      } else if (C.expectedRow == SIZE_MAX) {
        EXPECT_EQ (High, 0);
        EXPECT_EQ (Low, 0);
        EXPECT_EQ (Window[0xD6], 0) << "the window holds nothing from outside or before";
      } else {
        const uint8_t Byte = static_cast<uint8_t>(C.expectedRow & 0xFF);
        EXPECT_EQ (High, Byte >> 4);
        EXPECT_EQ (Low, Byte & 0x0F);
        EXPECT_EQ (Window[0xE6], static_cast<uint8_t>((C.expectedRow >> 8) | 0x80));
      }
    });
  }
}

TEST (PdImage, RowWindowMustFitBeforeTheLimit)
{
  Bytes Image (1000, 0x77);
  InBoot (PdMachine (), [&](Boot &Bt) {
    const PD_TARGET Target = ImageTarget (Image);
    auto ReadRow = Driver (Bt, seam::PdImageReadRow);
    UINT8 *Window = Target.RowBuffer;
    EXPECT_EQ (ReadRow (&Target, 3, 248), 0u);  // 744 + 256 == 1000: fits exactly
    EXPECT_EQ (Window[255], 0x77);
    EXPECT_EQ (ReadRow (&Target, 1, 745), 0u);  // one byte past the end
    EXPECT_EQ (Window[0], 0);
    std::memset (Window, 0x11, 256);
    EXPECT_EQ (ReadRow (&Target, 0xFFFFFFFF, 256), 0u);  // the 32-bit product wraps to 0xFFFFFF00
    EXPECT_EQ (Window[0], 0);
  });
}

}  // namespace
}  // namespace vk::test
