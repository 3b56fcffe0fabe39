// Simple-file-system volumes: one EFI_SIMPLE_FILE_SYSTEM_PROTOCOL handle per
// volume of the machine, in the machine's order, with FAT-like files.
#pragma once

#include <nlohmann/json.hpp>

#include <vector>

namespace vk::platform {

class Boot;
struct FileSystemSpec;

// Installs the machine's volumes for one boot. Changes the driver makes
// (attributes, deletions, writes) persist in the machine.
void AttachFileSystems (Boot &Bt);

// The PCI function the volumes sit behind (USB storage on the xHCI
// controller); with MachineConfig::volumesOnConnect they are created only when
// it is connected as a whole, as a storage driver would create them.
constexpr const char *kVolumesController = "PciRoot(0x0)/Pci(0x14,0x0)";

// The volumes' files as they stand: path, size, attributes.
nlohmann::json FileSystemsJson (const std::vector<FileSystemSpec> &Volumes);

}  // namespace vk::platform
