// The platform's SMM side of the routed variable write: whatever message a
// caller leaves in the communication buffer reaches the handler, which must
// check every size against the buffer before it writes the store.
#include "FuzzBoot.h"
#include "core/Smm.h"

extern "C" {
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmVariable.h>
}

using namespace vk::fuzz;

int main (int Argc, char **Argv)
{
  MachineConfig Config = QuietMachine ();
  Config.smm.variableProtocol = true;
  return FuzzInOneBoot (Argc, Argv, Config, [](Boot &Bt, const uint8_t *Data, size_t Size) {
    EFI_SMM_COMMUNICATION_PROTOCOL *Smm = nullptr;
    if (EFI_ERROR (Bt.BootServices ()->LocateProtocol (&gEfiSmmCommunicationProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Smm)))) {
      return;
    }
    // The message goes where callers put it: the platform's buffer, whose
    // size bounds the message; the header names the variable service.
    auto *Buffer = const_cast<uint8_t *>(SmmCommBufferData ());
    const size_t Room = Bt.machine.config.smm.commBufferSize;
    const size_t Body = std::min (Size, Room - sizeof (EFI_GUID));
    std::memcpy (Buffer, &gEfiSmmVariableProtocolGuid, sizeof (EFI_GUID));
    std::memcpy (Buffer + sizeof (EFI_GUID), Data, Body);
    UINTN CommSize = sizeof (EFI_GUID) + Body;
    const VariableStore Saved = Bt.variables;
    (void)Smm->Communicate (Smm, Buffer, &CommSize);
    Bt.variables = Saved;
  });
}
