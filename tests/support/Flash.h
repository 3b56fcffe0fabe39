// Flash fixtures: the driver's flash map state and lookups, and machines
// whose flash map tests choose.
#pragma once

#include "support/Harness.h"

#include "devices/FlashMapImage.h"
#include "devices/FlashPart.h"

extern "C" {
#include <Library/FlashDeviceMapLib.h>
}

namespace vk::test {

template <typename T>
T &DriverGlobal (Boot &Bt, const char *Name)
{
  return *static_cast<T *>(Bt.FindModule ("SecureFlashDxe")->Symbol (Name));
}

// A region's address and size as FdmFindRegion gives them.
struct Region {
  EFI_STATUS  status = EFI_NOT_FOUND;
  UINT64      address = 0;
  UINT64      size = 0;
};

inline Region FindRegion (Boot &Bt, const EFI_GUID &Type)
{
  Region R;
  EFI_GUID Copy = Type;
  R.status = Driver<decltype (FdmFindRegion)> (Bt, "FdmFindRegion") (&Copy, &R.address, &R.size);
  return R;
}

inline MachineConfig WithMap (Bytes Map)
{
  MachineConfig Config;
  Config.flash.map = std::move (Map);
  return Config;
}

}  // namespace vk::test
