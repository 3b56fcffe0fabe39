#include "EspFolder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <VkFlashNames.h>

namespace vk::request {
namespace {

std::string Errno (int Error) { return std::strerror (Error); }

// The driver's path with the separators of the host.
std::string HostPath (const char *Path)
{
  std::string Text (Path);
  std::replace (Text.begin (), Text.end (), '\\', '/');
  return Text;
}

bool SyncFolder (const std::string &Folder, std::string &Why)
{
  const int Fd = open (Folder.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) {
    Why = Folder + " cannot be opened to sync it: " + Errno (errno);
    return false;
  }
  const bool Synced = fsync (Fd) == 0;
  const int  Error  = errno;
  close (Fd);
  if (!Synced) {
    Why = Folder + " cannot be synced: " + Errno (Error);
  }
  return Synced;
}

}  // namespace

EspFolder::EspFolder (std::string Esp)
  : mEsp (std::move (Esp)),
    mEfi (mEsp + "/EFI"),
    mFolder (mEsp + "/" + HostPath (VK_IMAGE_FOLDER)),
    mImage (mEsp + "/" + HostPath (VK_IMAGE_PATH)),
    mTemporary (mFolder + "/" + kTemporaryFileName)
{
}

bool EspFolder::Usable (std::string &Why) const
{
  struct stat Status {};
  if (stat (mEsp.c_str (), &Status) != 0 || !S_ISDIR (Status.st_mode)) {
    Why = mEsp + " is not a folder";
    return false;
  }
  if (stat (mEfi.c_str (), &Status) != 0 || !S_ISDIR (Status.st_mode)) {
    Why = mEsp + " holds no EFI folder: not an EFI system partition";
    return false;
  }
  return true;
}

FileLook EspFolder::Look (const std::string &Path) const
{
  FileLook Result;
  struct stat Status {};
  if (lstat (Path.c_str (), &Status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      Result.kind = FileLook::Kind::kFailed;
      Result.why  = Errno (errno);
    }
    return Result;
  }
  if (!S_ISREG (Status.st_mode)) {
    Result.kind = FileLook::Kind::kOther;
    Result.why  = S_ISDIR (Status.st_mode) ? "a folder" : S_ISLNK (Status.st_mode) ? "a symbolic link" : "not a regular file";
    return Result;
  }
  Result.kind = FileLook::Kind::kRegular;
  Result.size = static_cast<uint64_t>(Status.st_size);
  return Result;
}

bool EspFolder::Room (uint64_t Size, std::string &Why) const
{
  struct stat Status {};
  const std::string Where = stat (mFolder.c_str (), &Status) == 0 ? mFolder : mEfi;
  struct statvfs Fs {};
  if (statvfs (Where.c_str (), &Fs) != 0) {
    Why = Where + ": the free space cannot be read: " + Errno (errno);
    return false;
  }
  const uint64_t Cluster = Fs.f_frsize != 0 ? Fs.f_frsize : Fs.f_bsize != 0 ? Fs.f_bsize : 512;
  const uint64_t Free    = static_cast<uint64_t>(Fs.f_bavail) * Cluster;
  const uint64_t Needed  = (Size + Cluster - 1) / Cluster * Cluster + 2 * Cluster;
  if (Free < Needed) {
    Why = "the EFI system partition has " + std::to_string (Free) + " bytes free, the image needs " + std::to_string (Needed);
    return false;
  }
  return true;
}

bool EspFolder::WriteImage (const std::vector<uint8_t> &Image, std::string &Why)
{
  mFolderMade = false;
  if (mkdir (mFolder.c_str (), 0755) == 0) {
    mFolderMade = true;
    if (!SyncFolder (mEfi, Why)) {
      (void)rmdir (mFolder.c_str ());
      mFolderMade = false;
      return false;
    }
  } else if (errno != EEXIST) {
    Why = mFolder + " cannot be made: " + Errno (errno);
    return false;
  }

  int Fd = open (mTemporary.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (Fd < 0) {
    Why = errno == EEXIST ? mTemporary + " exists: another stage is running or one was interrupted (cancel removes it)"
                          : mTemporary + " cannot be made: " + Errno (errno);
    if (mFolderMade) {
      (void)rmdir (mFolder.c_str ());
      mFolderMade = false;
    }
    return false;
  }
  auto Fail = [&](const std::string &Reason) {
    if (Fd >= 0) {
      close (Fd);
    }
    (void)unlink (mTemporary.c_str ());
    Why = Reason;
    if (mFolderMade) {
      (void)rmdir (mFolder.c_str ());
      mFolderMade = false;
    }
    return false;
  };
  for (size_t Done = 0; Done < Image.size ();) {
    const ssize_t Count = write (Fd, Image.data () + Done, Image.size () - Done);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      return Fail (mTemporary + " cannot be written: " + (Count < 0 ? Errno (errno) : std::string ("no progress")));
    }
    Done += static_cast<size_t>(Count);
  }
  if (fsync (Fd) != 0) {
    return Fail (mTemporary + " cannot be synced: " + Errno (errno));
  }
  const int Closed = close (Fd);
  Fd = -1;
  if (Closed != 0) {
    return Fail (mTemporary + " cannot be closed: " + Errno (errno));
  }
  // vkflash.bin must not be there: it was looked at before, and a file that
  // came meanwhile is not this run's to replace.
  if (renameat2 (AT_FDCWD, mTemporary.c_str (), AT_FDCWD, mImage.c_str (), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) {
      return Fail (mImage + " cannot be put in place: " + Errno (errno));
    }
    // A file system without RENAME_NOREPLACE.
    struct stat Status {};
    if (lstat (mImage.c_str (), &Status) == 0) {
      return Fail (mImage + " appeared while the image was written");
    }
    if (rename (mTemporary.c_str (), mImage.c_str ()) != 0) {
      return Fail (mImage + " cannot be put in place: " + Errno (errno));
    }
  }
  if (!SyncFolder (mFolder, Why)) {
    std::string Ignored;
    (void)Unstage (Ignored);
    return false;
  }
  return true;
}

bool EspFolder::Remove (const std::string &Path, std::string &Why) const
{
  if (unlink (Path.c_str ()) != 0 && errno != ENOENT) {
    Why = Path + " cannot be removed: " + Errno (errno);
    return false;
  }
  return SyncFolder (mFolder, Why);
}

bool EspFolder::Unstage (std::string &Why)
{
  bool Done = true;
  if (unlink (mImage.c_str ()) != 0 && errno != ENOENT) {
    Why  = mImage + " cannot be removed: " + Errno (errno);
    Done = false;
  }
  if (mFolderMade && rmdir (mFolder.c_str ()) == 0) {
    mFolderMade = false;
    std::string Ignored;
    (void)SyncFolder (mEfi, Ignored);
    return Done;
  }
  std::string SyncWhy;
  if (!SyncFolder (mFolder, SyncWhy) && Done) {
    Why  = SyncWhy;
    Done = false;
  }
  return Done;
}

}  // namespace vk::request
