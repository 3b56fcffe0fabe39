// The DXE services table. The driver uses only the dispatcher; the rest
// answers as a DXE core with nothing more to offer would.
#include "Boot.h"

namespace vk::platform {

namespace {

EFI_STATUS EFIAPI Dispatch ()
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  Bt.record.List ("dispatch_calls").push_back (Bt.clock.Now ());
  return EFI_NOT_FOUND;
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
