// A module whose entry fails is unloaded, as EDK II's DXE core does; any
// later call the firmware makes into its code, or an interface it would hand
// out from it, ends the run with a message that names the module.
#include "support/Harness.h"

extern "C" {
#include <Protocol/LoadedImage.h>
}

namespace vk::test {
namespace {

// The driver's entry fails: the third handler record cannot be allocated.
BootPlan FailingEntry ()
{
  BootPlan Plan;
  Plan.faults.Add (Fault ("AllocatePool", { 3 }, 104));
  return Plan;
}

void ExpectUnloadedMessage (const std::function<void (Boot &)> &Use, const char *What)
{
  Machine M{ MachineConfig{} };
  SetInfo (M, InfoBytes (1, 2, 1, 0));
  try {
    M.RunBoot (FailingEntry (), [&](Boot &Bt) {
      ASSERT_TRUE (Bt.FindModule ("SecureFlashDxe")->unloaded);
      void *Loaded = nullptr;
      EXPECT_NE (Bt.protocols.Get (Bt.FindModule ("SecureFlashDxe")->imageHandle, gEfiLoadedImageProtocolGuid, &Loaded), EFI_SUCCESS);
      Use (Bt);
    });
    ADD_FAILURE () << "the run went on";
  } catch (const PlatformError &Error) {
    const std::string Message = Error.what ();
    EXPECT_NE (Message.find (What), std::string::npos) << Message;
    EXPECT_NE (Message.find ("SecureFlashDxe, which the firmware unloaded"), std::string::npos) << Message;
  }
}

TEST (ModuleUnload, EventNotificationIntoTheImage)
{
  ExpectUnloadedMessage ([](Boot &Bt) {
    EFI_EVENT Event = nullptr;
    ASSERT_EQ (Bt.BootServices ()->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Driver (Bt, seam::TelsiOnReadyToLock),
                                                nullptr, &Event), EFI_SUCCESS);
    Bt.BootServices ()->SignalEvent (Event);
  }, "event notification");
}

TEST (ModuleUnload, InterfaceInTheImage)
{
  ExpectUnloadedMessage ([](Boot &Bt) {
    EFI_HANDLE Handle = nullptr;
    EFI_GUID   Protocol = { 0x5D1C0A77, 0x1B2C, 0x4D3E, { 0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6 } };
    ASSERT_EQ (Bt.BootServices ()->InstallProtocolInterface (&Handle, &Protocol, EFI_NATIVE_INTERFACE,
                                                             &Driver (Bt, seam::mUpdateStatus)), EFI_SUCCESS);
    VOID *Interface = nullptr;
    (void)Bt.BootServices ()->LocateProtocol (&Protocol, nullptr, &Interface);
  }, "LocateProtocol");
}

TEST (ModuleUnload, RegistryHandlerInTheImage)
{
  ExpectUnloadedMessage ([](Boot &Bt) {
    // A handler registered through the platform's own module, pointing into
    // the unloaded driver.
    auto *Register = Driver (*Bt.FindModule ("CheckpointTriggerDxe"), seam::CheckpointRegisterHandler);
    VOID *Handle = nullptr;
    EFI_GUID Checkpoint = gUpdateCheckpoint1Guid;
    ASSERT_FALSE (EFI_ERROR (Register (&Checkpoint, Driver (Bt, seam::RunPendingUpdate), 8, &Handle)));
    RequireRegistryLoaded (Bt);
  }, "the handler registered on checkpoint");
}

// A module whose entry succeeds stays: the same calls are fine.
TEST (ModuleUnload, LoadedModuleIsCallable)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    EXPECT_FALSE (Bt.FindModule ("SecureFlashDxe")->unloaded);
    EXPECT_NO_THROW (Bt.RequireLoaded (&Driver (Bt, seam::mUpdateStatus), "x"));
    EXPECT_NO_THROW (RequireRegistryLoaded (Bt));
  });
}

}  // namespace
}  // namespace vk::test
