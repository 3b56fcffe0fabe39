// TELSI software-SMI calls against the platform's SMM side behind port 0xB0.
#include "support/Harness.h"

#include "devices/Telsi.h"
#include "scenario/Scenario.h"
#include <VkFlashNames.h>

extern "C" {
#include <Guid/TelsiParamBuffer.h>
}

namespace vk::test {
namespace {

constexpr uint32_t kSec = 0x43455324;

BootStep ReadyToLock ()
{
  BootStep Step;
  Step.kind = BootStep::Kind::kReadyToLock;
  return Step;
}

std::vector<std::string> Functions (const nlohmann::json &Report)
{
  std::vector<std::string> Result;
  for (const auto &Call : Report.value ("telsi_calls", nlohmann::json::array ())) {
    Result.push_back (Call["function"]);
    EXPECT_TRUE (Call["signature_ok"].get<bool> ());
  }
  return Result;
}

void PutParamBuffer (Boot &Bt, uint64_t Address, size_t Size)
{
  const auto *Raw = reinterpret_cast<const uint8_t *>(&Address);
  Bt.variables.Put (gTelsiParamBufferGuid, vk::names::kTelsiParamBuffer, 6, Bytes (Raw, Raw + Size));
}

// A 4-byte variable finds no block and raises no SMI; the address is not
// cached, so a later call reads the variable again.
TEST (Telsi, ShortVariableIsNotFoundAndReadAgain)
{
  MachineConfig Config;
  Config.telsi.variable = TelsiSpec::Variable::kShort;
  Machine M{ Config };
  nlohmann::json Report = M.RunBoot ({}, [](Boot &Bt) {
    UINT64 Address = 1;
    UINTN  Size    = 1;
    EXPECT_EQ (Driver (Bt, seam::GetTelsiParamBuffer) (&Address, &Size), EFI_NOT_FOUND);
    EXPECT_EQ (Driver (Bt, seam::TelsiSmiCall) (kSec), 0xEF);
    EXPECT_FALSE (Bt.record.extra.contains ("telsi_calls"));
    PutParamBuffer (Bt, TelsiBlockAddress (), 8);
    EXPECT_EQ (Driver (Bt, seam::GetTelsiParamBuffer) (&Address, &Size), EFI_SUCCESS);
    EXPECT_EQ (Address, TelsiBlockAddress ());
    EXPECT_EQ (Size, 72u);
  }).report;
  EXPECT_FALSE (Report.contains ("telsi_calls"));
}

// Variables that name no block: no SMI, 0xEF.
TEST (Telsi, UnusableVariables)
{
  struct Case {
    const char *name;
    uint64_t    address;
    size_t      size;
  } Cases[] = { { "address 0", 0, 8 }, { "too long", 0x1000, 8 + 1 } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.telsi.variable = TelsiSpec::Variable::kAbsent;
    Machine M{ Config };
    nlohmann::json Report = M.RunBoot ({}, [&](Boot &Bt) {
      PutParamBuffer (Bt, C.address, 8);
      if (C.size > 8) {
        Bytes Long (C.size, 0x10);
        Bt.variables.Put (gTelsiParamBufferGuid, vk::names::kTelsiParamBuffer, 6, Long);
      }
      EXPECT_EQ (Driver (Bt, seam::TelsiSmiCall) (kSec), 0xEF);
    }).report;
    EXPECT_FALSE (Report.contains ("telsi_calls"));
  }
}

// The driver writes slots 1 to 6 only; the SMM side's status comes back.
TEST (Telsi, CallFillsItsSlotsAndReturnsTheStatus)
{
  MachineConfig Config;
  Config.telsi.status = 0x5A;
  Machine M{ Config };
  nlohmann::json Report = M.RunBoot ({}, [](Boot &Bt) {
    auto *Block = reinterpret_cast<uint64_t *>(TelsiBlockAddress ());
    for (unsigned I = 0; I < 9; I++) {
      Block[I] = 0xA5A5A5A5A5A5A5A5ull + I;
    }
    EXPECT_EQ (Driver (Bt, seam::TelsiSmiCall) (kSec), 0x5A);
    EXPECT_EQ (Block[0], 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ (Block[7], 0xA5A5A5A5A5A5A5A5ull + 7);
    EXPECT_EQ (Block[8], 0xA5A5A5A5A5A5A5A5ull + 8);
    EXPECT_EQ (Block[1], 0x485Au);
  }).report;
  ASSERT_EQ (Report["telsi_calls"].size (), 1u);
  const auto &Call = Report["telsi_calls"][0];
  EXPECT_EQ (Call["function"], "$SEC");
  EXPECT_EQ (Call["signature_ok"], true);
  const std::vector<uint64_t> Slots = Call["slots"];
  EXPECT_EQ (std::vector<uint64_t> (Slots.begin () + 1, Slots.begin () + 7),
             (std::vector<uint64_t>{ 0x48EF, 0x24515658, kSec, 0xB0, 0, 0 }));
}

// A boot without a pending update: $SEC once when SMM is locked, even when
// the protocol shows up twice, and $SFL once at the third checkpoint.
TEST (Telsi, EachFunctionOncePerBoot)
{
  Machine  M{ MachineConfig{} };
  BootPlan Plan;
  Plan.steps = { ReadyToLock (), ReadyToLock (), Trigger (gUpdateCheckpoint3Guid), Trigger (gUpdateCheckpoint3Guid) };
  nlohmann::json Report = M.RunBoot (Plan).report;
  EXPECT_EQ (Functions (Report), (std::vector<std::string>{ "$SEC", "$SFL" }));
}

// Locked before the driver loads: the immediate signal finds the protocol.
TEST (Telsi, ReadyToLockBeforeLoad)
{
  Machine  M{ MachineConfig{} };
  BootPlan Plan;
  Plan.early = { ReadyToLock () };
  EXPECT_EQ (Functions (M.RunBoot (Plan).report), (std::vector<std::string>{ "$SEC" }));
}

TEST (Telsi, NoCallsWhenAnUpdateIsPending)
{
  Machine M{ MachineConfig{} };
  SetInfo (M, InfoBytes (0, 0, 1, 0));
  BootPlan Plan;
  Plan.steps = { ReadyToLock (), Trigger (gUpdateCheckpoint3Guid) };
  EXPECT_FALSE (M.RunBoot (Plan).report.contains ("telsi_calls"));
}

// The built-in scenario: the update boot makes no TELSI call, the next boot
// makes both.
TEST (Telsi, DefaultScenarioSecondBoot)
{
  const nlohmann::json Report = RunScenario (ParseScenario (DefaultScenario ()));
  ASSERT_EQ (Report["boots"].size (), 2u);
  EXPECT_FALSE (Report["boots"][0].contains ("telsi_calls"));
  const auto &Second = Report["boots"][1];
  // The update boot took the request over, so only the TELSI call is registered.
  ASSERT_EQ (Second["checkpoints"]["registered"].size (), 1u);
  EXPECT_EQ (Functions (Second), (std::vector<std::string>{ "$SEC", "$SFL" }));
}

}  // namespace
}  // namespace vk::test
