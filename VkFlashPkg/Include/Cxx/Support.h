/** @file
  Small C++ helpers that need no runtime: moves, array sizes, CHAR16 literals,
  owners that release on scope exit and bounded views over untrusted bytes.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

namespace vk {

template <typename T> struct RemoveReference { using Type = T; };
template <typename T> struct RemoveReference<T &> { using Type = T; };
template <typename T> struct RemoveReference<T &&> { using Type = T; };

template <typename T>
constexpr typename RemoveReference<T>::Type &&Move (T &&Value) noexcept
{
  return static_cast<typename RemoveReference<T>::Type &&>(Value);
}

template <typename T, UINTN N>
constexpr UINTN ArraySize (const T (&)[N]) noexcept
{
  return N;
}

//
// L"..." is wchar_t (four bytes on GCC); UEFI wants two-byte CHAR16. A literal
// is converted once, at compile time, into static constant storage.
//
template <UINTN N>
struct WideText {
  CHAR16    Text[N];
};

template <UINTN N>
constexpr WideText<N> MakeWide (const char16_t (&Source)[N]) noexcept
{
  WideText<N> Result{};
  for (UINTN Index = 0; Index < N; Index++) {
    Result.Text[Index] = static_cast<CHAR16>(Source[Index]);
  }
  return Result;
}

}  // namespace vk

//
// A CHAR16 string literal usable where EDK II wants CHAR16 * (the callee only
// reads it). Example: VK_WSTR (u"SecureFlashInfo").
//
#define VK_WSTR(Literal)                                                  \
  ([]() -> CHAR16 * {                                                     \
    static constexpr auto VkWide_ = ::vk::MakeWide (Literal);             \
    return const_cast<CHAR16 *>(VkWide_.Text);                            \
  }())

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

//
// Owner of pages from AllocatePages; frees them on scope exit.
//
class PagesOwner {
public:
  constexpr PagesOwner () noexcept = default;
  PagesOwner (EFI_PHYSICAL_ADDRESS Address, UINTN Pages) noexcept : mAddress (Address), mPages (Pages) {}
  PagesOwner (const PagesOwner &) = delete;
  PagesOwner &operator= (const PagesOwner &) = delete;
  PagesOwner (PagesOwner &&Other) noexcept : mAddress (Other.mAddress), mPages (Other.mPages)
  {
    Other.mAddress = 0;
    Other.mPages   = 0;
  }

  PagesOwner &operator= (PagesOwner &&Other) noexcept
  {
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
  explicit operator bool () const noexcept { return mPages != 0; }

  VOID Reset () noexcept
  {
    if (mPages != 0) {
      (void)gBS->FreePages (mAddress, mPages);
    }
    mAddress = 0;
    mPages = 0;
  }

private:
  EFI_PHYSICAL_ADDRESS    mAddress = 0;
  UINTN                   mPages = 0;
};

//
// Raises the TPL for the lifetime of the object.
//
class TplGuard {
public:
  explicit TplGuard (EFI_TPL NewTpl) noexcept : mOldTpl (gBS->RaiseTPL (NewTpl)) {}
  TplGuard (const TplGuard &) = delete;
  TplGuard &operator= (const TplGuard &) = delete;
  ~TplGuard () { gBS->RestoreTPL (mOldTpl); }

private:
  EFI_TPL    mOldTpl;
};

//
// A read-only view of bytes that came from outside (an image, a packet, a
// record in flash). Every read is checked against the length; a read that
// does not fit fails instead of touching memory past the end.
//
class ByteView {
public:
  constexpr ByteView () noexcept = default;
  constexpr ByteView (const VOID *Data, UINTN Length) noexcept
    : mData (static_cast<const UINT8 *>(Data)), mLength (Data != nullptr ? Length : 0) {}

  constexpr const UINT8 *Data () const noexcept { return mData; }
  constexpr UINTN Length () const noexcept { return mLength; }

  constexpr bool Contains (UINTN Offset, UINTN Count) const noexcept
  {
    return Offset <= mLength && Count <= mLength - Offset;
  }

  // The bytes [Offset, Offset + Count), or an empty view when they do not fit.
  constexpr ByteView Sub (UINTN Offset, UINTN Count) const noexcept
  {
    return Contains (Offset, Count) ? ByteView (mData + Offset, Count) : ByteView ();
  }

  template <typename T>
  bool Read (UINTN Offset, T &Value) const noexcept
  {
    if (!Contains (Offset, sizeof (T))) {
      return false;
    }
    CopyMem (&Value, mData + Offset, sizeof (T));
    return true;
  }

private:
  const UINT8    *mData = nullptr;
  UINTN          mLength = 0;
};

}  // namespace vk
