/** @file
  The one shape of every owner of a pointer: move-only, releases on scope
  exit, Release() hands the pointer on to a caller that releases it itself.
  Each kind of owner (pool, file, glyph image) names only how its pointer is
  released.
**/
#pragma once

#include <Cxx/Edk2.h>

namespace vk {

template <typename T, VOID (*Free)(T *)>
class Owner {
public:
  constexpr Owner () noexcept = default;
  explicit Owner (T *Pointer) noexcept : mPointer (Pointer) {}
  Owner (const Owner &) = delete;
  Owner &operator= (const Owner &) = delete;
  Owner (Owner &&Other) noexcept : mPointer (Other.Release ()) {}
  Owner &operator= (Owner &&Other) noexcept
  {
    if (this != &Other) {
      Reset (Other.Release ());
    }
    return *this;
  }

  ~Owner () { Reset (); }

  T *Get () const noexcept { return mPointer; }
  T *operator-> () const noexcept { return mPointer; }
  explicit operator bool () const noexcept { return mPointer != nullptr; }

  // For out parameters of calls that allocate or open (LocateHandleBuffer,
  // ReadSection, GetGlyph); the callee finds a null pointer there.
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
      Free (mPointer);
    }
    mPointer = Pointer;
  }

private:
  T    *mPointer = nullptr;
};

}  // namespace vk
