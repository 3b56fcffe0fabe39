// The post-update action byte's store: EDK II's SmmLockBoxDxeLib in the
// driver image against the platform's SMM lock box.
#include "support/Harness.h"

#include "devices/LockBox.h"

extern "C" {
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Guid/SmmLockBox.h>
#include <Library/LockBoxLib.h>
#include <Protocol/DxeSmmReadyToLock.h>
#include <Protocol/SmmCommunication.h>
}

namespace vk::test {
namespace {

using SaveFn    = decltype (SaveLockBox);
using RestoreFn = decltype (RestoreLockBox);

struct LockBoxCase {
  const char *name;
  bool        regionTable;
};

// With the communication region the library builds its message there,
// without it on its own stack; the service answers both alike.
class LockBox : public ::testing::TestWithParam<LockBoxCase> {
protected:
  void Run (const std::function<void (Boot &, SaveFn *, RestoreFn *)> &Body, LockBoxSpec Desc = {})
  {
    MachineConfig Config;
    Config.lockBox             = Desc;
    Config.lockBox.regionTable = GetParam ().regionTable;
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) { Body (Bt, Driver (Bt, seam::SaveLockBox), Driver (Bt, seam::RestoreLockBox)); });
  }
};

TEST_P (LockBox, SaveAndRestoreOneByte)
{
  Run ([](Boot &Bt, SaveFn *Save, RestoreFn *Restore) {
    UINT8 Action = 1;
    EXPECT_EQ (Save (&gSecureFlashInfoGuid, &Action, 1), RETURN_SUCCESS);
    // With a region the message was built there.
    auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Bt.ConfigurationTable (gEdkiiPiSmmCommunicationRegionTableGuid));
    EXPECT_EQ (Table != nullptr, GetParam ().regionTable);
    if (Table != nullptr) {
      const auto *Entry = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(Table + 1);
      EXPECT_TRUE (SameGuid (*reinterpret_cast<const EFI_GUID *>(Entry->PhysicalStart), gEfiSmmLockBoxCommunicationGuid));
    }
    EXPECT_EQ (LockBoxContents (gSecureFlashInfoGuid), Bytes{ 1 });
    UINT8 Read   = 0;
    UINTN Length = 1;
    EXPECT_EQ (Restore (&gSecureFlashInfoGuid, &Read, &Length), RETURN_SUCCESS);
    EXPECT_EQ (Read, 1);
    EXPECT_EQ (Length, 1u);
  });
}

TEST_P (LockBox, RestoreFailures)
{
  Run ([](Boot &, SaveFn *Save, RestoreFn *Restore) {
    UINT8 Box[2] = { 7, 8 };
    ASSERT_EQ (Save (&gSecureFlashInfoGuid, Box, sizeof (Box)), RETURN_SUCCESS);
    UINT8 Read   = 0;
    UINTN Length = 1;
    EXPECT_EQ (Restore (&gSecureFlashInfoGuid, &Read, &Length), RETURN_BUFFER_TOO_SMALL);
    EXPECT_EQ (Length, 2u);
    EXPECT_EQ (Read, 0);
    EFI_GUID Unknown = gSecureFlashInfoGuid;
    Unknown.Data1 ^= 1;
    Length = 1;
    EXPECT_EQ (Restore (&Unknown, &Read, &Length), RETURN_NOT_FOUND);
    EXPECT_EQ (Read, 0);
  });
}

// A second save under one GUID: refused and the box kept, unless the machine
// replaces boxes.
TEST_P (LockBox, SecondSave)
{
  for (bool Replace : { false, true }) {
    SCOPED_TRACE (Replace);
    LockBoxSpec Desc;
    Desc.replaceOnSave = Replace;
    Run ([&](Boot &, SaveFn *Save, RestoreFn *) {
      UINT8 One = 1, Zero = 0;
      ASSERT_EQ (Save (&gSecureFlashInfoGuid, &One, 1), RETURN_SUCCESS);
      EXPECT_EQ (Save (&gSecureFlashInfoGuid, &Zero, 1), Replace ? RETURN_SUCCESS : RETURN_ALREADY_STARTED);
      EXPECT_EQ (LockBoxContents (gSecureFlashInfoGuid), Bytes{ static_cast<uint8_t>(Replace ? 0 : 1) });
    }, Desc);
  }
}

// Once SMM is locked, no box can be saved, and SMM reads and writes only
// memory it may still reach: a restore into reserved memory works, one into
// the caller's stack is refused. Without a communication region the library's
// message lies on its own stack, the SMM core refuses it, and the library's
// ASSERT ends the run, as it would stop a DEBUG image.
TEST_P (LockBox, SavesRefusedAfterReadyToLock)
{
  Run ([](Boot &Bt, SaveFn *Save, RestoreFn *Restore) {
    UINT8 One = 1;
    ASSERT_EQ (Save (&gSecureFlashInfoGuid, &One, 1), RETURN_SUCCESS);
    EFI_HANDLE Handle = nullptr;
    Bt.protocols.Install (&Handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
    EFI_GUID Other = gSecureFlashInfoGuid;
    Other.Data1 ^= 1;
    uint64_t Reserved = 0;
    ASSERT_EQ (Bt.memory.Allocate (AllocateAnyPages, EfiRuntimeServicesData, 1, Reserved), EFI_SUCCESS);
    auto *Kept = reinterpret_cast<UINT8 *>(Reserved);
    *Kept      = 1;
    UINTN Length = 1;
    if (!GetParam ().regionTable) {
      EXPECT_THROW ((void)Save (&Other, Kept, 1), PlatformError);
      EXPECT_THROW ((void)Restore (&gSecureFlashInfoGuid, Kept, &Length), PlatformError);
      EXPECT_EQ (Bt.record.extra["smm_messages"].back ()["status"], "EFI_ACCESS_DENIED");
      return;
    }
    EXPECT_EQ (Save (&Other, Kept, 1), RETURN_ACCESS_DENIED);
    EXPECT_FALSE (LockBoxContents (Other).has_value ());
    UINT8 Read = 0;
    EXPECT_EQ (Restore (&gSecureFlashInfoGuid, &Read, &Length), RETURN_ACCESS_DENIED);
    EXPECT_EQ (Read, 0);
    *Kept = 0;
    EXPECT_EQ (Restore (&gSecureFlashInfoGuid, Kept, &Length), RETURN_SUCCESS);
    EXPECT_EQ (*Kept, 1);
  });
}

INSTANTIATE_TEST_SUITE_P (Buffers, LockBox, ::testing::Values (LockBoxCase{ "region", true }, LockBoxCase{ "stack", false }),
                          [](const auto &Info) { return std::string (Info.param.name); });

// SMRAM does not survive the power cut between boots.
TEST (LockBoxLifetime, BoxesDoNotOutliveTheBoot)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [](Boot &Bt) {
    UINT8 One = 1;
    ASSERT_EQ (Driver (Bt, seam::SaveLockBox) (&gSecureFlashInfoGuid, &One, 1), RETURN_SUCCESS);
  });
  M.RunBoot ({}, [](Boot &Bt) {
    UINT8 Read   = 0;
    UINTN Length = 1;
    EXPECT_EQ (Driver (Bt, seam::RestoreLockBox) (&gSecureFlashInfoGuid, &Read, &Length), RETURN_NOT_FOUND);
  });
}

// Messages the library never sends: too short for their record, or an
// unknown command. Nothing past the message is read and nothing is stored.
TEST (LockBoxLifetime, MalformedMessages)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [](Boot &Bt) {
    EFI_SMM_COMMUNICATION_PROTOCOL *Comm = nullptr;
    ASSERT_EQ (Bt.BootServices ()->LocateProtocol (&gEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Comm)),
               EFI_SUCCESS);
    constexpr size_t kHeader = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data);
    struct Case {
      const char *name;
      UINT32      command;
      size_t      length;   // of the record after the header
    } Cases[] = {
      { "header only", EFI_SMM_LOCK_BOX_COMMAND_SAVE, sizeof (EFI_SMM_LOCK_BOX_PARAMETER_HEADER) },
      { "save cut short", EFI_SMM_LOCK_BOX_COMMAND_SAVE, sizeof (EFI_SMM_LOCK_BOX_PARAMETER_SAVE) - 1 },
      { "unknown command", 0x77, sizeof (EFI_SMM_LOCK_BOX_PARAMETER_SAVE) },
    };
    for (const Case &C : Cases) {
      SCOPED_TRACE (C.name);
      auto Message = std::make_unique<uint8_t[]> (kHeader + C.length);
      std::memset (Message.get (), 0, kHeader + C.length);
      std::memcpy (Message.get (), &gEfiSmmLockBoxCommunicationGuid, sizeof (EFI_GUID));
      const UINT64 Length = sizeof (EFI_SMM_LOCK_BOX_PARAMETER_SAVE);  // claims more than is there
      std::memcpy (Message.get () + OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, MessageLength), &Length, sizeof (Length));
      std::memcpy (Message.get () + kHeader, &C.command, sizeof (C.command));
      UINTN Size = kHeader + C.length;
      EXPECT_EQ (Comm->Communicate (Comm, Message.get (), &Size), EFI_SUCCESS);
      const std::string Expected = C.command == 0x77 ? "EFI_UNSUPPORTED" : "EFI_INVALID_PARAMETER";
      EXPECT_EQ (Bt.record.extra["smm_messages"].back ()["result"], Expected);
    }
    EXPECT_FALSE (LockBoxContents (gSecureFlashInfoGuid).has_value ());
  });
}

}  // namespace
}  // namespace vk::test
