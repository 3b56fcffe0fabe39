/** @file
  Small C++ helpers that need no runtime: moves, array sizes, CHAR16 literals,
  the owners (one header each, included here) and bounded views over
  untrusted bytes.
**/
#pragma once

#include <Cxx/Edk2.h>
#include <Cxx/PagesOwner.h>
#include <Cxx/PoolPtr.h>
#include <Cxx/TplGuard.h>

extern "C" {
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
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
