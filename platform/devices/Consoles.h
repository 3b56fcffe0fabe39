// Console devices, PCI functions and the DXE dispatcher as a driver-binding
// model: handles that exist at boot start, devices that drivers create when
// their parent is connected, and dispatches that bring further drivers.
#pragma once

namespace vk::platform {

class Boot;

// Installs the enumerated PCI functions and root bridges, the device-path
// utilities protocol, writes the console variables of the machine's
// description on its first boot, and takes over ConnectController and
// Dispatch for this boot.
void AttachConsoles (Boot &Bt);

}  // namespace vk::platform
