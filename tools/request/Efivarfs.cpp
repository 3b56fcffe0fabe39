#include "Efivarfs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vk::request {
namespace {

// The largest variable content read back: far above any variable of this
// exchange, a bound against a file that is not one.
constexpr size_t kLargestContent = 1u << 20;

std::string Errno (int Error) { return std::strerror (Error); }

bool NotSupported (int Error) { return Error == ENOTTY || Error == EINVAL || Error == EOPNOTSUPP || Error == ENOSYS; }

class Descriptor {
public:
  explicit Descriptor (int Fd = -1) : mFd (Fd) {}
  Descriptor (const Descriptor &)            = delete;
  Descriptor &operator= (const Descriptor &) = delete;
  ~Descriptor ()
  {
    if (mFd >= 0) {
      close (mFd);
    }
  }
  int Get () const { return mFd; }
  void Reset (int Fd)
  {
    (void)Close ();
    mFd = Fd;
  }
  // Closes now and tells whether the close went well.
  bool Close ()
  {
    const int Fd = mFd;
    mFd          = -1;
    return Fd < 0 || close (Fd) == 0;
  }

private:
  int  mFd;
};

//
// Clears FS_IMMUTABLE_FL of an existing file for as long as it lives and
// sets it again at the end, unless the file was deleted meanwhile. A file
// system without the flag has nothing to clear.
//
class MutableWhileAlive {
public:
  MutableWhileAlive () = default;
  MutableWhileAlive (const MutableWhileAlive &)            = delete;
  MutableWhileAlive &operator= (const MutableWhileAlive &) = delete;
  ~MutableWhileAlive ()
  {
    if (mCleared && !mGone) {
      int Flags = mFlags;
      (void)ioctl (mFd.Get (), FS_IOC_SETFLAGS, &Flags);
    }
  }

  [[nodiscard]] bool Clear (const std::string &Path, std::string &Why)
  {
    const int Fd = open (Path.c_str (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (Fd < 0) {
      Why = "cannot be opened to clear its immutable flag: " + Errno (errno);
      return false;
    }
    mFd.Reset (Fd);
    // The kernel reads and writes an int, whatever the request's type says.
    int Flags = 0;
    if (ioctl (Fd, FS_IOC_GETFLAGS, &Flags) != 0) {
      if (NotSupported (errno)) {
        return true;
      }
      Why = "its flags cannot be read: " + Errno (errno);
      return false;
    }
    if ((Flags & FS_IMMUTABLE_FL) == 0) {
      return true;
    }
    mFlags = Flags;
    int Mutable = Flags & ~FS_IMMUTABLE_FL;
    if (ioctl (Fd, FS_IOC_SETFLAGS, &Mutable) != 0) {
      Why = "its immutable flag cannot be cleared: " + Errno (errno);
      return false;
    }
    mCleared = true;
    return true;
  }

  void Deleted () { mGone = true; }

private:
  Descriptor  mFd;
  int         mFlags = 0;
  bool        mCleared = false;
  bool        mGone = false;
};

// Whether Path carries FS_IMMUTABLE_FL; a file system without the flag
// never does.
bool Immutable (const std::string &Path)
{
  Descriptor Fd (open (Path.c_str (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  int Flags = 0;
  return Fd.Get () >= 0 && ioctl (Fd.Get (), FS_IOC_GETFLAGS, &Flags) == 0 && (Flags & FS_IMMUTABLE_FL) != 0;
}

}  // namespace

std::string VariableFileName (const char *Name, const EFI_GUID &Guid)
{
  char Text[40];
  std::snprintf (Text, sizeof (Text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", Guid.Data1, Guid.Data2, Guid.Data3,
                 Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5], Guid.Data4[6],
                 Guid.Data4[7]);
  return std::string (Name) + "-" + Text;
}

std::string EfivarfsFolder::FilePath (const char *Name, const EFI_GUID &Guid) const
{
  return mPath + "/" + VariableFileName (Name, Guid);
}

bool EfivarfsFolder::OnEfivarfs () const
{
  struct statfs Fs {};
  return statfs (mPath.c_str (), &Fs) == 0 && static_cast<unsigned long>(Fs.f_type) == EFIVARFS_MAGIC;
}

bool EfivarfsFolder::Usable (std::string &Why) const
{
  struct stat Status {};
  if (stat (mPath.c_str (), &Status) != 0) {
    Why = errno == ENOENT ? "does not exist (is efivarfs mounted? mount -t efivarfs efivarfs " + std::string (kEfivarfsMount) + ")"
                          : "cannot be looked at: " + Errno (errno);
    return false;
  }
  if (!S_ISDIR (Status.st_mode)) {
    Why = "is not a folder";
    return false;
  }
  if (access (mPath.c_str (), R_OK | X_OK) != 0) {
    Why = "cannot be read: " + Errno (errno);
    return false;
  }
  return true;
}

bool EfivarfsFolder::Writable (const char *Name, const EFI_GUID &Guid, std::string &Why) const
{
  const std::string File = FilePath (Name, Guid);
  struct stat Status {};
  if (lstat (File.c_str (), &Status) != 0) {
    if (access (mPath.c_str (), W_OK) != 0) {
      Why = mPath + " cannot be written: " + Errno (errno);
      return false;
    }
    return true;
  }
  // An immutable file refuses every write, root's too, until the write
  // clears the flag: what is asked of the caller is then to be allowed to
  // clear it, the file's owner (or root).
  if (Immutable (File)) {
    if (geteuid () != 0 && Status.st_uid != geteuid ()) {
      Why = File + " is immutable and not the caller's to change";
      return false;
    }
    return true;
  }
  if (access (File.c_str (), W_OK) != 0) {
    Why = File + " cannot be written: " + Errno (errno);
    return false;
  }
  return true;
}

VariableRead EfivarfsFolder::Read (const char *Name, const EFI_GUID &Guid) const
{
  VariableRead Result;
  const std::string File = FilePath (Name, Guid);
  struct stat Status {};
  if (lstat (File.c_str (), &Status) != 0) {
    if (errno != ENOENT) {
      Result.outcome = VariableRead::Outcome::kFailed;
      Result.why     = Errno (errno);
    }
    return Result;
  }
  Result.outcome = VariableRead::Outcome::kFailed;
  if (!S_ISREG (Status.st_mode)) {
    Result.why = "is not a regular file";
    return Result;
  }
  Descriptor Fd (open (File.c_str (), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (Fd.Get () < 0) {
    Result.why = Errno (errno);
    return Result;
  }
  std::vector<uint8_t> Content;
  uint8_t Buffer[4096];
  for (;;) {
    const ssize_t Count = read (Fd.Get (), Buffer, sizeof (Buffer));
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0) {
      // efivarfs answers a variable that went away in the meantime with EIO.
      Result.why = Errno (errno);
      return Result;
    }
    if (Count == 0) {
      break;
    }
    Content.insert (Content.end (), Buffer, Buffer + Count);
    if (Content.size () > kLargestContent) {
      Result.why = "is larger than " + std::to_string (kLargestContent) + " bytes";
      return Result;
    }
  }
  if (Content.size () < sizeof (uint32_t)) {
    Result.outcome = VariableRead::Outcome::kMalformed;
    Result.why     = "holds " + std::to_string (Content.size ()) + " bytes, fewer than the 4-byte attributes word";
    return Result;
  }
  Result.outcome    = VariableRead::Outcome::kRead;
  Result.attributes = static_cast<uint32_t>(Content[0]) | static_cast<uint32_t>(Content[1]) << 8 | static_cast<uint32_t>(Content[2]) << 16
                      | static_cast<uint32_t>(Content[3]) << 24;
  Result.data.assign (Content.begin () + 4, Content.end ());
  return Result;
}

bool EfivarfsFolder::Write (const char *Name, const EFI_GUID &Guid, uint32_t Attributes, const std::vector<uint8_t> &Data,
                            std::string &Why) const
{
  const std::string File = FilePath (Name, Guid);
  std::vector<uint8_t> Content = { static_cast<uint8_t>(Attributes), static_cast<uint8_t>(Attributes >> 8),
                                   static_cast<uint8_t>(Attributes >> 16), static_cast<uint8_t>(Attributes >> 24) };
  Content.insert (Content.end (), Data.begin (), Data.end ());

  struct stat Status {};
  const bool Exists = lstat (File.c_str (), &Status) == 0;
  if (Exists && !S_ISREG (Status.st_mode)) {
    Why = File + " is not a regular file";
    return false;
  }
  MutableWhileAlive Mutable;
  if (Exists && !Mutable.Clear (File, Why)) {
    Why = File + " " + Why;
    return false;
  }
  // efivarfs replaces the whole variable with each write and keeps no file
  // bytes to truncate; a plain file is truncated like any rewrite.
  const bool Efivarfs = OnEfivarfs ();
  int Flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
  Flags |= Exists ? (Efivarfs ? 0 : O_TRUNC) : O_CREAT | O_EXCL;
  Descriptor Fd (open (File.c_str (), Flags, 0644));
  if (Fd.Get () < 0) {
    Why = File + " cannot be opened for writing: " + Errno (errno);
    return false;
  }
  auto Failed = [&](const std::string &Reason) {
    Why = File + " " + Reason;
    (void)Fd.Close ();
    // A file this write created holds no variable: it goes again.
    if (!Exists) {
      (void)unlink (File.c_str ());
    }
    return false;
  };
  ssize_t Count = 0;
  do {
    Count = write (Fd.Get (), Content.data (), Content.size ());
  } while (Count < 0 && errno == EINTR);
  if (Count < 0) {
    return Failed ("cannot be written: " + Errno (errno));
  }
  if (static_cast<size_t>(Count) != Content.size ()) {
    return Failed ("took " + std::to_string (Count) + " of " + std::to_string (Content.size ()) + " bytes");
  }
  // efivarfs has no fsync (the firmware's store is what keeps the
  // variable); a plain file is made durable like the staged image.
  if (!Efivarfs && fsync (Fd.Get ()) != 0) {
    return Failed ("cannot be synced: " + Errno (errno));
  }
  if (!Fd.Close ()) {
    return Failed ("cannot be closed: " + Errno (errno));
  }
  return true;
}

bool EfivarfsFolder::Delete (const char *Name, const EFI_GUID &Guid, std::string &Why) const
{
  const std::string File = FilePath (Name, Guid);
  struct stat Status {};
  if (lstat (File.c_str (), &Status) != 0) {
    if (errno == ENOENT) {
      return true;
    }
    Why = File + " cannot be looked at: " + Errno (errno);
    return false;
  }
  MutableWhileAlive Mutable;
  if (S_ISREG (Status.st_mode) && !Mutable.Clear (File, Why)) {
    Why = File + " " + Why;
    return false;
  }
  if (unlink (File.c_str ()) != 0) {
    Why = File + " cannot be deleted: " + Errno (errno);
    return false;
  }
  Mutable.Deleted ();
  return true;
}

}  // namespace vk::request
