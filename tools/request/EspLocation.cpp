#include "EspLocation.h"

#include <sstream>

namespace vk::request {
namespace {

// mountinfo writes space, tab, newline and backslash in a path as \ooo.
std::string Unescape (const std::string &Field)
{
  std::string Out;
  for (size_t At = 0; At < Field.size (); At++) {
    if (Field[At] == '\\' && Field.size () - At > 3) {
      const std::string Digits = Field.substr (At + 1, 3);
      if (Digits.find_first_not_of ("01234567") == std::string::npos) {
        Out += static_cast<char>(std::stoi (Digits, nullptr, 8));
        At += 3;
        continue;
      }
    }
    Out += Field[At];
  }
  return Out;
}

}  // namespace

std::vector<Mount> ParseMountInfo (const std::string &Text)
{
  std::vector<Mount> Mounts;
  std::istringstream Lines (Text);
  for (std::string Line; std::getline (Lines, Line);) {
    // ID, parent ID, major:minor, root, mount point, options, optional
    // fields up to a lone "-", then the file system type.
    std::istringstream Fields (Line);
    std::vector<std::string> Words;
    for (std::string Word; Fields >> Word;) {
      Words.push_back (Word);
    }
    if (Words.size () < 7) {
      continue;
    }
    size_t Separator = 6;
    while (Separator < Words.size () && Words[Separator] != "-") {
      Separator++;
    }
    if (Separator + 1 >= Words.size ()) {
      continue;
    }
    Mounts.push_back ({ Unescape (Words[4]), Words[Separator + 1] });
  }
  return Mounts;
}

std::optional<std::string> FindEsp (const std::string &MountInfo, const std::function<bool (const std::string &)> &HoldsEfiFolder)
{
  const std::vector<Mount> Mounts = ParseMountInfo (MountInfo);
  for (const char *Point : kEspMountPoints) {
    const Mount *Visible = nullptr;
    for (const Mount &M : Mounts) {
      if (M.point == Point) {
        Visible = &M;
      }
    }
    if (Visible != nullptr && Visible->type == "vfat" && HoldsEfiFolder (Point)) {
      return std::string (Point);
    }
  }
  return std::nullopt;
}

}  // namespace vk::request
