/** @file
  The search for a version tag in an update image: the first offset at which
  all tag bytes match, trying only offsets where the whole tag fits. Linear in
  the image size: candidates are found eight bytes at a time by the tag's
  first byte, and each candidate costs at most the tag's length.
**/
#pragma once

#include <Cxx/Support.h>

namespace vk {

constexpr UINT64 kOnes8  = 0x0101010101010101ULL;
constexpr UINT64 kHighs8 = 0x8080808080808080ULL;

// Eight bytes little-endian, from any alignment; compilers fold this into one load.
inline UINT64 Load64 (const UINT8 *At)
{
  return static_cast<UINT64>(At[0]) | static_cast<UINT64>(At[1]) << 8 | static_cast<UINT64>(At[2]) << 16 |
         static_cast<UINT64>(At[3]) << 24 | static_cast<UINT64>(At[4]) << 32 | static_cast<UINT64>(At[5]) << 40 |
         static_cast<UINT64>(At[6]) << 48 | static_cast<UINT64>(At[7]) << 56;
}

inline bool TagMatchesAt (const UINT8 *At, const CHAR8 *Tag, UINTN TagLength)
{
  for (UINTN Index = 1; Index < TagLength; Index++) {
    if (At[Index] != static_cast<UINT8>(Tag[Index])) {
      return false;
    }
  }
  return true;
}

// The tag's offset in Image, or false when it does not occur whole.
inline bool FindTag (ByteView Image, const CHAR8 *Tag, UINTN TagLength, UINTN &Offset)
{
  if (TagLength == 0 || Image.Length () < TagLength) {
    return false;
  }
  const UINT8 *Data  = Image.Data ();
  const UINTN  Last  = Image.Length () - TagLength;   // last offset where the tag fits
  const UINT8  First = static_cast<UINT8>(Tag[0]);
  const UINT64 Pattern = kOnes8 * First;
  UINTN Index = 0;
  while (Index <= Last) {
    // Skip whole words that hold no candidate first byte.
    if (Last - Index >= 8) {
      const UINT64 Word = Load64 (Data + Index) ^ Pattern;
      if (((Word - kOnes8) & ~Word & kHighs8) == 0) {
        Index += 8;
        continue;
      }
    }
    if (Data[Index] == First && TagMatchesAt (Data + Index, Tag, TagLength)) {
      Offset = Index;
      return true;
    }
    Index++;
  }
  return false;
}

}  // namespace vk
