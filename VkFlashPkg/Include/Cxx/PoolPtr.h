/** @file
  The owner of one boot-services pool buffer.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/MemoryAllocationLib.h>
}

namespace vk {

//
// Move-only owner of one boot-services pool buffer; frees on scope exit.
// Release() hands the buffer on to a caller that frees it itself.
//
template <typename T = VOID>
class PoolPtr {
public:
  constexpr PoolPtr () noexcept = default;
  explicit PoolPtr (T *Pointer) noexcept : mPointer (Pointer) {}
  PoolPtr (const PoolPtr &) = delete;
  PoolPtr &operator= (const PoolPtr &) = delete;
  PoolPtr (PoolPtr &&Other) noexcept : mPointer (Other.Release ()) {}
  PoolPtr &operator= (PoolPtr &&Other) noexcept
  {
    if (this != &Other) {
      Reset (Other.Release ());
    }
    return *this;
  }

  ~PoolPtr () { Reset (); }

  T *Get () const noexcept { return mPointer; }
  T *operator-> () const noexcept { return mPointer; }
  explicit operator bool () const noexcept { return mPointer != nullptr; }

  // For out parameters of calls that allocate (LocateHandleBuffer, ReadSection).
  T **OutPointer () noexcept
  {
    Reset ();
    return &mPointer;
  }

  VOID **OutVoid () noexcept
  {
    Reset ();
    return reinterpret_cast<VOID **>(&mPointer);
  }

  [[nodiscard]] T *Release () noexcept
  {
    T *Pointer = mPointer;
    mPointer = nullptr;
    return Pointer;
  }

  VOID Reset (T *Pointer = nullptr) noexcept
  {
    if (mPointer != nullptr) {
      FreePool (const_cast<VOID *>(static_cast<const VOID *>(mPointer)));
    }
    mPointer = Pointer;
  }

private:
  T    *mPointer = nullptr;
};

}  // namespace vk
