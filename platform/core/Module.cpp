#include "Module.h"

#include <dlfcn.h>
#include <fcntl.h>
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

const void *Module::Base () const
{
  Dl_info Info{};
  return dladdr (Symbol ("_ModuleEntryPoint"), &Info) != 0 ? Info.dli_fbase : nullptr;
}

}  // namespace vk::platform
