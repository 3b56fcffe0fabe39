// The SMM side of the platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <nlohmann/json.hpp>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

// Installs the SMM communication, buffer, variable and write-gate protocols
// that the machine's description asks for.
void AttachSmm (Boot &Bt);

// An SMM handler for the messages whose communicate header carries its GUID:
// gets the whole message (header included) and its size as the caller gave
// it, adds what it wants to the boot's record of the message, and returns the
// outcome for that record. Handlers last for the boot they were added in.
using SmmHandler = std::function<EFI_STATUS (Boot &Bt, uint8_t *Message, size_t CommSize, nlohmann::json &Entry)>;
void RegisterSmmHandler (Boot &Bt, const EFI_GUID &Guid, SmmHandler Handler);

// The SMM communication buffer of the active boot, for tests.
const uint8_t *SmmCommBufferData ();

}  // namespace vk::platform
