// The requester's search for the EFI system partition, compiled into the
// test: mount tables as the kernel writes them, and which folders hold an
// EFI folder.
#include <gtest/gtest.h>

#include <set>

#include "request/EspLocation.h"

namespace vk::request {
namespace {

// One mountinfo line: ID, parent, device, root, mount point, options,
// optional fields, "-", type, source, super options.
std::string Line (const std::string &Point, const std::string &Type, const std::string &Optional = "shared:1")
{
  return "36 25 8:1 / " + Point + " rw,relatime " + Optional + " - " + Type + " /dev/sda1 rw\n";
}

TEST (EspLocation, FirstVfatMountWithAnEfiFolder)
{
  const std::string Root = Line ("/", "ext4");
  struct Case {
    const char             *name;
    std::string            table;
    std::set<std::string>  withEfi;  // the points that hold an EFI folder
    const char             *esp;     // nullptr: none found
  } Cases[] = {
    { "at /boot/efi", Root + Line ("/boot/efi", "vfat"), { "/boot/efi" }, "/boot/efi" },
    { "at /efi", Root + Line ("/efi", "vfat"), { "/efi" }, "/efi" },
    { "at /boot", Root + Line ("/boot", "vfat"), { "/boot" }, "/boot" },
    { "/boot/efi before /boot", Root + Line ("/boot", "vfat") + Line ("/boot/efi", "vfat"), { "/boot", "/boot/efi" }, "/boot/efi" },
    { "/boot/efi before /efi", Root + Line ("/efi", "vfat") + Line ("/boot/efi", "vfat"), { "/efi", "/boot/efi" }, "/boot/efi" },
    { "a vfat mount without an EFI folder is passed over", Root + Line ("/boot/efi", "vfat") + Line ("/efi", "vfat"), { "/efi" }, "/efi" },
    { "not vfat", Root + Line ("/boot", "ext4"), { "/boot" }, nullptr },
    { "an EFI folder on the root file system is no ESP", Root, { "/boot/efi", "/efi", "/boot" }, nullptr },
    { "elsewhere", Root + Line ("/mnt/esp", "vfat"), { "/mnt/esp" }, nullptr },
    { "hidden by a later mount", Root + Line ("/boot/efi", "vfat") + Line ("/boot/efi", "tmpfs"), { "/boot/efi" }, nullptr },
    { "uncovered by a later mount", Root + Line ("/boot/efi", "tmpfs") + Line ("/boot/efi", "vfat"), { "/boot/efi" }, "/boot/efi" },
    { "no optional fields", Root + Line ("/boot/efi", "vfat", ""), { "/boot/efi" }, "/boot/efi" },
    { "several optional fields", Root + Line ("/boot/efi", "vfat", "shared:7 master:2"), { "/boot/efi" }, "/boot/efi" },
    { "a line cut short", Root + "36 25 8:1 / /boot/efi rw,relatime shared:1\n", { "/boot/efi" }, nullptr },
    { "empty", "", { "/boot/efi" }, nullptr },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const auto Found = FindEsp (C.table, [&](const std::string &Point) { return C.withEfi.count (Point) != 0; });
    if (C.esp == nullptr) {
      EXPECT_FALSE (Found.has_value ()) << *Found;
    } else {
      ASSERT_TRUE (Found.has_value ());
      EXPECT_EQ (*Found, C.esp);
    }
  }
}

// The kernel writes a space, a tab, a newline and a backslash in a path as
// three octal digits.
TEST (EspLocation, MountPointsAreUnescaped)
{
  const auto Mounts = ParseMountInfo (Line ("/media/my\\040disk", "vfat") + Line ("/a\\134b\\011c", "ext4") + Line ("/x\\04", "vfat"));
  ASSERT_EQ (Mounts.size (), 3u);
  EXPECT_EQ (Mounts[0].point, "/media/my disk");
  EXPECT_EQ (Mounts[0].type, "vfat");
  EXPECT_EQ (Mounts[1].point, "/a\\b\tc");
  EXPECT_EQ (Mounts[2].point, "/x\\04");
}

}  // namespace
}  // namespace vk::request
