/** @file
  The search for version tags in an update image: for each tag, the first
  offset at which all its bytes match, trying only offsets where the whole tag
  fits. Several tags are found in one pass over the image.

  On X64 the pass looks at sixteen offsets at a time with SSE2 (which every
  X64 UEFI environment has enabled): an offset is a candidate only where the
  tag's first, second and last bytes all sit, so erased flash, runs of one
  byte and near misses that differ at the end cost no more than plain data. A
  candidate then costs at most one compare of the tag. Elsewhere the search
  tries every offset.
**/
#pragma once

#include <Cxx/Support.h>

namespace vk {

struct TagText {
  const CHAR8    *text;
  UINTN          length;   // at least 1
};

constexpr UINTN kMaxTagsPerPass = 4;

inline bool TagMatchesAt (const UINT8 *At, const TagText &Tag)
{
  for (UINTN Index = 0; Index < Tag.length; Index++) {
    if (At[Index] != static_cast<UINT8>(Tag.text[Index])) {
      return false;
    }
  }
  return true;
}

namespace detail {

// Tries offset At for every tag still looked for; records a match.
inline VOID TryOffset (const UINT8 *Data, UINTN Length, UINTN At, const TagText *Tags, UINTN Count, UINTN *Offsets,
                       bool *Found, UINTN &Left)
{
  for (UINTN Tag = 0; Tag < Count; Tag++) {
    if (!Found[Tag] && Tags[Tag].length <= Length - At && TagMatchesAt (Data + At, Tags[Tag])) {
      Offsets[Tag] = At;
      Found[Tag]   = true;
      Left--;
    }
  }
}

#if defined (__SSE2__)
typedef UINT8 Vector16 __attribute__ ((vector_size (16)));
typedef UINT8 Unaligned16 __attribute__ ((vector_size (16), aligned (1), may_alias));
typedef char  Signed16 __attribute__ ((vector_size (16)));

inline Vector16 Load16 (const UINT8 *At)
{
  return *reinterpret_cast<const Unaligned16 *>(At);
}

inline Vector16 Splat16 (CHAR8 Byte)
{
  return Vector16{} + static_cast<UINT8>(Byte);
}

inline UINT32 Bits16 (Vector16 Lanes)
{
  return static_cast<UINT32>(__builtin_ia32_pmovmskb128 (reinterpret_cast<Signed16>(Lanes)));
}

//
// The bytes of a tag that make an offset a candidate: the first two and the
// last two. With the last two in place, an input dense with candidates is one
// dense with the tag's ending too, on which no search can skip ahead.
//
struct Probe {
  Vector16    bytes[4];
  UINTN       at[4];
  Vector16    wanted;   // all ones while the tag is looked for
};

inline Probe MakeProbe (const TagText &Tag, bool Found)
{
  Probe P;
  const UINTN Length  = Tag.length == 0 ? 1 : Tag.length;
  const UINTN At[4]   = { 0, Length > 1 ? UINTN (1) : UINTN (0), Length > 2 ? Length - 2 : UINTN (0), Length - 1 };
  for (UINTN Index = 0; Index < 4; Index++) {
    P.at[Index]    = At[Index];
    P.bytes[Index] = Splat16 (Tag.text[At[Index]]);
  }
  P.wanted = Found ? Vector16{} : Splat16 (static_cast<CHAR8>(0xFF));
  return P;
}

//
// The first and the second bytes that any of the tags starts with, each
// value once: an offset whose two bytes are in neither set is no candidate of
// any tag, which one quick look decides for most of an image.
//
struct Prefilter {
  Vector16    first[kMaxTagsPerPass];
  Vector16    second[kMaxTagsPerPass];
  UINTN       firstCount;
  UINTN       secondCount;
};

inline VOID AddOnce (Vector16 *Set, UINTN &Count, CHAR8 Byte)
{
  const Vector16 Value = Splat16 (Byte);
  for (UINTN Index = 0; Index < Count; Index++) {
    if (Bits16 (reinterpret_cast<Vector16>(Set[Index] == Value)) == 0xFFFF) {
      return;
    }
  }
  Set[Count++] = Value;
}

inline Prefilter MakePrefilter (const Probe *Probes, UINTN Count)
{
  Prefilter F{};
  for (UINTN Tag = 0; Tag < Count; Tag++) {
    AddOnce (F.first, F.firstCount, static_cast<CHAR8>(Probes[Tag].bytes[0][0]));
    AddOnce (F.second, F.secondCount, static_cast<CHAR8>(Probes[Tag].bytes[1][0]));
  }
  return F;
}

inline Vector16 AnyOf (const UINT8 *Block, const Vector16 *Set, UINTN Count)
{
  const Vector16 Bytes = Load16 (Block);
  Vector16       Lanes = reinterpret_cast<Vector16>(Bytes == Set[0]);
  for (UINTN Index = 1; Index < Count; Index++) {
    Lanes |= reinterpret_cast<Vector16>(Bytes == Set[Index]);
  }
  return Lanes;
}

inline bool MayHoldCandidates (const UINT8 *Block, const Prefilter &F)
{
  return Bits16 (AnyOf (Block, F.first, F.firstCount) & AnyOf (Block + 1, F.second, F.secondCount)) != 0;
}

// All ones in the lanes of the sixteen offsets from Block that are candidates.
inline Vector16 Candidates (const UINT8 *Block, const Probe &P)
{
  Vector16 Lanes = P.wanted;
  for (UINTN Index = 0; Index < 4; Index++) {
    Lanes &= reinterpret_cast<Vector16>(Load16 (Block + P.at[Index]) == P.bytes[Index]);
  }
  return Lanes;
}
#endif

}  // namespace detail

/**
  Finds the first occurrence of each of Count tags (at most kMaxTagsPerPass)
  in Image with one pass. Found[i] tells whether tag i occurs whole; then
  Offsets[i] is its first offset. The pass ends once every tag is found.
**/
inline VOID FindTags (ByteView Image, const TagText *Tags, UINTN Count, UINTN *Offsets, bool *Found)
{
  UINTN Left     = 0;
  UINTN Longest  = 0;
  UINTN Shortest = MAX_UINTN;
  for (UINTN Tag = 0; Tag < Count; Tag++) {
    Found[Tag]   = Tags[Tag].length == 0 || Tags[Tag].length > Image.Length ();
    Offsets[Tag] = 0;
    if (!Found[Tag]) {
      Left++;
      Longest  = Tags[Tag].length > Longest ? Tags[Tag].length : Longest;
      Shortest = Tags[Tag].length < Shortest ? Tags[Tag].length : Shortest;
    }
  }
  // A tag that cannot occur is reported as not found, not as found at 0.
  bool Impossible[kMaxTagsPerPass] = {};
  for (UINTN Tag = 0; Tag < Count; Tag++) {
    Impossible[Tag] = Found[Tag];
  }
  const UINT8 *Data   = Image.Data ();
  const UINTN  Length = Image.Length ();
  UINTN        At     = 0;

#if defined (__SSE2__)
  using namespace detail;
  if (Left != 0 && Count <= kMaxTagsPerPass) {
    Probe Probes[kMaxTagsPerPass];
    for (UINTN Tag = 0; Tag < Count; Tag++) {
      Probes[Tag] = MakeProbe (Tags[Tag], Found[Tag]);
    }
    const Prefilter Filter = MakePrefilter (Probes, Count);
    // The prefilter asks for a tag's second byte one past the offset, which a
    // one-byte tag does not have.
    const bool Prefiltered = Count > 1 && Shortest >= 2;
    // Every load of a step stays inside the image: the step's last offset
    // plus the longest tag still fits.
    while (Left != 0 && Length - At >= 2 * 16 + Longest - 1) {
      if (Prefiltered && !MayHoldCandidates (Data + At, Filter) && !MayHoldCandidates (Data + At + 16, Filter)) {
        At += 2 * 16;
        continue;
      }
      Vector16 Low  = Vector16{};
      Vector16 High = Vector16{};
      for (UINTN Tag = 0; Tag < Count; Tag++) {
        Low  |= Candidates (Data + At, Probes[Tag]);
        High |= Candidates (Data + At + 16, Probes[Tag]);
      }
      UINT32 Mask = Bits16 (Low) | Bits16 (High) << 16;
      if (Mask != 0) {
        do {
          const UINTN Bit = static_cast<UINTN>(__builtin_ctz (Mask));
          Mask &= Mask - 1;
          TryOffset (Data, Length, At + Bit, Tags, Count, Offsets, Found, Left);
        } while (Mask != 0);
        for (UINTN Tag = 0; Tag < Count; Tag++) {
          Probes[Tag].wanted = Found[Tag] ? Vector16{} : Probes[Tag].wanted;
        }
      }
      At += 2 * 16;
    }
  }
#endif

  for (; Left != 0 && At < Length; At++) {
    detail::TryOffset (Data, Length, At, Tags, Count, Offsets, Found, Left);
  }
  for (UINTN Tag = 0; Tag < Count; Tag++) {
    Found[Tag] = Found[Tag] && !Impossible[Tag];
  }
}

// The tag's first offset in Image, or false when it does not occur whole.
inline bool FindTag (ByteView Image, const CHAR8 *Tag, UINTN TagLength, UINTN &Offset)
{
  const TagText Text = { Tag, TagLength };
  bool          Found = false;
  FindTags (Image, &Text, 1, &Offset, &Found);
  return Found;
}

}  // namespace vk
