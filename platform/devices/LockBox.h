// The SMM lock box as the DXE lock-box library reaches it through SMM
// communication: named boxes of bytes in SMRAM, lost when the power goes.
#pragma once

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

// Executes one lock-box message (the data of an SMM communication under
// gEfiSmmLockBoxCommunicationGuid); the status goes into its ReturnStatus.
void ExecuteLockBoxMessage (Boot &Bt, uint8_t *Data, size_t Size);

// SMM code acting for the flash tool: overwrites bytes of an existing box.
// False when there is no such box or the bytes do not fit.
bool UpdateLockBoxBytes (Boot &Bt, const EFI_GUID &Guid, size_t Offset, const Bytes &Data);

}  // namespace vk::platform
