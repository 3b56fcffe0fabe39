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
  R.status = Driver (Bt, seam::FdmFindRegion) (&Copy, &R.address, &R.size);
  return R;
}

inline MachineConfig WithMap (Bytes Map)
{
  MachineConfig Config;
  Config.flash.map = std::move (Map);
  return Config;
}

}  // namespace vk::test

extern "C" {
#include <Library/CapsuleFileRecordLib.h>
#include <Library/FlashDeviceLib.h>
}

namespace vk::test {

inline FLASH_DEVICE_RECORD *SelectedDevice (Boot &Bt)
{
  return Driver (Bt, seam::mFlashDevice);
}

// The token the driver stored back as the part chosen last.
inline std::optional<uint32_t> StoredChoice (const nlohmann::json &Report)
{
  std::optional<uint32_t> Value;
  for (const auto &Set : Report.value ("pcd_sets", nlohmann::json::array ())) {
    if (Set["token"] == kLastChosenToken) {
      Value = Set["value"].get<uint32_t> ();
    }
  }
  return Value;
}

inline Bytes Text (const char *Value)
{
  return Bytes (Value, Value + std::strlen (Value));
}

}  // namespace vk::test
