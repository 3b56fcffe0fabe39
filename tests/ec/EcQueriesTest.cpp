// The EC queries of the update: installed and image EC versions, the 0x3E11
// answer, the PCI probe for the third PD and the cold reboot request.

#include "support/EcHarness.h"

namespace vk::test {
namespace {

// The installed version without ImageVersion, else the image's.
std::string VersionOf (Boot &Bt, const CHAR16 *ImageVersion = nullptr)
{
  CHAR16 Version[32]{};
  EXPECT_EQ (Driver (Bt, seam::GetEcVersionString) (ImageVersion, Version), EFI_SUCCESS);
  return Utf16ToUtf8 (Version, 32);
}

TEST (EcQueries, InstalledVersionFromTheEc)
{
  MachineConfig Config;
  Config.ec.versionRo = std::string (31, 'R');
  BootResult R = InBoot (Config, [](Boot &Bt) { EXPECT_EQ (VersionOf (Bt), std::string (31, 'R')); });
  EXPECT_EQ (R.report["ec_exchanges"][0]["request"], "03fb020000000000");
  // 32 characters leave no room for the terminator: the text stays empty.
  Config.ec.versionRo = std::string (32, 'R');
  InBoot (Config, [](Boot &Bt) { EXPECT_EQ (VersionOf (Bt), ""); });
}

TEST (EcQueries, InstalledVersionOfAStuckEcIsEmptyAfterTheTimeOut)
{
  MachineConfig Config;
  Config.ec.neverIdle = true;
  InBoot (Config, [](Boot &Bt) {
    const uint64_t Before = Bt.clock.Now ();
    EXPECT_EQ (VersionOf (Bt), "");
    // One deadline of 1,600,000,000 ticks (virtual nanoseconds) passed, and
    // the query gave up within milliseconds of it instead of trying again.
    EXPECT_GE (Bt.clock.Now () - Before, 1600000000u);
    EXPECT_LT (Bt.clock.Now () - Before, 1610000000u);
  });
}

TEST (EcQueries, ImageVersionIsAppendedWhenItFits)
{
  for (const size_t Length : { size_t (0), size_t (1), size_t (31), size_t (32), size_t (40) }) {
    SCOPED_TRACE (Length);
    BootResult R = InBoot ({}, [&](Boot &Bt) {
      UPDATE_VERSIONS Versions{};
      auto &Text = Versions.NewEc;
      for (size_t I = 0; I < Length; I++) {
        Text[I] = u'0' + I % 10;
      }
      const std::string Got = VersionOf (Bt, Text);
      EXPECT_EQ (Got.size (), Length <= 31 ? Length : 0u);
    });
    EXPECT_FALSE (R.report.contains ("ec_exchanges")) << "the image version needs no EC";
  }
}

TEST (EcQueries, Query3E11LooksAtBytes16To23)
{
  struct Case {
    const char  *name;
    Bytes       answer;
    bool        fault;
    BOOLEAN     expected;
  };
  auto With = [](size_t Size, size_t At) {
    Bytes B (Size, 0);
    if (At < Size) {
      B[At] = 1;
    }
    return B;
  };
  const Case Cases[] = {
    { "all zero", Bytes (24, 0), false, FALSE },
    { "byte 16", With (24, 16), false, TRUE },
    { "byte 23", With (24, 23), false, TRUE },
    { "byte 15 and 24 only", [] { Bytes B (32, 0); B[15] = 1; B[24] = 1; return B; }(), false, FALSE },
    { "17 bytes, byte 16 set", With (17, 16), false, TRUE },
    { "16 bytes", Bytes (16, 0xFF), false, FALSE },
    { "EC error", With (24, 16), true, FALSE },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.ec.answer3E11 = C.answer;
    if (C.fault) {
      Config.ec.faults.push_back (EcFaultOf (EcFault::Kind::kResultByte, 2));
    }
    BootResult R = InBoot (Config, [&](Boot &Bt) { EXPECT_EQ (Driver (Bt, seam::EcQuery3E11) (), C.expected); });
    EXPECT_EQ (R.report["ec_exchanges"][0]["command"], 0x3E11);
    EXPECT_EQ (R.report["ec_exchanges"][0]["version"], 1);
  }
}

TEST (EcQueries, ThirdPdProbe)
{
  struct Case {
    const char               *name;
    bool                     bridge;
    uint8_t                  bus;
    std::optional<uint32_t>  device;
    Bytes                    answer;
    BOOLEAN                  expected;
    bool                     asksEc;
  };
  Bytes Yes (24, 0);
  Yes[20] = 1;
  const Case Cases[] = {
    { "no bridge", false, 1, 0x2D5810DE, Yes, FALSE, false },
    { "bridge, nothing behind it", true, 1, std::nullopt, Yes, FALSE, false },
    { "another vendor", true, 1, 0x2D581002, Yes, FALSE, false },
    { "another device", true, 1, 0x2D5910DE, Yes, FALSE, false },
    { "the device, EC says no", true, 1, 0x2D5810DE, Bytes (24, 0), FALSE, true },
    { "the device, EC says yes", true, 1, 0x2D5810DE, Yes, TRUE, true },
    { "the device on bus 7", true, 7, 0x2D5810DE, Yes, TRUE, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.pcie.bridge       = C.bridge;
    Config.pcie.secondaryBus = C.bus;
    Config.pcie.device       = C.device;
    Config.ec.answer3E11    = C.answer;
    BootResult R = InBoot (Config, [&](Boot &Bt) { EXPECT_EQ (Driver (Bt, seam::IsThirdPdPresent) (), C.expected); });
    EXPECT_EQ (R.report.contains ("ec_exchanges"), C.asksEc);
  }
}

TEST (EcQueries, ColdRebootRequestEndsTheBootWhileTheCallerWaits)
{
  bool Returned = false;
  BootResult R = InBoot ({}, [&](Boot &Bt) {
    Driver (Bt, seam::EcRequestColdReboot) ();
    Returned = true;
    Bt.BootServices ()->Stall (1000000);
    ADD_FAILURE () << "the power should have gone during the wait";
  });
  EXPECT_TRUE (Returned);
  EXPECT_EQ (R.report["ended_by"], BootEndName (BootEnd::kColdReboot));
  ASSERT_EQ (R.report["ec_exchanges"].size (), 1u);
  // EC_CMD_REBOOT_EC, version 0, four bytes: EC_REBOOT_COLD, flags 0, two zero bytes.
  EXPECT_EQ (R.report["ec_exchanges"][0]["request"], "0323d2000000040004000000");
  EXPECT_EQ (R.report["ec_exchanges"][0]["status"], 0);
}

TEST (EcQueries, BootFaultPlanFailsChosenExchanges)
{
  Machine M{ MachineConfig{} };
  BootPlan Plan;
  Plan.faults.Add (Fault ("EcExchange", { 2 }, 0x0002));
  BootResult R = M.RunBoot (Plan, [](Boot &Bt) {
    EXPECT_FALSE (VersionOf (Bt).empty ());
    EXPECT_EQ (VersionOf (Bt), "");
  });
  ASSERT_EQ (R.report["faults_fired"].size (), 1u);
  EXPECT_EQ (R.report["ec_exchanges"][1]["status"], 2);
}

TEST (EcQueries, ColdRebootFailureIsIgnored)
{
  MachineConfig Config;
  Config.ec.neverIdle = true;
  BootResult R = InBoot (Config, [](Boot &Bt) {
    Driver (Bt, seam::EcRequestColdReboot) ();
    Bt.BootServices ()->Stall (1000000);
  });
  EXPECT_EQ (R.report["ended_by"], BootEndName (BootEnd::kReturned));
}

}  // namespace
}  // namespace vk::test
