// The platform configuration database as EFI_PCD_PROTOCOL: token spaces of
// dynamic entries, each entry a byte string read and written by width.
#pragma once

#include <map>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

using PcdDatabase = std::map<EFI_GUID, std::map<uint64_t, Bytes>>;

// Installs the protocol over Db for this boot; sets are recorded in "pcd_sets".
void AttachPcd (Boot &Bt, PcdDatabase Db);
// The active boot's database (tests look at what the driver stored).
const PcdDatabase *ActivePcd ();

}  // namespace vk::platform
