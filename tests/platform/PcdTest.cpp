// The PCD database of the virtual platform refuses a token it does not hold
// the way EDK II's DXE PCD driver does: the run fails, as a DEBUG image stops
// at the driver's ASSERT. Only the token walk may ask about any token.
#include "support/Harness.h"

#include "devices/FlashPart.h"

extern "C" {
#include <Library/FlashDeviceLib.h>
#include <Protocol/PiPcd.h>
}

namespace vk::test {
namespace {

// Calls the PCD protocol of a booted machine directly, once with tokens the database lacks and
// once with one it holds. PcdOf takes the interface from the first handle that carries it. A get,
// set or size query for a missing token surfaces as a PlatformError thrown out of RunBoot, whereas
// the token walk answers with a status and the boot goes on.
EFI_PCD_PROTOCOL *PcdOf (Boot &Bt)
{
  void *Interface = nullptr;
  Bt.protocols.Get (Bt.protocols.HandlesWith (&gEfiPcdProtocolGuid).at (0), gEfiPcdProtocolGuid, &Interface);
  return static_cast<EFI_PCD_PROTOCOL *>(Interface);
}

TEST (Pcd, UnknownTokenFailsTheRun)
{
  constexpr UINTN kMissing = 0x7777;
  const EFI_GUID  Unknown  = { 0x1F2E3D4C, 0x5B6A, 0x4978, { 0x86, 0x95, 0xA4, 0xB3, 0xC2, 0xD1, 0xE0, 0xF0 } };
  // The calls cover reading, writing and sizing, by value and by pointer, and both ways a token
  // can be missing: from a known space and because the space itself is unknown.
  struct Case {
    const char                                  *name;
    std::function<void (EFI_PCD_PROTOCOL *)>    call;
  } Cases[] = {
    { "Get32 of a token missing from a known space", [](EFI_PCD_PROTOCOL *P) { (void)P->Get32 (&gFlashDeviceInfoTokenSpaceGuid, kMissing); } },
    { "Get64 in an unknown space", [&](EFI_PCD_PROTOCOL *P) { (void)P->Get64 (&Unknown, 1); } },
    { "GetSize", [](EFI_PCD_PROTOCOL *P) { (void)P->GetSize (&gFlashDeviceInfoTokenSpaceGuid, kMissing); } },
    { "GetPtr", [](EFI_PCD_PROTOCOL *P) { (void)P->GetPtr (&gFlashDeviceInfoTokenSpaceGuid, kMissing); } },
    { "Set32", [](EFI_PCD_PROTOCOL *P) { (void)P->Set32 (&gFlashDeviceInfoTokenSpaceGuid, kMissing, 1); } },
    { "SetPtr", [](EFI_PCD_PROTOCOL *P) {
        UINTN Size = 1;
        UINT8 Byte = 0;
        (void)P->SetPtr (&gFlashDeviceInfoTokenSpaceGuid, kMissing, &Size, &Byte);
      } },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    // The exception abandons the boot halfway, so each call gets a machine of its own.
    Machine M{ MachineConfig{} };
    try {
      M.RunBoot ({}, [&](Boot &Bt) { C.call (PcdOf (Bt)); });
      ADD_FAILURE () << "the run went on";
    } catch (const PlatformError &Error) {
      // Other failures raise PlatformError too, so the text is checked to be sure that the missing
      // token ended the run.
      EXPECT_NE (std::string (Error.what ()).find ("does not hold"), std::string::npos) << Error.what ();
    }
  }
}

TEST (Pcd, TokenWalkAndKnownTokens)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    EFI_PCD_PROTOCOL *P = PcdOf (Bt);
    // The walk accepts a token that does not exist and reports it as not found, where Get32 would
    // end the run.
    UINTN Token = 0x7777;
    EXPECT_EQ (P->GetNextToken (&gFlashDeviceInfoTokenSpaceGuid, &Token), EFI_NOT_FOUND);
    // Zero starts the walk at the first token of the space.
    Token = 0;
    bool SawLastChosen = false;
    // Each call replaces Token with the one after it. The loop ends on a failing status or on
    // token 0, so either way of marking the end stops it.
    while (P->GetNextToken (&gFlashDeviceInfoTokenSpaceGuid, &Token) == EFI_SUCCESS && Token != 0) {
      SawLastChosen |= Token == kLastChosenToken;
    }
    // Asserted before the token is used: Set32 on a token the database lacks would end the run
    // with an exception.
    ASSERT_TRUE (SawLastChosen);
    EXPECT_EQ (P->Set32 (&gFlashDeviceInfoTokenSpaceGuid, kLastChosenToken, 0x1234), EFI_SUCCESS);
    EXPECT_EQ (P->Get32 (&gFlashDeviceInfoTokenSpaceGuid, kLastChosenToken), 0x1234u);
    // The size is in bytes, 4 for the 32-bit value just written and read back.
    EXPECT_EQ (P->GetSize (&gFlashDeviceInfoTokenSpaceGuid, kLastChosenToken), 4u);
  });
}

}  // namespace
}  // namespace vk::test
