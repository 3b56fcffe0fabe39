// The flash part, its map and the flash tool as a scenario describes them.
#include "support/Flash.h"

#include "support/Scenarios.h"

namespace vk::test {
namespace {

TEST (FlashScenario, MapPartsAndToolFromJson)
{
  const auto Doc = nlohmann::json::parse (R"({
    "machine": {
      "flash": {
        "bios_version": "VK.02.00.0007",
        "map": { "entries": [
          { "type": "record_area", "offset": "0x1F00000", "size": "0x10000" },
          { "type": "autopad", "offset": "0x1F80000", "size": "0x20000" },
          { "type": "bvdt", "offset": "0x1FE0000", "size": "0x10000" } ] },
        "contents": [ { "offset": "0x1EE0000", "data": "5356" } ],
        "parts": [ { "token": "0x300", "device_id": "0x00C22019" }, { "token": "0x301" } ],
        "last_chosen_token": "0x300",
        "psp_switch": 2
      },
      "flash_tool": { "progress": [ 0, 100 ], "power_cut_after": 1, "status": "EFI_ABORTED" }
    },
    "boots": [ {} ]
  })");
  Scenario S = ParseScenario (Doc);
  EXPECT_EQ (S.machine.flash.parts.size (), 2u);
  EXPECT_EQ (S.machine.flash.lastChosen, 0x300u);
  EXPECT_EQ (S.machine.flashTool.powerCutAfter, 1u);
  EXPECT_EQ (S.machine.flashTool.status, EFI_ABORTED);
  Machine M{ S.machine };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    // The record area lies below the AUTOPAD entry: its address loses the pad.
    EXPECT_EQ (Driver (Bt, seam::mCapsuleRecordArea), kFlashWindowBase + 0x1F00000 - 0x20000);
    EXPECT_EQ (SelectedDevice (Bt)->DeviceId, kStandardDeviceId);
  });
  EXPECT_EQ (StoredChoice (R.report), 0x301u);
  // The pad moves the record area onto the bytes the scenario put there.
  EXPECT_EQ (R.report["record_area"].get<std::string> ().substr (0, 4), "5356");
  EXPECT_TRUE (R.report["flash_ops"].empty ());
  // Switch 2: the handshake is skipped, only the SMI control register moves.
  EXPECT_EQ (CountWhere (R.report, "arbitration_writes", "register", "cpu_flag"), 0u);
  EXPECT_EQ (CountWhere (R.report, "arbitration_writes", "register", "smi_control"), 6u);   // three tries, three brackets
}

TEST (FlashScenario, BadFieldsNameTheirPath)
{
  struct Case {
    const char *json;
    const char *path;
  } Cases[] = {
    { R"({ "machine": { "flash": { "map_via": "rom" } }, "boots": [ {} ] })", "machine.flash.map_via" },
    { R"({ "machine": { "flash": { "parts": [ { "colour": 1 } ] } }, "boots": [ {} ] })", "machine.flash.parts[0].colour" },
    { R"({ "machine": { "flash": { "contents": [ { "offset": "0x2000000", "data": "00" } ] } }, "boots": [ {} ] })", "machine.flash.contents[0]" },
    { R"({ "machine": { "flash_tool": { "status": "EFI_NOPE" } }, "boots": [ {} ] })", "machine.flash_tool.status" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.json);
    const std::string Message = ScenarioRefusal (nlohmann::json::parse (C.json));
    EXPECT_EQ (Message.rfind (C.path, 0), 0u) << Message;
  }
}

}  // namespace
}  // namespace vk::test
