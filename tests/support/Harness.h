// Runs boots of a machine for tests, which reach into the loaded driver
// through the driver seam (vk::seam).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "core/Boot.h"
#include "core/Machine.h"
#include "core/Module.h"
#include <VkFlashNames.h>
#include <vkplatform/DriverSeam.h>

extern "C" {
#include <Guid/SecureFlashInfo.h>
#include <Library/CheckpointLib.h>
#include <Guid/UpdateCheckpoints.h>
}

namespace vk::test {

using namespace vk::platform;

inline Bytes InfoBytes (uint32_t Size, uint64_t Address, uint8_t Pending, uint8_t Compressed)
{
  SECURE_FLASH_INFO Info{ Size, Address, Pending, Compressed };
  const auto *Raw = reinterpret_cast<const uint8_t *>(&Info);
  return Bytes (Raw, Raw + sizeof (Info));
}

inline void SetInfo (Machine &M, const Bytes &Data, uint32_t Attributes = 7)
{
  M.variables.Put (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo, Attributes, Data);
}

inline Bytes InfoOf (const Machine &M)
{
  const Variable *V = M.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo);
  return V == nullptr ? Bytes{} : V->data;
}

inline BootStep Trigger (const EFI_GUID &Guid)
{
  BootStep Step;
  Step.kind = BootStep::Kind::kTrigger;
  Step.guid = Guid;
  return Step;
}

inline FaultRule Fault (const std::string &Op, std::vector<uint64_t> Calls, std::optional<uint64_t> Size = std::nullopt,
                        EFI_STATUS Status = EFI_OUT_OF_RESOURCES)
{
  FaultRule Rule;
  Rule.op     = Op;
  Rule.calls  = std::move (Calls);
  Rule.size   = Size;
  Rule.status = Status;
  return Rule;
}

// Count of report entries in List whose Field equals Value.
inline size_t CountWhere (const nlohmann::json &Report, const char *List, const char *Field, const std::string &Value)
{
  size_t Count = 0;
  if (Report.contains (List)) {
    for (const auto &Entry : Report[List]) {
      Count += Entry.value (Field, std::string ()) == Value;
    }
  }
  return Count;
}

// Whether a boot's report shows Text drawn.
inline bool Drew (const nlohmann::json &Boot, const std::string &Text)
{
  return CountWhere (Boot, "texts", "text", Text) != 0;
}

}  // namespace vk::test
