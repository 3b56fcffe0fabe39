// The driver entry on a simulated machine: pending-update detection, the
// capsule region, the record written back and the failure rows.
#include "support/Harness.h"
#include <VkFlashNames.h>

namespace vk::test {
namespace {

constexpr uint64_t kCapsule = 0x30000000;

MachineConfig WithCapsule (Bytes Data, std::optional<uint64_t> Length = std::nullopt, uint64_t RegionPages = 0x2200)
{
  MachineConfig Config;
  CapsuleSpec C;
  C.address     = kCapsule;
  C.data        = std::move (Data);
  C.length      = Length;
  C.regionPages = RegionPages;
  Config.capsules.push_back (C);
  return Config;
}

Bytes Pattern (size_t Size)
{
  Bytes Data (Size);
  for (size_t I = 0; I < Size; I++) {
    Data[I] = static_cast<uint8_t>(I * 7 + 3);
  }
  return Data;
}

size_t AnyPagesAllocations (const nlohmann::json &Report)
{
  size_t Count = 0;
  for (const auto &Call : Report.value ("page_calls", nlohmann::json::array ())) {
    Count += Call["call"] == "AllocatePages" && Call["type"] == "EfiBootServicesData";
  }
  return Count;
}

TEST (DriverEntry, NothingPendingWritesZeroRecordAndArmsTelsi)
{
  Machine M{ MachineConfig{} };
  BootResult R = M.RunBoot ({});
  EXPECT_EQ (R.report["entry_status"], "EFI_SUCCESS");
  EXPECT_EQ (InfoOf (M), Bytes (14, 0));
  EXPECT_EQ (M.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo)->attributes, 7u);
  const auto &Registered = R.report["checkpoints"]["registered"];
  ASSERT_EQ (Registered.size (), 1u);
  EXPECT_EQ (Registered[0]["guid"], GuidToString (gUpdateCheckpoint3Guid));
  EXPECT_EQ (Registered[0]["priority"], 7);
}

// Outcomes of reading "SecureFlashInfo" that all mean: nothing is pending.
TEST (DriverEntry, UnusableRecordsMeanNotPending)
{
  struct Case {
    const char *name;
    Bytes       data;
  } Cases[] = {
    { "longer than 14 bytes", Bytes (20, 1) },
    { "flag zero", InfoBytes (5, 6, 0, 1) },
    { "short record", Bytes (10, 1) },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ MachineConfig{} };
    SetInfo (M, C.data);
    BootResult R = M.RunBoot ({});
    EXPECT_EQ (R.report["checkpoints"]["registered"].size (), 1u);
    const Bytes Info = InfoOf (M);
    ASSERT_EQ (Info.size (), 14u);
    EXPECT_EQ (Info[12], 0);
  }
}

// A read of the record that fails with an error says nothing about the
// request: the entry arms no update but leaves the record as the requester
// wrote it, so the next boot carries the update out.
TEST (DriverEntry, FailedReadKeepsThePendingRequest)
{
  for (EFI_STATUS Error : { EFI_DEVICE_ERROR, EFI_UNSUPPORTED }) {
    SCOPED_TRACE (StatusName (Error));
    const Bytes Data = Pattern (8192);
    Machine M{ WithCapsule (Data) };
    const Bytes Request = InfoBytes (0x1234, 0x40000000, 1, 0);
    SetInfo (M, Request);
    FaultRule Failed = Fault ("GetVariable", { 1 }, std::nullopt, Error);
    Failed.guid      = gSecureFlashInfoGuid;
    BootPlan Plan;
    Plan.faults.Add (Failed);
    BootResult R = M.RunBoot (Plan, [&](Boot &) {
      // The capsule the record may describe keeps its contents.
      EXPECT_EQ (std::memcmp (reinterpret_cast<void *>(kCapsule), Data.data (), Data.size ()), 0);
    });
    EXPECT_EQ (R.report["entry_status"], "EFI_SUCCESS");
    EXPECT_EQ (InfoOf (M), Request);
    // Nothing pending was seen: the TELSI calls are armed as on any such boot.
    ASSERT_EQ (R.report["checkpoints"]["registered"].size (), 1u);
    EXPECT_EQ (R.report["checkpoints"]["registered"][0]["guid"], GuidToString (gUpdateCheckpoint3Guid));
    EXPECT_EQ (AnyPagesAllocations (R.report), 1u);
    // The next boot reads it and arms the update.
    BootResult Next = M.RunBoot ({});
    EXPECT_EQ (Next.report["checkpoints"]["registered"].size (), 3u);
  }
}

// The DXE dispatcher reaches the driver before the variable driver has run:
// the driver's [Depex] holds it back until both variable architectural
// protocols are there, so the pending update is seen and armed.
TEST (DriverEntry, DispatchedOnlyOnceVariablesWork)
{
  const std::vector<std::vector<std::string>> Orders = {
    { "driver", "variable", "variable_write" },
    { "variable", "driver", "runtime", "variable_write" },
    { "variable_write", "driver", "variable" },
  };
  for (const auto &Order : Orders) {
    SCOPED_TRACE (Order.front () + " first");
    MachineConfig Config;
    Config.archProtocolOrder = Order;
    Machine M{ Config };
    const Bytes Request = InfoBytes (0x1234, 0x40000000, 1, 0);
    SetInfo (M, Request);
    BootResult R = M.RunBoot ({});
    EXPECT_EQ (R.report["entry_status"], "EFI_SUCCESS");
    EXPECT_EQ (R.report["checkpoints"]["registered"].size (), 3u);
    EXPECT_EQ (InfoOf (M), Request);
  }
}

TEST (DriverEntry, PendingUpdateKeepsCapsuleAndRecordsIt)
{
  const Bytes Data = Pattern (100000);
  Machine M{ WithCapsule (Data) };
  SetInfo (M, InfoBytes (0, 0, 1, 1));
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    EXPECT_EQ (std::memcmp (reinterpret_cast<void *>(kCapsule), Data.data (), Data.size ()), 0);
    EFI_MEMORY_TYPE Type;
    ASSERT_TRUE (Bt.memory.TypeAt (kCapsule + 0x2200 * 4096 - 1, Type));
    EXPECT_EQ (Type, EfiReservedMemoryType);
  });
  EXPECT_EQ (InfoOf (M), InfoBytes (100000, kCapsule, 1, 1));
  EXPECT_EQ (AnyPagesAllocations (R.report), 1u);
  ASSERT_EQ (R.report["memory_changes"].size (), 1u);
  EXPECT_EQ (R.report["memory_changes"][0]["pages"], 0x2200);
  EXPECT_EQ (R.report["memory_changes"][0]["to"], "EfiReservedMemoryType");
  const auto &Registered = R.report["checkpoints"]["registered"];
  ASSERT_EQ (Registered.size (), 3u);
}

TEST (DriverEntry, NotPendingRetypesWithoutCopy)
{
  Machine M{ WithCapsule (Pattern (4096)) };
  BootResult R = M.RunBoot ({});
  EXPECT_EQ (AnyPagesAllocations (R.report), 0u);
  EXPECT_EQ (R.report["memory_changes"].size (), 1u);
  EXPECT_EQ (InfoOf (M), InfoBytes (4096, kCapsule, 0, 0));
}

TEST (DriverEntry, ZeroLengthCapsuleIsStillRetyped)
{
  Machine M{ WithCapsule ({}, 0) };
  SetInfo (M, InfoBytes (7, 7, 1, 0));
  BootResult R = M.RunBoot ({});
  EXPECT_EQ (R.report["memory_changes"].size (), 1u);
  EXPECT_EQ (InfoOf (M), InfoBytes (0, kCapsule, 1, 0));
}

TEST (DriverEntry, OnlyTheFirstCapsuleCounts)
{
  MachineConfig Config = WithCapsule (Pattern (64));
  CapsuleSpec Second;
  Second.address     = 0x38000000;
  Second.data        = Pattern (128);
  Config.capsules.push_back (Second);
  Machine M{ Config };
  M.RunBoot ({});
  EXPECT_EQ (InfoOf (M), InfoBytes (64, kCapsule, 0, 0));
}

// The 34 MiB at the capsule are not one allocation: no re-typing, but the
// contents and the record are kept.
TEST (DriverEntry, FreePagesFailureLeavesRegionButKeepsContents)
{
  const Bytes Data = Pattern (8192);
  Machine M{ WithCapsule (Data, std::nullopt, 0) };
  SetInfo (M, InfoBytes (0, 0, 1, 0));
  BootResult R = M.RunBoot ({}, [&](Boot &) {
    EXPECT_EQ (std::memcmp (reinterpret_cast<void *>(kCapsule), Data.data (), Data.size ()), 0);
  });
  EXPECT_EQ (R.report["memory_changes"].size (), 0u);
  EXPECT_EQ (InfoOf (M), InfoBytes (8192, kCapsule, 1, 0));
}

TEST (DriverEntry, CopyAllocationFailureStillRetypes)
{
  Machine M{ WithCapsule (Pattern (4096)) };
  SetInfo (M, InfoBytes (0, 0, 1, 0));
  BootPlan Plan;
  Plan.faults.Add (Fault ("AllocatePages", { 1 }));
  BootResult R = M.RunBoot (Plan);
  EXPECT_EQ (R.report["memory_changes"].size (), 1u);
  EXPECT_EQ (InfoOf (M), InfoBytes (4096, kCapsule, 1, 0));
}

// A registration that fails after others succeeded: the entry fails with its
// status, skips the capsule and the record, and leaves no registration behind.
TEST (DriverEntry, FailedRegistrationWithdrawsEarlierOnes)
{
  Machine M{ WithCapsule (Pattern (4096)) };
  SetInfo (M, InfoBytes (1, 2, 1, 0));
  BootPlan Plan;
  Plan.faults.Add (Fault ("AllocatePool", { 3 }, 104));  // the third handler record
  BootResult R = M.RunBoot (Plan);
  EXPECT_EQ (R.report["entry_status"], "EFI_OUT_OF_RESOURCES");
  EXPECT_EQ (R.report["checkpoints"]["registered"].size (), 0u);
  EXPECT_EQ (R.report["memory_changes"].size (), 0u);
  EXPECT_EQ (InfoOf (M), InfoBytes (1, 2, 1, 0));
}

// The firmware unloads the image after the failed entry; the rest of the boot
// (the checkpoints triggered, the lock, ExitBootServices) must find nothing
// of it left behind: no event, no registration, no interface.
TEST (DriverEntry, FailedEntryLeavesNothingIntoTheUnloadedImage)
{
  Machine M{ WithCapsule (Pattern (4096)) };
  SetInfo (M, InfoBytes (1, 2, 1, 0));
  BootPlan Plan;
  Plan.faults.Add (Fault ("AllocatePool", { 3 }, 104));  // the third handler record
  BootStep Lock, Exit;
  Lock.kind  = BootStep::Kind::kReadyToLock;
  Exit.kind  = BootStep::Kind::kExitBootServices;
  Plan.steps = { Trigger (gUpdateCheckpoint1Guid), Trigger (gUpdateCheckpoint2Guid), Lock, Exit };
  BootResult R = M.RunBoot (Plan);
  EXPECT_EQ (R.report["entry_status"], "EFI_OUT_OF_RESOURCES");
  ASSERT_EQ (R.report["modules_unloaded"].size (), 1u);
  EXPECT_EQ (R.report["modules_unloaded"][0]["name"], "SecureFlashDxe");
  EXPECT_EQ (R.report["ended_by"], "returned");
}

TEST (DriverEntry, StaleCheckpointIsNotAnError)
{
  Machine M{ MachineConfig{} };
  SetInfo (M, InfoBytes (0, 0, 1, 0));
  BootPlan Plan;
  Plan.early.push_back (Trigger (gUpdateCheckpoint1Guid));
  BootResult R = M.RunBoot (Plan);
  EXPECT_EQ (R.report["entry_status"], "EFI_SUCCESS");
  EXPECT_EQ (R.report["checkpoints"]["registered"].size (), 3u);
}

// A trigger of the second checkpoint runs both handlers once; later triggers
// reach nobody.
TEST (DriverEntry, SecondCheckpointHandlersRunOnce)
{
  Machine M{ MachineConfig{} };
  SetInfo (M, InfoBytes (0, 0, 1, 0));
  BootPlan Plan;
  Plan.steps = { Trigger (gUpdateCheckpoint2Guid), Trigger (gUpdateCheckpoint2Guid) };
  BootResult R = M.RunBoot (Plan);
  // Only the first checkpoint's registration is left.
  ASSERT_EQ (R.report["checkpoints"]["registered_at_end"].size (), 1u);
  EXPECT_EQ (R.report["checkpoints"]["registered_at_end"][0]["guid"], GuidToString (gUpdateCheckpoint1Guid));
  const auto &Headers = R.report["checkpoints"]["headers"];
  bool Seen = false;
  for (const auto &H : Headers) {
    if (H["guid"] == GuidToString (gUpdateCheckpoint2Guid)) {
      EXPECT_EQ (H["trigger_count"], 2);
      Seen = true;
    }
  }
  EXPECT_TRUE (Seen);
}

TEST (DriverEntry, FreshGlobalsEveryBoot)
{
  Machine M{ MachineConfig{} };
  for (int Boot = 0; Boot < 3; Boot++) {
    BootResult R = M.RunBoot ({}, [&](vk::platform::Boot &Bt) {
      EXPECT_EQ (Driver (Bt, seam::mDriverImageHandle), Bt.FindModule ("SecureFlashDxe")->imageHandle);
    });
    EXPECT_EQ (R.report["checkpoints"]["registered"].size (), 1u);
  }
}

}  // namespace
}  // namespace vk::test
