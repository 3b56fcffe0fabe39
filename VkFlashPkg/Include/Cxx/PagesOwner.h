/** @file
  The owner of pages from AllocatePages.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
}

namespace vk {

//
// Owner of pages from AllocatePages; frees them on scope exit.
//
class PagesOwner {
public:
  constexpr PagesOwner () noexcept = default;
  PagesOwner (EFI_PHYSICAL_ADDRESS Address, UINTN Pages) noexcept : mAddress (Address), mPages (Pages) {}
  PagesOwner (const PagesOwner &) = delete;
  PagesOwner &operator= (const PagesOwner &) = delete;
  // Takes both fields and empties the source, so its destructor frees nothing and the pages keep
  // one owner.
  PagesOwner (PagesOwner &&Other) noexcept : mAddress (Other.mAddress), mPages (Other.mPages)
  {
    Other.mAddress = 0;
    Other.mPages   = 0;
  }

  PagesOwner &operator= (PagesOwner &&Other) noexcept
  {
    // Without this test a self-move would free the pages and then store the zeros that Reset()
    // left.
    if (this != &Other) {
      Reset ();
      mAddress       = Other.mAddress;
      mPages         = Other.mPages;
      Other.mAddress = 0;
      Other.mPages   = 0;
    }
    return *this;
  }

  ~PagesOwner () { Reset (); }

  EFI_PHYSICAL_ADDRESS Address () const noexcept { return mAddress; }
  UINTN Pages () const noexcept { return mPages; }
  // The page count marks ownership, not the address, because 0 is also a possible physical
  // address.
  explicit operator bool () const noexcept { return mPages != 0; }

  VOID Reset () noexcept
  {
    if (mPages != 0) {
      (void)gBS->FreePages (mAddress, mPages);
    }
    // Both fields are cleared so that the destructor does not free the pages again after an
    // explicit Reset().
    mAddress = 0;
    mPages = 0;
  }

private:
  EFI_PHYSICAL_ADDRESS    mAddress = 0;
  UINTN                   mPages = 0;
};

}  // namespace vk
