// Writing a file whole, for the tools that leave results on disk: through a
// temporary file beside it, so that a failed write leaves no half-written file
// and an earlier one stays as it was. Only a regular file is ever replaced: a
// device, a FIFO, a folder or a symbolic link at the target stays what it is
// (renaming over a device node would turn it into a plain file, and writing
// through a link could reach a device).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "InputFile.h"

namespace vk::tools {

enum class WholeWrite { kWritten, kNotReplaceable, kWriteFailed, kRenameFailed };

// False with Why set when Target exists and is not a regular file (a link is
// not followed: a link to a regular file is refused too). A target that
// cannot be looked at is left to the write to report.
inline bool Replaceable (const std::filesystem::path &Target, std::string &Why)
{
  struct stat Status {};
  if (lstat (Target.c_str (), &Status) == 0 && !S_ISREG (Status.st_mode)) {
    Why = std::string ("is ") + FileKind (Status.st_mode) + "; only a regular file is replaced";
    return false;
  }
  return true;
}

// Why holds the reason when the result is not kWritten.
inline WholeWrite WriteWhole (const std::filesystem::path &Target, const char *Data, size_t Size, std::string &Why)
{
  if (!Replaceable (Target, Why)) {
    return WholeWrite::kNotReplaceable;
  }
  // A fresh name of its own (O_EXCL, no link followed), never a file that
  // happens to be there.
  std::filesystem::path Temporary;
  int Fd = -1;
  for (int Attempt = 0; Fd < 0 && Attempt < 100; Attempt++) {
    std::string Suffix = ".tmp";
    Suffix += std::to_string (getpid ());
    if (Attempt != 0) {
      Suffix += '-';
      Suffix += std::to_string (Attempt);
    }
    Temporary = Target;
    Temporary += Suffix;
    Fd = open (Temporary.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (Fd < 0 && errno != EEXIST) {
      Why = std::strerror (errno);
      return WholeWrite::kWriteFailed;
    }
  }
  if (Fd < 0) {
    Why = "no free temporary name beside it";
    return WholeWrite::kWriteFailed;
  }
  auto Fail = [&](WholeWrite Outcome, const std::string &Reason) {
    if (Fd >= 0) {
      close (Fd);
    }
    unlink (Temporary.c_str ());
    Why = Reason;
    return Outcome;
  };
  // A replaced file keeps its permissions.
  struct stat Earlier {};
  if (lstat (Target.c_str (), &Earlier) == 0 && S_ISREG (Earlier.st_mode)) {
    (void)fchmod (Fd, Earlier.st_mode & 07777);
  }
  for (size_t Done = 0; Done < Size;) {
    const ssize_t Count = write (Fd, Data + Done, Size - Done);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count <= 0) {
      return Fail (WholeWrite::kWriteFailed, Count < 0 ? std::strerror (errno) : "the write made no progress");
    }
    Done += static_cast<size_t>(Count);
  }
  if (fsync (Fd) != 0) {
    return Fail (WholeWrite::kWriteFailed, std::strerror (errno));
  }
  const int Closed = close (Fd);
  Fd = -1;
  if (Closed != 0) {
    return Fail (WholeWrite::kWriteFailed, std::strerror (errno));
  }
  // Looked at again: something may have taken the name while the data was
  // written. Where nothing is, the rename must not replace whatever comes
  // in the meantime.
  std::string NotReplaceable;
  if (!Replaceable (Target, NotReplaceable)) {
    return Fail (WholeWrite::kNotReplaceable, NotReplaceable);
  }
  struct stat Now {};
  const bool Absent = lstat (Target.c_str (), &Now) != 0 && errno == ENOENT;
  if (Absent && renameat2 (AT_FDCWD, Temporary.c_str (), AT_FDCWD, Target.c_str (), RENAME_NOREPLACE) == 0) {
    return WholeWrite::kWritten;
  }
  // A file system without RENAME_NOREPLACE, or a file that appeared: a
  // regular file may be replaced, anything else stays.
  if (Absent && errno != EINVAL && errno != ENOSYS && errno != EEXIST) {
    return Fail (WholeWrite::kRenameFailed, std::strerror (errno));
  }
  if (!Replaceable (Target, NotReplaceable)) {
    return Fail (WholeWrite::kNotReplaceable, NotReplaceable);
  }
  if (rename (Temporary.c_str (), Target.c_str ()) != 0) {
    return Fail (WholeWrite::kRenameFailed, std::strerror (errno));
  }
  return WholeWrite::kWritten;
}

}  // namespace vk::tools
