// The SMM lock box: named byte boxes in SMRAM that SmmLockBoxDxeLib saves
// and restores over SMM communication. SMRAM does not survive a power cut,
// so every boot starts with no boxes.
#pragma once

#include <optional>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

// Registers the lock-box handler for gEfiSmmLockBoxCommunicationGuid and,
// unless the description says otherwise, publishes a communication region
// (EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) in reserved memory.
void AttachLockBox (Boot &Bt);

// A box of the active boot, as SMM code would see it.
std::optional<Bytes> LockBoxContents (const EFI_GUID &Guid);
// Writes a box the way another SMM component would (a flash tool's helper
// changing the post-update action, say).
void SetLockBoxContents (const EFI_GUID &Guid, Bytes Data);

}  // namespace vk::platform
