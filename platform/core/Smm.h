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

// True once the DXE SMM ready-to-lock protocol is installed: SMM then locks
// itself (EDK II's SMM IPL installs the SMM ready-to-lock protocol in reply).
bool SmmLocked (Boot &Bt);

// Whether SMM code may read and write [Address, Address + Length) outside
// SMRAM, as EDK II's SmmIsBufferOutsideSmmValid decides: anything before the
// lock; after it only reserved, runtime and ACPI NVS memory (the ranges the
// SMM core keeps as the valid communication region) and the SMM
// communication buffer. Boot-services memory, stacks and host memory the map
// does not describe are refused once SMM is locked.
bool SmmBufferValid (Boot &Bt, uint64_t Address, uint64_t Length);

// The SMM communication buffer of the active boot, for tests.
const uint8_t *SmmCommBufferData ();

}  // namespace vk::platform
