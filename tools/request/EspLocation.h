// Where the EFI system partition is mounted, found the simple way a
// distribution mounts it: a vfat file system at /boot/efi, /efi or /boot (in
// that order) that holds an EFI folder. Anything else is named with --esp.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vk::request {

// The mount points looked at, in order.
inline constexpr const char *kEspMountPoints[] = { "/boot/efi", "/efi", "/boot" };

struct Mount {
  std::string  point;  // with the kernel's octal escapes (\040 and the like) undone
  std::string  type;
};

// The mounts of a /proc/self/mountinfo text, in its order (a later mount on
// the same point hides an earlier one). Lines that do not have the form are
// left out.
std::vector<Mount> ParseMountInfo (const std::string &Text);

// The first of kEspMountPoints whose visible mount is vfat and for which
// HoldsEfiFolder answers true; nothing when none is.
std::optional<std::string> FindEsp (const std::string &MountInfo, const std::function<bool (const std::string &)> &HoldsEfiFolder);

}  // namespace vk::request
