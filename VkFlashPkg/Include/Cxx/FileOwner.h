/** @file
  The owner of one open file or directory of a simple file system.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Protocol/SimpleFileSystem.h>
}

namespace vk {

//
// Closes the file on scope exit; Release() hands it on to a caller that
// closes it itself.
//
class FileOwner {
public:
  constexpr FileOwner () noexcept = default;
  explicit FileOwner (EFI_FILE_PROTOCOL *File) noexcept : mFile (File) {}
  FileOwner (const FileOwner &) = delete;
  FileOwner &operator= (const FileOwner &) = delete;
  ~FileOwner () { Reset (); }

  EFI_FILE_PROTOCOL *operator-> () const noexcept { return mFile; }
  EFI_FILE_PROTOCOL *Get () const noexcept { return mFile; }
  explicit operator bool () const noexcept { return mFile != nullptr; }

  [[nodiscard]] EFI_FILE_PROTOCOL *Release () noexcept
  {
    EFI_FILE_PROTOCOL *File = mFile;
    mFile = nullptr;
    return File;
  }

  VOID Reset (EFI_FILE_PROTOCOL *File = nullptr) noexcept
  {
    if (mFile != nullptr) {
      (void)mFile->Close (mFile);
    }
    mFile = File;
  }

private:
  EFI_FILE_PROTOCOL    *mFile = nullptr;
};

}  // namespace vk
