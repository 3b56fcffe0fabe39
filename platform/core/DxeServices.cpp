// The DXE services table. The driver uses only the dispatcher, whose
// outcomes the machine's description scripts.
#include "Boot.h"

namespace vk::platform {

namespace {

EFI_STATUS EFIAPI Dispatch ()
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (auto Fail = Bt.faults.Check ("Dispatch")) {
    Status = *Fail;
  } else if (Bt.dispatch) {
    Status = Bt.dispatch ();
  }
  Bt.record.List ("dispatch_calls").push_back ({ { "at_ns", Bt.clock.Now () }, { "status", StatusName (Status) } });
  return Status;
}

}  // namespace

void FillDxeServices (DXE_SERVICES &Ds)
{
  Ds.Hdr.Signature  = DXE_SERVICES_SIGNATURE;
  Ds.Hdr.Revision   = DXE_SERVICES_REVISION;
  Ds.Hdr.HeaderSize = sizeof (DXE_SERVICES);
  Ds.Dispatch       = Dispatch;
}

}  // namespace vk::platform
