// A module image loaded afresh for one boot. On the host a module is a shared
// object; each load maps a new copy, so its globals start from their initial
// values exactly as a freshly loaded image's would.
//
// A coverage-guided fuzzer cannot follow a new copy per boot (it counts the
// edges of the images it saw load, once), so a process may ask instead that
// every image stay mapped after its first load: each later load then puts the
// image's writable memory back as it was right after that first load, which
// gives the same fresh globals, and leaves the coverage counters alone.
#pragma once

#include <string>

#include <vkplatform/Common.h>

extern "C" {
#include <Protocol/LoadedImage.h>
}

namespace vk::platform {

struct LoadedImageCopy;

class Module {
public:
  Module (const std::string &Path, const std::string &Name);
  ~Module ();
  Module (const Module &) = delete;
  Module &operator= (const Module &) = delete;

  const std::string &Name () const { return mName; }
  void *Symbol (const char *Name) const;
  // Where the image is mapped, as dladdr reports it for its code.
  const void *Base () const;
  template <typename Fn>
  Fn *Function (const char *Name) const
  {
    return reinterpret_cast<Fn *>(Symbol (Name));
  }

  // Whether Address lies in the module's mapped image (code or data).
  bool Contains (const void *Address) const;
  // From now on, images stay mapped and are reset at each load (see above).
  static void KeepImagesLoaded ();

  EFI_HANDLE imageHandle = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  // The firmware unloaded the image (its entry failed): its code and data
  // are gone as far as the boot is concerned.
  bool unloaded = false;

private:
  std::string mName;
  void *mHandle = nullptr;
  int mFd = -1;
  void SetRange ();
  uintptr_t mFirst = 0;   // the image's mapped range, [mFirst, mLast)
  uintptr_t mLast = 0;
  LoadedImageCopy *mKept = nullptr;
};

}  // namespace vk::platform
