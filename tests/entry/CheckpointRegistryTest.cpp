// The checkpoint registry of the loaded driver image, driven through its
// library functions with handlers of the test.
#include "support/Harness.h"

extern "C" {
#include <Guid/CheckpointRegistry.h>
}

namespace vk::test {
namespace {

using RegisterFn   = decltype (CheckpointRegisterHandler);
using UnregisterFn = decltype (CheckpointUnregisterHandler);
using GetDataFn    = decltype (CheckpointGetData);
using TriggerFn    = decltype (CheckpointTrigger);

// The one checkpoint these tests register on; RecordLayouts also compares its 16 bytes with the
// copies held in the record and in the header.
constexpr EFI_GUID kPoint = { 0x11111111, 0x2222, 0x3333, { 1, 2, 3, 4, 5, 6, 7, 8 } };

// Functions of the running boot's driver image, found by name in Bind. InBoot makes a new set for
// each boot, so the pointers must not be kept beyond the body it runs.
struct Registry {
  RegisterFn   *reg;
  UnregisterFn *unreg;
  GetDataFn    *getData;
  TriggerFn    *trigger;
};

// Handlers have a fixed signature with no room for a test context, so they reach the library
// through this pointer. It points to a local of InBoot and is null again once the body returns.
Registry *gRegistry = nullptr;
// Names of the handlers in the order they ran. InBoot clears it, and SelfRemoving also uses its
// size to bound recursion.
std::vector<std::string> gCalls;
// Written only by HandlerA and not reset by InBoot, so a test may read it only after HandlerA has
// run.
void *gSeenData = nullptr;

Registry Bind (Boot &Bt)
{
  return { Driver (Bt, seam::CheckpointRegisterHandler), Driver (Bt, seam::CheckpointUnregisterHandler),
           Driver (Bt, seam::CheckpointGetData), Driver (Bt, seam::CheckpointTrigger) };
}

EFI_STATUS EFIAPI HandlerA (EFI_EVENT, VOID *Handle)
{
  gCalls.push_back ("A");
  // Asks under its own handle while the trigger is still running, which is when the registry hands
  // out the caller's data. The last argument may be null.
  gRegistry->getData (Handle, &gSeenData, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandlerB (EFI_EVENT, VOID *)
{
  gCalls.push_back ("B");
  return EFI_SUCCESS;
}

// Unregisters itself, then triggers the same checkpoint again.
EFI_STATUS EFIAPI SelfRemoving (EFI_EVENT, VOID *Handle)
{
  // Logged before the nested trigger, so "self" stands ahead of whatever that trigger runs.
  gCalls.push_back ("self");
  EXPECT_EQ (gRegistry->unreg (Handle), EFI_SUCCESS);
  CHECKPOINT_DATA Inner = { sizeof (Inner), 0 };
  // On the first run the size is 1, so the nested trigger happens. If the removed record were
  // still reachable, the handler would re-enter itself, and the limit of 4 entries would end that
  // recursion and let the test fail normally.
  if (gCalls.size () < 4) {
    gRegistry->trigger (&kPoint, &Inner);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stopper (EFI_EVENT, VOID *Handle)
{
  gCalls.push_back ("stop");
  void *Data = nullptr;
  gRegistry->getData (Handle, &Data, nullptr);
  // Data is the triggering caller's own structure, so the bit set here is what the dispatcher sees
  // next. The OR keeps the other status bits.
  static_cast<CHECKPOINT_DATA *>(Data)->Status |= BIT7;
  return EFI_SUCCESS;
}

class CheckpointRegistryTest : public ::testing::Test {
protected:
  void InBoot (const std::function<void (Boot &, Registry &)> &Body, BootPlan Plan = {})
  {
    gCalls.clear ();
    Machine M{ MachineConfig{} };
    // An ASSERT that fails in Body returns from Body alone, so gRegistry is still reset
    // afterwards.
    M.RunBoot (Plan, [&](Boot &Bt) {
      Registry R = Bind (Bt);
      gRegistry  = &R;
      Body (Bt, R);
      gRegistry = nullptr;
    });
  }
};

TEST_F (CheckpointRegistryTest, HigherPriorityRunsFirstAndDataReachesHandler)
{
  InBoot ([](Boot &, Registry &R) {
    void *H1 = nullptr;
    void *H2 = nullptr;
    // The lower priority is registered first, so the order A, B can come only from the priorities
    // and not from the order of registration.
    ASSERT_EQ (R.reg (&kPoint, HandlerB, 7, &H1), EFI_SUCCESS);
    ASSERT_EQ (R.reg (&kPoint, HandlerA, 8, &H2), EFI_SUCCESS);
    CHECKPOINT_DATA Data = { sizeof (Data), 0 };
    EXPECT_EQ (R.trigger (&kPoint, &Data), EFI_SUCCESS);
    EXPECT_EQ (gCalls, (std::vector<std::string>{ "A", "B" }));
    EXPECT_EQ (gSeenData, &Data);
    // Starts non-null so that the null expected below proves the call wrote it: H1 is a live
    // record, but no trigger is running.
    void *Outside = &Data;
    EXPECT_EQ (R.getData (H1, &Outside, nullptr), EFI_SUCCESS);
    EXPECT_EQ (Outside, nullptr);
  });
}

TEST_F (CheckpointRegistryTest, SelfUnregisterDuringNestedTrigger)
{
  InBoot ([](Boot &, Registry &R) {
    void *H = nullptr;
    void *H2 = nullptr;
    // Priority 8 puts the self-removing handler ahead of B, so its record vanishes while the outer
    // trigger still has B to visit.
    ASSERT_EQ (R.reg (&kPoint, SelfRemoving, 8, &H), EFI_SUCCESS);
    ASSERT_EQ (R.reg (&kPoint, HandlerB, 7, &H2), EFI_SUCCESS);
    CHECKPOINT_DATA Data = { sizeof (Data), 0 };
    EXPECT_EQ (R.trigger (&kPoint, &Data), EFI_SUCCESS);
    // The nested trigger skips the removed record but reaches B; the outer one reaches B too.
    EXPECT_EQ (gCalls, (std::vector<std::string>{ "self", "B", "B" }));
    // Freed when the outermost trigger ended: the handle is no longer a live record.
    gCalls.clear ();
    EXPECT_EQ (R.trigger (&kPoint, &Data), EFI_SUCCESS);
    EXPECT_EQ (gCalls, (std::vector<std::string>{ "B" }));
  });
}

TEST_F (CheckpointRegistryTest, TriggerWithoutHandlersMakesLaterRegistrationsStale)
{
  InBoot ([](Boot &, Registry &R) {
    CHECKPOINT_DATA Data = { sizeof (Data), 0 };
    EXPECT_EQ (R.trigger (&kPoint, &Data), EFI_SUCCESS);
    void *H = nullptr;
    // The status is a warning, not an error: the handler is registered all the same, and the next
    // trigger accounts for the single call counted below.
    EXPECT_EQ (R.reg (&kPoint, HandlerA, 8, &H), EFI_WARN_STALE_DATA);
    EXPECT_EQ (R.trigger (&kPoint, &Data), EFI_SUCCESS);
    EXPECT_EQ (gCalls.size (), 1u);
  });
}

TEST_F (CheckpointRegistryTest, StopBitEndsDispatchAndIsCleared)
{
  InBoot ([](Boot &Bt, Registry &R) {
    void *H = nullptr;
    R.reg (&kPoint, Stopper, 8, &H);
    R.reg (&kPoint, HandlerB, 7, &H);
    // Bit 0x40 is set beforehand to show that only the stop bit is cleared: 0x40 becomes 0xC0 in
    // Stopper and is 0x40 again on return.
    CHECKPOINT_DATA Data = { sizeof (Data), 0x40 };
    EXPECT_EQ (R.trigger (&kPoint, &Data), EFI_SUCCESS);
    EXPECT_EQ (gCalls, (std::vector<std::string>{ "stop" }));
    EXPECT_EQ (Data.Status, 0x40u);
    // H was overwritten by the second registration, so this is HandlerB's record. It is alone in
    // its list, so its forward link is the list head, 24 + 3 * 16 = 72 bytes into the header.
    auto *Record = static_cast<CHECKPOINT_HANDLER *>(H);
    // The header is reachable from the record's list: its count went up all the same.
    auto *Header = reinterpret_cast<CHECKPOINT_HEADER *>(reinterpret_cast<uint8_t *>(Record->Link.ForwardLink) - 24 - 3 * 16);
    EXPECT_EQ (Header->Signature, CHECKPOINT_HEADER_SIGNATURE);
    EXPECT_EQ (Header->TriggerCount, 1u);
    (void)Bt;
  });
}

TEST_F (CheckpointRegistryTest, ArgumentChecks)
{
  InBoot ([](Boot &, Registry &R) {
    void *H = nullptr;
    // 9 and 6 are the neighbours of the accepted priorities 7 and 8.
    for (UINT32 Priority : { 16u, 9u, 6u, 0u }) {
      EXPECT_EQ (R.reg (&kPoint, HandlerA, Priority, &H), EFI_INVALID_PARAMETER) << Priority;
    }
    EXPECT_EQ (R.reg (nullptr, HandlerA, 8, &H), EFI_INVALID_PARAMETER);
    EXPECT_EQ (R.reg (&kPoint, nullptr, 8, &H), EFI_INVALID_PARAMETER);
    EXPECT_EQ (R.reg (&kPoint, HandlerA, 8, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ (R.trigger (&kPoint, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ (R.unreg (nullptr), EFI_INVALID_PARAMETER);
    // Long enough to cover the offsets RecordLayouts reads, so a signature check stays inside the
    // buffer and fails on the zeros.
    uint8_t NotARecord[104] = {};
    EXPECT_EQ (R.unreg (NotARecord), EFI_INVALID_PARAMETER);
    void *Data = nullptr;
    EXPECT_EQ (R.getData (NotARecord, &Data, nullptr), EFI_INVALID_PARAMETER);
    // A live handle, so the refusal that follows can come only from the null data pointer.
    ASSERT_EQ (R.reg (&kPoint, HandlerA, 8, &H), EFI_SUCCESS);
    EXPECT_EQ (R.getData (H, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ (R.unreg (H), EFI_SUCCESS);
  });
}

// The records as other modules see them, byte for byte.
TEST_F (CheckpointRegistryTest, RecordLayouts)
{
  InBoot ([](Boot &, Registry &R) {
    void *H = nullptr;
    ASSERT_EQ (R.reg (&kPoint, HandlerA, 7, &H), EFI_SUCCESS);
    const auto *Raw = static_cast<const uint8_t *>(H);
    EXPECT_EQ (std::memcmp (Raw, "CKRE", 4), 0);
    EXPECT_EQ (std::memcmp (Raw + 40, &kPoint, 16), 0);
    UINT32 Priority;
    std::memcpy (&Priority, Raw + 56, 4);
    EXPECT_EQ (Priority, 7u);
    void *Fn;
    std::memcpy (&Fn, Raw + 64, 8);
    EXPECT_EQ (Fn, reinterpret_cast<void *>(HandlerA));
    EXPECT_EQ (Raw[96], 0);
    // The record's link sits in list 3 (priority 7) of the header: 24 + 3 * 16 bytes in.
    LIST_ENTRY *ListHead;
    // Offset 8 holds the forward link, which leads straight to the list head because this is the
    // only record.
    std::memcpy (&ListHead, Raw + 8, 8);
    const auto *Header = reinterpret_cast<const uint8_t *>(ListHead) - 24 - 3 * 16;
    EXPECT_EQ (std::memcmp (Header, "CKRH", 4), 0);
    EXPECT_EQ (std::memcmp (Header + 196, &kPoint, 16), 0);
  });
}

// No memory for the shared head: every later call fails instead of crashing.
TEST (CheckpointRegistry, MissingHeadFailsCleanly)
{
  Machine M{ MachineConfig{} };
  SetInfo (M, InfoBytes (0, 0, 1, 0));
  BootPlan Plan;
  Plan.faults.Add (Fault ("AllocatePool", { 1 }, sizeof (LIST_ENTRY)));
  BootResult R = M.RunBoot (Plan, [](Boot &Bt) {
    void *H = nullptr;
    CHECKPOINT_DATA Data = { sizeof (Data), 0 };
    EXPECT_EQ (Driver (Bt, seam::CheckpointRegisterHandler) (&kPoint, HandlerA, 8, &H), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ (Driver (Bt, seam::CheckpointTrigger) (&kPoint, &Data), EFI_OUT_OF_RESOURCES);
  });
  EXPECT_EQ (R.report["entry_status"], "EFI_OUT_OF_RESOURCES");
}

// The driver registers, the platform's trigger module triggers: one registry.
TEST (CheckpointRegistry, SharedBetweenModules)
{
  Machine M{ MachineConfig{} };
  BootPlan Plan;
  Plan.steps = { Trigger (gUpdateCheckpoint3Guid) };
  BootResult R = M.RunBoot (Plan);
  // One handler is registered during the boot, and none is left when it ends.
  EXPECT_EQ (R.report["checkpoints"]["registered"].size (), 1u);
  EXPECT_EQ (R.report["checkpoints"]["registered_at_end"].size (), 0u);
}

}  // namespace
}  // namespace vk::test
