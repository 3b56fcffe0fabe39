// The EC host command transport against the EC model: packets on the wire,
// every failure row, the busy waits in virtual time and the window bounds.

#include "support/EcHarness.h"

namespace vk::test {
namespace {

// One wait's deadline: 1.6 s on TimerLib's clock. The platform's time-stamp
// counter runs at 3 GHz, so a deadline counted in its ticks would end early.
constexpr uint64_t kDeadlineNs = 1600000000;
// What a call may spend beside the wait that timed out: the other wait and
// the bytes of the packet, far less than a deadline.
constexpr uint64_t kSlackNs = 10000000;
// Every status read while busy costs the EC model kBusyReadNs, so a wait
// makes about kDeadlineNs / kBusyReadNs of them; twice that bounds a call.
constexpr uint64_t kMostPolls = 2 * kDeadlineNs / EmbeddedController::kBusyReadNs + 100;

using Kind = EcFault::Kind;

MachineConfig WithFaults (std::vector<EcFault> Faults)
{
  MachineConfig Config;
  Config.ec.faults = std::move (Faults);
  return Config;
}

// A packet on the wire, header and data with its checksum byte, sums to 0.
uint8_t ByteSum (const Bytes &Wire)
{
  uint8_t Sum = 0;
  for (uint8_t B : Wire) {
    Sum = static_cast<uint8_t>(Sum + B);
  }
  return Sum;
}

TEST (EcTransport, EmptyRequestIsTheHeaderAloneWithItsChecksum)
{
  BootResult R = InBoot ({}, [](Boot &Bt) {
    UINT8  Response[248];
    UINT16 Size = 0xFFFF;
    ASSERT_EQ (Driver (Bt, seam::EcHostCommand) (0, 0x0002, 0, nullptr, &Size, Response), EFI_SUCCESS);
    EXPECT_EQ (Size, 100);
    EXPECT_STREQ (reinterpret_cast<char *>(Response), "VK-EC-RO-1.0.0");
  });
  ASSERT_EQ (R.report["ec_exchanges"].size (), 1u);
  // 03, checksum, command 0x0002, version 0, reserved 0, data_len 0.
  EXPECT_EQ (R.report["ec_exchanges"][0]["request"], "03fb020000000000");
  EXPECT_EQ (R.report["ec_exchanges"][0]["status"], 0);
}

TEST (EcTransport, RequestDataFollowsTheHeaderAndIsCovered)
{
  BootResult R = InBoot ({}, [](Boot &Bt) {
    const UINT8 Data[4] = { 0x04, 0x00, 0x00, 0x00 };
    // A command the EC does not know: still one complete exchange on the wire.
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (2, 0x1234, 4, Data, nullptr, nullptr), EFI_DEVICE_ERROR);
  });
  const Bytes Wire = FromHexOrDie (R.report["ec_exchanges"][0]["request"]);
  ASSERT_EQ (Wire.size (), 12u);
  EXPECT_EQ (Wire, (Bytes{ 0x03, static_cast<uint8_t>(0 - (3 + 0x34 + 0x12 + 2 + 4 + 4)), 0x34, 0x12, 0x02, 0x00, 0x04, 0x00, 0x04, 0, 0, 0 }));
  EXPECT_EQ (R.report["ec_exchanges"][0]["status"], 1);  // EC_RES_INVALID_COMMAND
}

// The checksum covers every byte of the packet, the last data byte too: the
// wire sums to 0 and the EC finds no checksum fault (it would answer 7).
TEST (EcTransport, ChecksumCoversTheWholeRequest)
{
  const std::vector<Bytes> Cases = { {}, { 0x77 }, { 0x04, 0x00, 0x00, 0x5A }, Bytes (248, 0x01) };
  for (const Bytes &Data : Cases) {
    SCOPED_TRACE (Data.size ());
    BootResult R = InBoot ({}, [&](Boot &Bt) {
      (void)Driver (Bt, seam::EcHostCommand) (0, 0x1234, static_cast<UINT16>(Data.size ()), Data.empty () ? nullptr : Data.data (),
                                                         nullptr, nullptr);
    });
    ASSERT_EQ (R.report["ec_exchanges"].size (), 1u);
    const Bytes Wire = FromHexOrDie (R.report["ec_exchanges"][0]["request"]);
    ASSERT_EQ (Wire.size (), 8 + Data.size ());
    EXPECT_EQ (ByteSum (Wire), 0);
    EXPECT_EQ (R.report["ec_exchanges"][0]["status"], 1);  // EC_RES_INVALID_COMMAND, not EC_RES_INVALID_CHECKSUM
  }
}

// A response is checked over every byte it has: a good one whose last byte is
// not 0 is taken whole, one with a bad checksum is refused.
TEST (EcTransport, ResponseChecksumCoversTheLastByte)
{
  struct Case {
    const char  *name;
    Bytes       answer;
    bool        badChecksum;
    EFI_STATUS  expected;
  } Cases[] = {
    { "last byte set", { 0, 0, 0, 0x5A }, false, EFI_SUCCESS },
    { "one byte", { 0xC3 }, false, EFI_SUCCESS },
    { "last byte set, checksum off", { 0, 0, 0, 0x5A }, true, EFI_ABORTED },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.ec.answer3E11 = C.answer;
    if (C.badChecksum) {
      Config.ec.faults.push_back (EcFaultOf (Kind::kBadChecksum));
    }
    InBoot (Config, [&](Boot &Bt) {
      UINT8  Response[248];
      UINT16 Size = 0;
      ASSERT_EQ (Driver (Bt, seam::EcHostCommand) (1, 0x3E11, 0, nullptr, &Size, Response), C.expected);
      if (C.expected == EFI_SUCCESS) {
        ASSERT_EQ (Size, C.answer.size ());
        EXPECT_TRUE (std::equal (C.answer.begin (), C.answer.end (), Response));
      }
    });
  }
}

// Every way an exchange can fail, with and without a response buffer.
TEST (EcTransport, FailureRowsLeaveOutputsUntouched)
{
  struct Case {
    const char  *name;
    EcSpec      ec;
    bool        buffer;
    EFI_STATUS  expected;
  };
  auto Desc = [](std::vector<EcFault> Faults, bool NeverIdle = false) {
    EcSpec S;
    S.faults    = std::move (Faults);
    S.neverIdle = NeverIdle;
    return S;
  };
  const Case Cases[] = {
    { "busy before the command byte", Desc ({}, true), true, EFI_TIMEOUT },
    { "busy after the command byte", Desc ({ EcFaultOf (Kind::kNeverIdle) }), true, EFI_TIMEOUT },
    { "idle just after the deadline", Desc ({ EcFaultOf (Kind::kIdleAfterNs, 1600000000 + 200000) }), true, EFI_TIMEOUT },
    { "result byte not zero", Desc ({ EcFaultOf (Kind::kResultByte, 3) }), true, EFI_DEVICE_ERROR },
    { "struct_version 2", Desc ({ EcFaultOf (Kind::kStructVersion, 2) }), true, EFI_DEVICE_ERROR },
    { "struct_version 2, no buffer", Desc ({ EcFaultOf (Kind::kStructVersion, 2) }), false, EFI_DEVICE_ERROR },
    { "reserved not zero", Desc ({ EcFaultOf (Kind::kReserved, 0x100) }), true, EFI_DEVICE_ERROR },
    { "data_len 249", Desc ({ EcFaultOf (Kind::kDataLen, 249) }), true, EFI_OUT_OF_RESOURCES },
    { "data_len 249, no buffer", Desc ({ EcFaultOf (Kind::kDataLen, 249) }), false, EFI_OUT_OF_RESOURCES },
    { "bad checksum", Desc ({ EcFaultOf (Kind::kBadChecksum) }), true, EFI_ABORTED },
    { "bad checksum, no buffer", Desc ({ EcFaultOf (Kind::kBadChecksum) }), false, EFI_SUCCESS },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.ec = C.ec;
    InBoot (Config, [&](Boot &Bt) {
      UINT8  Response[248];
      std::memset (Response, 0xA5, sizeof (Response));
      UINT16 Size = 0xBEEF;
      const uint64_t Before = Bt.clock.Now ();
      const EFI_STATUS Status = Driver (Bt, seam::EcHostCommand) (0, 0x0002, 0, nullptr, C.buffer ? &Size : nullptr,
                                                                               C.buffer ? Response : nullptr);
      EXPECT_EQ (Status, C.expected) << StatusName (Status);
      if (C.expected != EFI_SUCCESS) {
        EXPECT_EQ (Size, 0xBEEF);
        EXPECT_EQ (Response[0], 0xA5);
        EXPECT_EQ (Response[247], 0xA5);
      }
      if (C.expected == EFI_TIMEOUT) {
        // The whole deadline passed in virtual time, and the call gave up
        // within one poll of it ...
        EXPECT_GE (Bt.clock.Now () - Before, kDeadlineNs);
        EXPECT_LT (Bt.clock.Now () - Before, kDeadlineNs + kSlackNs);
        // ... in few enough polls that a time-out costs milliseconds.
        EXPECT_LT (EmbeddedController::Of (Bt)->statusReads, kMostPolls);
      }
    });
  }
}

TEST (EcTransport, IdleBeforeTheDeadlineSucceeds)
{
  MachineConfig Config = WithFaults ({ EcFaultOf (Kind::kIdleAfterNs, 1500000000) });
  InBoot (Config, [](Boot &Bt) {
    UINT8  Response[248]{};
    UINT16 Size = 0;
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (0, 0x0002, 0, nullptr, &Size, Response), EFI_SUCCESS);
    EXPECT_EQ (Size, 100);
  });
}

TEST (EcTransport, NoCommandByteWhenTheEcNeverBecomesIdle)
{
  MachineConfig Config;
  Config.ec.neverIdle = true;
  BootResult R = InBoot (Config, [](Boot &Bt) {
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (0, 0x0002, 0, nullptr, nullptr, nullptr), EFI_TIMEOUT);
    EXPECT_EQ (EmbeddedController::Of (Bt)->commandWrites, 0u);
  });
  EXPECT_FALSE (R.report.contains ("ec_exchanges"));
}

// The result field is not judged: the result byte decides.
TEST (EcTransport, WrongResultFieldWithGoodResultByteIsSuccess)
{
  InBoot (WithFaults ({ EcFaultOf (Kind::kResultField, 9) }), [](Boot &Bt) {
    UINT8  Response[248]{};
    UINT16 Size = 0;
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (0, 0x0002, 0, nullptr, &Size, Response), EFI_SUCCESS);
    EXPECT_EQ (Size, 100);
    EXPECT_STREQ (reinterpret_cast<char *>(Response), "VK-EC-RO-1.0.0");
  });
}

TEST (EcTransport, EmptyResponseLeavesTheBufferAlone)
{
  MachineConfig Config;
  Config.ec.answer3E11.clear ();
  InBoot (Config, [](Boot &Bt) {
    UINT8  Response[248];
    std::memset (Response, 0xA5, sizeof (Response));
    UINT16 Size = 7;
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (1, 0x3E11, 0, nullptr, &Size, Response), EFI_SUCCESS);
    EXPECT_EQ (Size, 0);
    EXPECT_EQ (Response[0], 0xA5);
  });
}

TEST (EcTransport, OversizedRequestIsRefusedBeforeAnyPort)
{
  BootResult R = InBoot ({}, [](Boot &Bt) {
    UINT8 Data[249]{};
    const uint64_t Before = Bt.clock.Now ();
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (0, 0x0002, 249, Data, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (0, 0x0002, 1, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ (EmbeddedController::Of (Bt)->statusReads, 0u);
    EXPECT_EQ (Bt.clock.Now (), Before);
    // 248 bytes still fit.
    EXPECT_EQ (Driver (Bt, seam::EcHostCommand) (0, 0x0002, 248, Data, nullptr, nullptr), EFI_SUCCESS);
  });
  ASSERT_EQ (R.report["ec_exchanges"].size (), 1u);
  EXPECT_EQ (R.report["ec_exchanges"][0]["request"].get<std::string> ().size (), 2u * 256);
}

TEST (EcTransport, WindowBounds)
{
  struct Case {
    UINT32      direction;
    UINT16      offset;
    UINT16      length;
    EFI_STATUS  expected;
  };
  const Case Cases[] = {
    { 0, 511, 1, EFI_SUCCESS },  { 0, 511, 2, EFI_OUT_OF_RESOURCES }, { 0, 3584, 1, EFI_SUCCESS },
    { 0, 600, 1, EFI_OUT_OF_RESOURCES }, { 0, 0, 0, EFI_INVALID_PARAMETER }, { 0, 0, 257, EFI_INVALID_PARAMETER },
    { 2, 0, 1, EFI_INVALID_PARAMETER }, { 0, 4095, 1, EFI_SUCCESS }, { 1, 4095, 2, EFI_OUT_OF_RESOURCES },
    { 0, 4096, 1, EFI_OUT_OF_RESOURCES }, { 0, 3583, 1, EFI_OUT_OF_RESOURCES }, { 1, 0, 256, EFI_SUCCESS },
  };
  InBoot ({}, [&](Boot &Bt) {
    EmbeddedController &Ec = *EmbeddedController::Of (Bt);
    Ec.window[511]  = 0x5A;
    Ec.window[3584] = 0x6B;
    Ec.window[4095] = 0x7C;
    for (const Case &C : Cases) {
      SCOPED_TRACE (std::to_string (C.direction) + "/" + std::to_string (C.offset) + "/" + std::to_string (C.length));
      UINT8 Buffer[257]{};
      const uint64_t Before = Bt.clock.Now ();
      EXPECT_EQ (Driver (Bt, seam::EcWindowCopy) (C.direction, C.offset, C.length, Buffer), C.expected);
      if (C.expected != EFI_SUCCESS) {
        EXPECT_EQ (Bt.clock.Now (), Before) << "no port touched";
      } else if (C.direction == 0) {
        EXPECT_EQ (Buffer[0], C.offset == 511 ? 0x5A : C.offset == 3584 ? 0x6B : 0x7C);
      }
    }
  });
}

TEST (EcTransport, PowerBytesInTheUpperWindow)
{
  MachineConfig Config;
  Config.ec.powerFlags     = 0x01;
  Config.ec.batteryPercent = 17;
  InBoot (Config, [](Boot &Bt) {
    UINT8 Flags = 0, Charge = 0;
    ASSERT_EQ (Driver (Bt, seam::EcWindowCopy) (0, 0xE4C, 1, &Flags), EFI_SUCCESS);
    ASSERT_EQ (Driver (Bt, seam::EcWindowCopy) (0, 0xF06, 1, &Charge), EFI_SUCCESS);
    EXPECT_EQ (Flags, 0x01);
    EXPECT_EQ (Charge, 17);
  });
}

TEST (EcTransport, ResponsePacketIsRecordedWhole)
{
  BootResult R = InBoot ({}, [](Boot &Bt) {
    UINT8  Response[248]{};
    UINT16 Size = 0;
    ASSERT_EQ (Driver (Bt, seam::EcHostCommand) (1, 0x3E11, 0, nullptr, &Size, Response), EFI_SUCCESS);
    EXPECT_EQ (Size, 24);
  });
  const Bytes Wire = FromHexOrDie (R.report["ec_exchanges"][0]["response"]);
  ASSERT_EQ (Wire.size (), 8u + 24);
  EXPECT_EQ (Wire[0], 3);
  EXPECT_EQ (Wire[4], 24);
  EXPECT_EQ (ByteSum (Wire), 0);
  EXPECT_EQ (R.report["ec_exchanges"][0]["command"], 0x3E11);
  EXPECT_EQ (R.report["ec_exchanges"][0]["version"], 1);
}

}  // namespace
}  // namespace vk::test
