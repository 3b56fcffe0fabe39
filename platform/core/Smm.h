// The SMM side of the platform.
#pragma once

#include <cstdint>

namespace vk::platform {

class Boot;

// Installs the SMM communication, buffer, variable and write-gate protocols
// that the machine's description asks for.
void AttachSmm (Boot &Bt);

// The SMM communication buffer of the active boot, for tests.
const uint8_t *SmmCommBufferData ();

}  // namespace vk::platform
