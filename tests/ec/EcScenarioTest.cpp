// The scenario keys of the EC, the PD controllers and PCI.
#include "support/EcHarness.h"

#include "support/Scenarios.h"

namespace vk::test {
namespace {

// Gives the keys values that can be told apart, then reads them back from the parsed machine.
// Numbers may be plain or hex text, as with port 5 and address "0x42".
TEST (EcScenario, KeysReachTheMachine)
{
  const Scenario S = ParseScenario (WithMachine (nlohmann::json::parse (R"({
    "ec": { "power_flags": 1, "battery_percent": 15, "version_ro": "RO 9", "answer_3e11": "00ff", "busy_ns": 5,
            "faults": [ { "kind": "data_len", "value": 249, "command": "0x3E11", "calls": [2] }, { "kind": "bad_checksum" } ] },
    "pd": [ { "port": 5, "address": "0x42", "mode": 1, "data": "0a0b", "faults": [ { "kind": "short_read", "calls": [1, 3] } ] } ],
    "pcie": { "bridge": true, "secondary_bus": 4, "device": "0x2D5810DE" }
  })")));
  const MachineConfig &M = S.machine;
  EXPECT_EQ (M.ec.powerFlags, 1);
  EXPECT_EQ (M.ec.batteryPercent, 15);
  EXPECT_EQ (M.ec.versionRo, "RO 9");
  // Byte strings are hex text with two digits a byte, so "00ff" becomes 0x00, 0xFF and the leading
  // zero byte is kept.
  EXPECT_EQ (M.ec.answer3E11, (Bytes{ 0x00, 0xFF }));
  EXPECT_EQ (M.ec.busyNs, 5u);
  // Stops the test here if the count is off, since the lines below index into the list.
  ASSERT_EQ (M.ec.faults.size (), 2u);
  EXPECT_EQ (M.ec.faults[0].kind, EcFault::Kind::kDataLen);
  EXPECT_EQ (M.ec.faults[0].value, 249u);
  EXPECT_EQ (M.ec.faults[0].command, std::optional<uint16_t> (0x3E11));
  EXPECT_EQ (M.ec.faults[0].calls, std::vector<uint64_t>{ 2 });
  ASSERT_EQ (M.pds.size (), 1u);
  EXPECT_EQ (M.pds[0].port, 5);
  EXPECT_EQ (M.pds[0].address, 0x42);
  EXPECT_EQ (M.pds[0].registers, (Bytes{ 0x0A, 0x0B }));
  EXPECT_EQ (M.pds[0].faults[0].kind, PdFault::Kind::kShortRead);
  EXPECT_TRUE (M.pcie.bridge);
  EXPECT_EQ (M.pcie.secondaryBus, 4);
  EXPECT_EQ (M.pcie.device, std::optional<uint32_t> (0x2D5810DE));
  // Without the keys: three PD controllers, no bridge.
  EXPECT_EQ (ParseScenario (WithMachine (nlohmann::json::object ())).machine.pds.size (), 3u);
}

TEST (EcScenario, BadFieldsNameTheirPath)
{
  // Each row breaks one rule: an unknown kind, an unknown key, text that is not hex, a missing
  // address, a number where a list belongs, and a number where a boolean belongs. A missing key
  // has no path of its own, so the object that lacks it is named.
  const std::pair<const char *, const char *> Cases[] = {
    { R"({ "ec": { "faults": [ { "kind": "melt" } ] } })", "machine.ec.faults[0].kind" },
    { R"({ "ec": { "colour": 1 } })", "machine.ec.colour" },
    { R"({ "ec": { "answer_3e11": "xyz" } })", "machine.ec.answer_3e11" },
    { R"({ "pd": [ { "port": 1 } ] })", "machine.pd[0]" },
    { R"({ "pd": [ { "port": 1, "address": 2, "faults": [ { "kind": "nak", "calls": 3 } ] } ] })", "machine.pd[0].faults[0].calls" },
    { R"({ "pcie": { "bridge": 1 } })", "machine.pcie.bridge" },
  };
  for (const auto &[Json, Path] : Cases) {
    SCOPED_TRACE (Json);
    const std::string Message = ScenarioRefusal (WithMachine (nlohmann::json::parse (Json)));
    // Finding the text at position 0 makes this a prefix test. The colon ends the path, so a
    // message about "machine.pd[0].address" would not pass for "machine.pd[0]".
    EXPECT_EQ (Message.rfind (std::string (Path) + ":", 0), 0u) << Message;
  }
}

}  // namespace
}  // namespace vk::test
