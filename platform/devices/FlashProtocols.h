// The platform's two flash drivers over the flash part: FLASH_DEVICE_PROTOCOL,
// which leaves the arbitration to its caller, and FLASH_ERASE_WRITE_PROTOCOL,
// which takes the PSP handshake and turns SMI generation off itself.
#pragma once

namespace vk::platform {

class Boot;
struct FlashSpec;

void AttachFlashProtocols (Boot &Bt, const FlashSpec &Desc);

}  // namespace vk::platform
