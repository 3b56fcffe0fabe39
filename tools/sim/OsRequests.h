// The operating system of a simulated machine, as far as the update is
// concerned: what vkflash-request does on the machine's ESP and variables
// between two boots, and how the driver's last outcome reads from there.
#pragma once

#include <nlohmann/json.hpp>

#include "core/Machine.h"

// Runs the boot's OsRequest list when the boot went on to the operating
// system: the machine's first volume becomes the ESP folder and its
// variables with runtime access the efivarfs folder, the requester's own
// commands run on them, and what they changed goes back into the machine
// (each variable through the store's SetVariable, as efivarfs does it at
// runtime). Adds "os" to the boot's report.
void RunOsRequests (const vk::platform::BootPlan &Plan, vk::platform::Machine &M, nlohmann::json &Boot);

// Adds "update_result", the driver's "SecureFlashResult" as the requester
// decodes it, when the boot's variables hold one.
void AddUpdateResult (nlohmann::json &Boot);
