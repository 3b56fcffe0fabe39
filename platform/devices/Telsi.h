// The platform's TELSI handler in SMM: a 72-byte parameter block in reserved
// memory whose address it publishes in "TelsiParamBuffer", and the software
// SMI behind the write of 0xEF to port 0xB0.
#pragma once

#include <cstdint>

namespace vk::platform {

class Boot;

constexpr uint64_t kTelsiBlockSize = 72;

// Takes the block from the memory map at boot start (before the driver runs)
// and claims port 0xB0.
void AttachTelsi (Boot &Bt);

// The block's address in the active boot, 0 before AttachTelsi.
uint64_t TelsiBlockAddress ();

}  // namespace vk::platform
