/** @file
  The owner of one open file or directory of a simple file system.
**/
#pragma once

#include <Cxx/Edk2.h>
#include <Cxx/Owner.h>

extern "C" {
#include <Protocol/SimpleFileSystem.h>
}

namespace vk {

inline VOID CloseFile (EFI_FILE_PROTOCOL *File) noexcept
{
  (void)File->Close (File);
}

// Closes the file on scope exit.
using FileOwner = Owner<EFI_FILE_PROTOCOL, CloseFile>;

}  // namespace vk
