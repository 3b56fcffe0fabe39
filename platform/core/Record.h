// What a boot leaves for a person or a peer to see. Devices append their own
// observations as JSON under their own keys.
#pragma once

#include <nlohmann/json.hpp>

#include <vkplatform/Common.h>

namespace vk::platform {

struct BootRecord {
  std::string     entryStatus;   // the driver's entry status, or empty when it never returned
  BootEnd         endedBy = BootEnd::kReturned;
  std::string     endReason;
  nlohmann::json  extra = nlohmann::json::object ();  // per-device records
  std::vector<std::string> log;  // DEBUG output of the modules

  nlohmann::json &List (const char *Key)
  {
    if (!extra.contains (Key)) {
      extra[Key] = nlohmann::json::array ();
    }
    return extra[Key];
  }
};

}  // namespace vk::platform
