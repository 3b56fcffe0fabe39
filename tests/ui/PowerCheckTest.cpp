// The power check: the decision table, the power screen and its message.
#include "support/UiHarness.h"

namespace vk::test {
namespace {

TEST (PowerCheck, DecisionTable)
{
  struct Case {
    const char      *name;
    uint8_t         status;
    uint8_t         charge;
    bool            optional;
    uint64_t        result;
    bool            screen;
    const char      *message;
    const EFI_GUID  *battery;
  } Cases[] = {
    { "AC, 20 %", 3, 20, false, 0, false, nullptr, nullptr },
    { "AC, 100 %", 3, 100, false, 0, false, nullptr, nullptr },
    { "AC, above 100 counts as enough", 3, 150, false, 0, false, nullptr, nullptr },
    { "AC, 19 %", 3, 19, false, 99, true, "System battery capability is lower than 20%", &gBattery1To20PictureGuid },
    { "AC, 0 %", 3, 0, false, 98, true, "Please make sure system has battery", &gNoBatteryPictureGuid },
    { "AC, no battery", 1, 90, false, 98, true, "Please make sure system has battery", &gNoBatteryPictureGuid },
    { "AC, 5 %, battery optional", 3, 5, true, 0, true, nullptr, &gBattery1To20PictureGuid },
    { "AC, no battery, battery optional", 1, 0, true, 0, true, nullptr, &gNoBatteryPictureGuid },
    { "no AC, full", 2, 100, false, 97, true, "Please make sure system has adapter", &gBattery81To100PictureGuid },
    { "no AC, full, battery optional", 2, 100, true, 97, true, "Please make sure system has adapter", &gBattery81To100PictureGuid },
    { "neither", 0, 0, false, 97, true, "Please make sure system has adapter", &gNoBatteryPictureGuid },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithPower (WithModes ({ { 800, 600 }, { 1920, 1080 } }, 1), C.status, C.charge) };
    SetBatteryOptional (M, C.optional);
    M.RunBoot ({}, [&](Boot &Bt) {
      UINT64 Result = 0;
      const uint64_t Start = Bt.clock.Now ();
      EXPECT_EQ (Driver (Bt, seam::CheckPower) (&Result), EFI_SUCCESS);
      const uint64_t Waited = Bt.clock.Now () - Start;
      EXPECT_EQ (Result, C.result);
      EXPECT_EQ (Transfers (Bt, gFramePictureGuid).size (), C.screen ? 1u : 0u);
      if (C.battery != nullptr) {
        EXPECT_EQ (Transfers (Bt, *C.battery).size (), 1u);
        EXPECT_EQ (Transfers (Bt, (C.status & 1) != 0 ? gAcPresentPictureGuid : gAcAbsentPictureGuid).size (), 1u);
      }
      const auto &Texts = Bt.record.List ("texts");
      if (C.message != nullptr) {
        ASSERT_EQ (Texts.size (), 1u);
        EXPECT_EQ (Texts[0]["text"], C.message);
        EXPECT_EQ (Texts[0]["y"], 1080 * 920 / 1000);
        EXPECT_EQ (Texts[0]["size"], 32);
        EXPECT_EQ (Texts[0]["colour"], 12);
        EXPECT_EQ (Texts[0]["x"], CentredX (Bt, Texts[0]));
        EXPECT_GE (Waited, 2000000000u);
      } else {
        EXPECT_TRUE (Texts.empty ());
        EXPECT_LT (Waited, 1000000000u);
      }
      // Good power settles the display mode once more, which now locks it.
      Display &D = *Display::Of (Bt);
      EXPECT_EQ (D.gop.protocol.SetMode (&D.gop.protocol, 0), EFI_SUCCESS);
      EXPECT_EQ (D.mode.Mode, C.result == 0 ? 1u : 0u);
    });
  }
}

TEST (PowerCheck, WithoutDrawingProtocolsTheUpdateGoesOn)
{
  MachineConfig Config = WithPower (MachineConfig{}, 0, 0);
  Config.display.font = false;
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    UINT64 Result = 0;
    EXPECT_EQ (Driver (Bt, seam::CheckPower) (&Result), EFI_NOT_FOUND);
    EXPECT_EQ (Result, 0u);
    EXPECT_TRUE (Bt.record.List ("ec_exchanges").empty ());
    EXPECT_EQ (Count (Bt, "pictures"), 0u);
  });
}

TEST (PowerCheck, ShortSetupVariableMeansBatteryRequired)
{
  Machine M{ WithPower (MachineConfig{}, 3, 5) };
  M.variables.Put (gSetupVariableGuid, u"Setup", 7, Bytes (148, 1));
  M.RunBoot ({}, [&](Boot &Bt) {
    EXPECT_FALSE (Driver (Bt, seam::ReadBatteryOptionalFlag) ());
    UINT64 Result = 0;
    Driver (Bt, seam::CheckPower) (&Result);
    EXPECT_EQ (Result, 99u);
  });
}

}  // namespace
}  // namespace vk::test
