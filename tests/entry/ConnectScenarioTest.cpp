// The scenario parts of the console connection, TELSI and the lock box.
#include "support/Consoles.h"

#include "scenario/Scenario.h"
#include <VkFlashNames.h>
#include "support/Scenarios.h"

namespace vk::test {
namespace {

TEST (ConnectScenario, BadFieldsNameTheirPath)
{
  // A machine fragment with one bad field, and the path with which the refusal must begin.
  struct Case {
    const char *machine;
    const char *path;
  } Cases[] = {
    { R"J({"consoles": {"devices": [{"path": "PciRoot(0x0)", "protocols": ["gop"]}]}})J", "machine.consoles.devices[0].protocols[0]" },
    { R"J({"consoles": {"variables": {"ConIn": "PciRoot(0x0)"}}})J", "machine.consoles.variables.ConIn" },
    { R"J({"consoles": {"variables": {"ConOut": [""]}}})J", "machine.consoles.variables.ConOut[0]" },
    { R"J({"pci": [{"path": "Pci(0x1,0x0)"}]})J", "machine.pci[0].path" },
    { R"J({"dispatch": {"times": 1}})J", "machine.dispatch.times" },
    { R"J({"telsi": {"param_buffer": "long"}})J", "machine.telsi.param_buffer" },
    { R"J({"lock_box": {"replace": true}})J", "machine.lock_box.replace" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.machine);
    const std::string Message = ScenarioRefusal (WithMachine (nlohmann::json::parse (C.machine)));
    // rfind with position 0 tests for a prefix only, so the wording after the path is free to
    // change.
    EXPECT_EQ (Message.rfind (C.path, 0), 0u) << Message;
  }
}

// The pending update reaches the second checkpoint: the display that does
// not exist leaves "ConOut", and the connection stops before "ErrOut".
TEST (ConnectScenario, PrunesTheMissingDisplay)
{
  // The second display, at Pci(0x1F,0x0), is the missing one. Being last, its failure decides the
  // result of "ConOut", although the first display connects.
  const nlohmann::json Document = nlohmann::json::parse (R"J({
    "machine": {
      "secure_flash_info": { "update_pending": 1 },
      "consoles": { "variables": {
        "ConIn": [ "UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)" ],
        "ConOut": [ "PciRoot(0x0)/Pci(0x1,0x0)/AcpiAdr(0x80010100)", "PciRoot(0x0)/Pci(0x1F,0x0)/AcpiAdr(0x1)" ] } },
      "dispatch": { "count": 1 },
      "telsi": { "param_buffer": "absent" }
    },
    "boots": [ { "steps": [ { "trigger": "update2" } ] } ]
  })J");
  const nlohmann::json Boot = RunScenario (ParseScenario (Document))["boots"][0];
  // The third code, 0x218, is absent because the connection ends after "ConOut".
  EXPECT_EQ (Boot["post_codes"], nlohmann::json::array ({ 0x216, 0x217 }));
  std::string ConOut;
  for (const auto &V : Boot["variables"]) {
    // With "param_buffer" set to "absent", no variable of this name may show up in the report.
    EXPECT_NE (V["name"], vk::names::kTelsiParamBufferUtf8);
    if (V["name"] == "ConOut") {
      ConOut = V["data"];
    }
  }
  // The report gives variable data as hex text, so the expected device path is converted before
  // comparing.
  EXPECT_EQ (ConOut, ToHex (PathValue ({ kGop })));
}

}  // namespace
}  // namespace vk::test
