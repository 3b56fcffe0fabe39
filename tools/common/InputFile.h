// Reading a file the user named, for the tools and the scenario reader: only
// a regular file, and only up to a bound, so that a folder, a FIFO, a device
// or a huge file is refused with a reason instead of hanging, aborting or
// filling the memory. A path is looked at before it is opened (opening some
// devices does something by itself), and what was opened is looked at again
// (the path may have changed in between).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vk::tools {

enum class InputRead {
  kRead,        // Bytes holds the whole file
  kTooLarge,    // a regular file larger than the bound; Size says how large, nothing was read
  kNotRegular,  // a folder, a FIFO, a device or a socket; nothing was opened
  kMissing,     // nothing at the path (or a symbolic link to nothing)
  kFailed,      // not permitted, or a read error
};

struct InputFile {
  InputRead             outcome = InputRead::kFailed;
  uint64_t              size = 0;
  std::vector<uint8_t>  bytes;
  std::string           why;  // "is a directory", "is 5 bytes, larger than the 4-byte limit", ...
};

// What a file of mode Mode is, for a message: "a directory", "a FIFO", ...
inline const char *FileKind (mode_t Mode)
{
  return S_ISREG (Mode)    ? "a regular file"
         : S_ISDIR (Mode)  ? "a directory"
         : S_ISFIFO (Mode) ? "a FIFO"
         : S_ISCHR (Mode)  ? "a character device"
         : S_ISBLK (Mode)  ? "a block device"
         : S_ISSOCK (Mode) ? "a socket"
         : S_ISLNK (Mode)  ? "a symbolic link"
                           : "not a regular file";
}

inline std::string TooLargeReason (uint64_t Size, uint64_t Max)
{
  return "is " + std::to_string (Size) + " bytes, larger than the " + std::to_string (Max) + "-byte limit";
}

// The file at Path (symbolic links followed) when it is a regular file of at
// most Max bytes.
inline InputFile ReadInputFile (const std::string &Path, uint64_t Max)
{
  InputFile Result;
  struct stat Before {};
  if (stat (Path.c_str (), &Before) != 0) {
    if (errno == ENOENT) {
      Result.outcome = InputRead::kMissing;
      Result.why     = "does not exist";
      return Result;
    }
    Result.why = std::string ("cannot be read: ") + std::strerror (errno);
    return Result;
  }
  if (!S_ISREG (Before.st_mode)) {
    Result.outcome = InputRead::kNotRegular;
    Result.why     = std::string ("is ") + FileKind (Before.st_mode);
    return Result;
  }
  // O_NONBLOCK: a FIFO put at the path since the look above does not hold
  // the open until a writer comes.
  const int Fd = open (Path.c_str (), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) {
    Result.why = std::string ("cannot be read: ") + std::strerror (errno);
    return Result;
  }
  struct Closer {
    int fd;
    ~Closer () { close (fd); }
  } Close{ Fd };
  struct stat Opened {};
  if (fstat (Fd, &Opened) != 0) {
    Result.why = std::string ("cannot be read: ") + std::strerror (errno);
    return Result;
  }
  if (!S_ISREG (Opened.st_mode)) {
    Result.outcome = InputRead::kNotRegular;
    Result.why     = std::string ("is ") + FileKind (Opened.st_mode);
    return Result;
  }
  Result.size = static_cast<uint64_t>(Opened.st_size);
  if (Result.size > Max) {
    Result.outcome = InputRead::kTooLarge;
    Result.why     = TooLargeReason (Result.size, Max);
    return Result;
  }
  // Up to one byte past the size seen, to tell a file that grew past the
  // bound while it was read.
  Result.bytes.resize (static_cast<size_t>(Result.size) + 1);
  size_t Done = 0;
  while (Done < Result.bytes.size ()) {
    const ssize_t Count = read (Fd, Result.bytes.data () + Done, Result.bytes.size () - Done);
    if (Count < 0 && errno == EINTR) {
      continue;
    }
    if (Count < 0) {
      Result.bytes.clear ();
      Result.why = std::string ("cannot be read: ") + std::strerror (errno);
      return Result;
    }
    if (Count == 0) {
      break;
    }
    Done += static_cast<size_t>(Count);
    if (Done == Result.bytes.size () && Done <= Max) {
      Result.bytes.resize (std::min<uint64_t>(Max + 1, Done + 65536));
    }
  }
  if (Done > Max) {
    Result.bytes.clear ();
    Result.outcome = InputRead::kTooLarge;
    Result.size    = Done;
    Result.why     = "grew past the " + std::to_string (Max) + "-byte limit while it was read";
    return Result;
  }
  Result.bytes.resize (Done);
  Result.size    = Done;
  Result.outcome = InputRead::kRead;
  return Result;
}

}  // namespace vk::tools
