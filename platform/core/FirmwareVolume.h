// Firmware volumes of the platform.
#pragma once

namespace vk::platform {

class Boot;

// Installs one EFI_FIRMWARE_VOLUME2_PROTOCOL handle per volume of the machine.
void AttachFirmwareVolumes (Boot &Bt);

}  // namespace vk::platform
