// The update image on the EFI system partition: EFI/Velkor/vkflash.bin below
// the partition's mount point, written whole through a temporary file of a
// fixed name beside it. The fixed name makes an interrupted write visible to
// the next run (and keeps two stages from writing at once): it is left for
// `cancel` to remove, never taken over.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vk::request {

// The temporary file's name, in 8.3 form like the image's own.
inline constexpr char kTemporaryFileName[] = "vkflash.tmp";

struct FileLook {
  enum class Kind { kAbsent, kRegular, kOther, kFailed };
  Kind         kind = Kind::kAbsent;
  uint64_t     size = 0;
  std::string  why;  // kOther: what it is; kFailed: why it cannot be looked at
};

class EspFolder {
public:
  explicit EspFolder (std::string Esp);

  const std::string &Esp () const { return mEsp; }
  // Esp/EFI/Velkor, Esp/EFI/Velkor/vkflash.bin, Esp/EFI/Velkor/vkflash.tmp.
  const std::string &ImageFolder () const { return mFolder; }
  const std::string &ImagePath () const { return mImage; }
  const std::string &TemporaryPath () const { return mTemporary; }

  // Whether Esp is a folder that holds an EFI folder.
  [[nodiscard]] bool Usable (std::string &Why) const;

  FileLook Look (const std::string &Path) const;

  // Whether the partition has room for an image of Size bytes: the image in
  // whole clusters, and two clusters more for the folder's entries.
  [[nodiscard]] bool Room (uint64_t Size, std::string &Why) const;

  // Writes the image: Velkor made when missing, the temporary file written,
  // synced and renamed to vkflash.bin (which must not exist), the folder
  // synced. On failure nothing of it is left: the temporary file is removed,
  // and so is a Velkor folder this call made.
  [[nodiscard]] bool WriteImage (const std::vector<uint8_t> &Image, std::string &Why);

  // Removes a file of the folder and syncs the folder.
  [[nodiscard]] bool Remove (const std::string &Path, std::string &Why) const;

  // Takes back what WriteImage did: the image, and the Velkor folder when
  // WriteImage made it.
  [[nodiscard]] bool Unstage (std::string &Why);

private:
  std::string  mEsp;
  std::string  mEfi;
  std::string  mFolder;
  std::string  mImage;
  std::string  mTemporary;
  bool         mFolderMade = false;
};

}  // namespace vk::request
