// The SMM lock box behind SMM communication, and the flash tool's change of
// the post-update action byte in it.
#include "support/Flash.h"

extern "C" {
#include <Guid/SmmLockBox.h>
#include <Protocol/SmmCommunication.h>
}

namespace vk::test {
namespace {

// One lock-box command as SmmLockBoxDxeLib frames it; the returned status.
template <typename P>
EFI_STATUS Send (Boot &Bt, P &Parameter)
{
  // The message is laid out by hand as GUID, UINTN length, then the parameter, so the parameter
  // starts at sizeof (EFI_GUID) + sizeof (UINTN), which is 16 + 8 = 24 with a 64-bit UINTN. The
  // copies in and out must use the same offset.
  Bytes Buffer (sizeof (EFI_GUID) + sizeof (UINTN) + sizeof (P));
  const UINTN Length = sizeof (P);
  std::memcpy (Buffer.data (), &gEfiSmmLockBoxCommunicationGuid, sizeof (EFI_GUID));
  std::memcpy (Buffer.data () + sizeof (EFI_GUID), &Length, sizeof (Length));
  Parameter.Header.DataLength   = sizeof (P);
  // All ones is not EFI_SUCCESS (0), so a handler that never writes a status cannot pass for a
  // successful one.
  Parameter.Header.ReturnStatus = MAX_UINT64;
  std::memcpy (Buffer.data () + sizeof (EFI_GUID) + sizeof (UINTN), &Parameter, sizeof (P));
  void *Interface = nullptr;
  EXPECT_EQ (Bt.BootServices ()->LocateProtocol (&gEfiSmmCommunicationProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  auto *Smm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(Interface);
  UINTN Size = Buffer.size ();
  EXPECT_EQ (Smm->Communicate (Smm, Buffer.data (), &Size), EFI_SUCCESS);
  // The reply arrives in the same buffer. Copying it over Parameter is what lets Restore read the
  // length that came back.
  std::memcpy (&Parameter, Buffer.data () + sizeof (EFI_GUID) + sizeof (UINTN), sizeof (P));
  return static_cast<EFI_STATUS>(Parameter.Header.ReturnStatus);
}

EFI_STATUS Save (Boot &Bt, uint8_t Value)
{
  EFI_SMM_LOCK_BOX_PARAMETER_SAVE P{};
  P.Header.Command = EFI_SMM_LOCK_BOX_COMMAND_SAVE;
  P.Guid           = gSecureFlashInfoGuid;
  // The address of the by-value argument is enough, because Send has finished with it before Save
  // returns.
  P.Buffer         = reinterpret_cast<uintptr_t>(&Value);
  P.Length         = 1;
  return Send (Bt, P);
}

EFI_STATUS Restore (Boot &Bt, uint8_t &Value, UINT64 &Length)
{
  EFI_SMM_LOCK_BOX_PARAMETER_RESTORE P{};
  P.Header.Command = EFI_SMM_LOCK_BOX_COMMAND_RESTORE;
  P.Guid           = gSecureFlashInfoGuid;
  P.Buffer         = reinterpret_cast<uintptr_t>(&Value);
  P.Length         = Length;
  const EFI_STATUS Status = Send (Bt, P);
  // Taken over on failure too: a call with length 0 ends in EFI_BUFFER_TOO_SMALL and leaves the
  // needed length, 1, here.
  Length = P.Length;
  return Status;
}

TEST (LockBox, SaveRestoreAndTheToolsActionByte)
{
  MachineConfig Config;
  Config.flashTool.actionByte = 2;
  Config.flashTool.progress   = { 100 };
  Machine M{ Config };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    uint8_t Value  = 0;
    UINT64  Length = 1;
    EXPECT_EQ (Restore (Bt, Value, Length), EFI_NOT_FOUND);
    EXPECT_EQ (Save (Bt, 1), EFI_SUCCESS);
    // A second save under the same GUID is refused, so the box still holds 1 when the tool runs.
    EXPECT_EQ (Save (Bt, 1), EFI_ALREADY_STARTED);
    Length = 0;
    EXPECT_EQ (Restore (Bt, Value, Length), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ (Length, 1u);
    EXPECT_EQ (RunFlashToolBehaviour (Bt, Bt.machine.config.flashTool), EFI_SUCCESS);
    // Length is still 1 from the refused call above, which is now enough to receive the byte.
    EXPECT_EQ (Restore (Bt, Value, Length), EFI_SUCCESS);
    EXPECT_EQ (Value, 2);
  });
  EXPECT_EQ (R.report["lock_box"][GuidToString (gSecureFlashInfoGuid)], "02");
}

TEST (LockBox, ActionByteWithoutASavedBoxChangesNothing)
{
  MachineConfig Config;
  Config.flashTool.actionByte = 2;
  Machine M{ Config };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) { RunFlashToolBehaviour (Bt, Bt.machine.config.flashTool); });
  EXPECT_EQ (R.report["flash_tool"].back ()["event"], "return");
  // Starts as true so that a report with no action_byte event fails the test instead of passing
  // it.
  bool Stored = true;
  for (const auto &E : R.report["flash_tool"]) {
    if (E["event"] == "action_byte") {
      Stored = E["stored"];
    }
  }
  EXPECT_FALSE (Stored);
}

}  // namespace
}  // namespace vk::test
