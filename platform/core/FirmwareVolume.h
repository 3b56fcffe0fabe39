// Firmware volumes of the platform.
#pragma once

namespace vk::platform {

class Boot;
struct FirmwareVolumeSpec;

// Installs one EFI_FIRMWARE_VOLUME2_PROTOCOL handle per volume of the machine.
void AttachFirmwareVolumes (Boot &Bt);
// Installs one more volume (a device's own, such as the pictures').
void AttachFirmwareVolume (Boot &Bt, const FirmwareVolumeSpec &Desc);

}  // namespace vk::platform
