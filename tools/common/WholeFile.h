// Writing a file whole, for the tools that leave results on disk: through a
// temporary file beside it, so that a failed write leaves no half-written file
// and an earlier one stays as it was.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace vk::tools {

enum class WholeWrite { kWritten, kWriteFailed, kRenameFailed };

// On kRenameFailed, Code holds why the file could not take its name.
inline WholeWrite WriteWhole (const std::filesystem::path &Target, const char *Data, size_t Size, std::error_code &Code)
{
  std::filesystem::path Temporary = Target;
  Temporary += ".tmp" + std::to_string (getpid ());
  std::error_code Ignored;
  {
    std::ofstream Out (Temporary, std::ios::binary | std::ios::trunc);
    Out.write (Data, static_cast<std::streamsize>(Size));
    Out.close ();
    if (!Out) {
      std::filesystem::remove (Temporary, Ignored);
      return WholeWrite::kWriteFailed;
    }
  }
  std::filesystem::rename (Temporary, Target, Code);
  if (Code) {
    std::filesystem::remove (Temporary, Ignored);
    return WholeWrite::kRenameFailed;
  }
  return WholeWrite::kWritten;
}

}  // namespace vk::tools
