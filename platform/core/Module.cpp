#include "Module.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vk::platform {

Module::Module (const std::string &Path, const std::string &Name) : mName (Name)
{
  const int Source = open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  if (Source < 0) {
    throw PlatformError ("cannot open module image " + Path);
  }
  struct stat Info{};
  fstat (Source, &Info);
  mFd = memfd_create (Name.c_str (), MFD_CLOEXEC);
  off_t Offset = 0;
  const ssize_t Copied = mFd < 0 ? -1 : sendfile (mFd, Source, &Offset, static_cast<size_t>(Info.st_size));
  close (Source);
  if (Copied != Info.st_size) {
    throw PlatformError ("cannot copy module image " + Path);
  }
  const std::string FdPath = "/proc/self/fd/" + std::to_string (mFd);
  mHandle = dlopen (FdPath.c_str (), RTLD_NOW | RTLD_LOCAL);
  if (mHandle == nullptr) {
    throw PlatformError (std::string ("cannot load module ") + Name + ": " + dlerror ());
  }
  // The image's range: the loaded segments of the object the handle names.
  struct link_map *Map = nullptr;
  if (dlinfo (mHandle, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr) {
    struct Search {
      ElfW (Addr)  base;
      uintptr_t    first;
      uintptr_t    last;
    } Found{ Map->l_addr, UINTPTR_MAX, 0 };
    dl_iterate_phdr ([](struct dl_phdr_info *Info, size_t, void *Data) {
      auto *S = static_cast<Search *>(Data);
      if (Info->dlpi_addr != S->base) {
        return 0;
      }
      for (ElfW (Half) I = 0; I < Info->dlpi_phnum; I++) {
        if (Info->dlpi_phdr[I].p_type == PT_LOAD) {
          const uintptr_t Start = Info->dlpi_addr + Info->dlpi_phdr[I].p_vaddr;
          S->first = std::min (S->first, Start);
          S->last  = std::max (S->last, static_cast<uintptr_t>(Start + Info->dlpi_phdr[I].p_memsz));
        }
      }
      return 1;
    }, &Found);
    if (Found.last != 0) {
      mFirst = Found.first;
      mLast  = Found.last;
    }
  }
}

bool Module::Contains (const void *Address) const
{
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  return Value >= mFirst && Value < mLast;
}

Module::~Module ()
{
  if (mHandle != nullptr) {
    dlclose (mHandle);
  }
  if (mFd >= 0) {
    close (mFd);
  }
}

void *Module::Symbol (const char *SymbolName) const
{
  void *Address = dlsym (mHandle, SymbolName);
  if (Address == nullptr) {
    throw PlatformError (mName + " has no symbol " + SymbolName);
  }
  return Address;
}

}  // namespace vk::platform
