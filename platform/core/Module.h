// A module image loaded afresh for one boot. On the host a module is a shared
// object; each load maps a new copy, so its globals start from their initial
// values exactly as a freshly loaded image's would.
#pragma once

#include <string>

#include <vkplatform/Common.h>

extern "C" {
#include <Protocol/LoadedImage.h>
}

namespace vk::platform {

class Module {
public:
  Module (const std::string &Path, const std::string &Name);
  ~Module ();
  Module (const Module &) = delete;
  Module &operator= (const Module &) = delete;

  const std::string &Name () const { return mName; }
  void *Symbol (const char *Name) const;
  template <typename Fn>
  Fn *Function (const char *Name) const
  {
    return reinterpret_cast<Fn *>(Symbol (Name));
  }

  // Whether Address lies in the module's mapped image (code or data).
  bool Contains (const void *Address) const;

  EFI_HANDLE imageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  // The firmware unloaded the image (its entry failed): its code and data
  // are gone as far as the boot is concerned.
  bool unloaded = false;

private:
  std::string mName;
  void *mHandle = nullptr;
  int mFd = -1;
  uintptr_t mFirst = 0;   // the image's mapped range, [mFirst, mLast)
  uintptr_t mLast = 0;
};

}  // namespace vk::platform
