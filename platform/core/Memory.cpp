/*
 * Keeps the machine's memory in three parts: a fixed block of host address space that serves as
 * RAM, a page map that gives each range a UEFI type, and a pool that hands out host heap blocks.
 * The map only does the accounting and never touches the bytes. Its changes go through SetType,
 * which cuts the old ranges and has Normalize restore the order that the lookups depend on.
 * Allocate and Free test a range with AllOfType before they retype it. The pool is separate from
 * the map, so its blocks do not show up there.
 */
#include "Memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

namespace vk::platform {

namespace {

// Below 2 GiB, which AddressSanitizer leaves to the program, and fixed so
// that addresses in reports are the same on every run.
constexpr uint64_t kArenaBase = 0x10000000;
// 1 GiB, so the arena ends at 0x50000000, still below the 2 GiB line.
constexpr uint64_t kArenaSize = 0x40000000;

}  // namespace

RamArena &RamArena::Get ()
{
  // Built on first use and shared by the whole process; if the mapping fails, the exception
  // reaches the caller and the next call tries again.
  static RamArena Arena;
  return Arena;
}

RamArena::RamArena ()
{
  // NORESERVE lets the full size be mapped without setting swap aside for it, and FIXED_NOREPLACE
  // refuses to displace an existing mapping.
  void *Mapped = mmap (reinterpret_cast<void *>(kArenaBase), kArenaSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that does not know FIXED_NOREPLACE treats the address as a hint and may map
  // elsewhere, so the result is compared too.
  if (Mapped == MAP_FAILED || reinterpret_cast<uint64_t>(Mapped) != kArenaBase) {
    throw PlatformError ("cannot map the RAM arena at 0x10000000");
  }
  mBase = kArenaBase;
  mSize = kArenaSize;
}

void RamArena::Clear ()
{
  // Hands the pages back; they read as zero again, like RAM after power-up.
  madvise (reinterpret_cast<void *>(mBase), mSize, MADV_DONTNEED);
}

// Starts over with one free range over the whole span, forgetting all earlier allocations.
void MemoryMap::Reset (uint64_t Base, uint64_t Size)
{
  mBase = Base;
  mEnd  = Base + Size;
  mRanges.assign (1, MemoryRange{ Base, Size / kPageSize, EfiConventionalMemory });
}

// Retypes pages whatever they were before, without checking bounds or the old type; Allocate and
// Free do that first. Retyping 2 pages at 0x10001000 in a free range from 0x10000000 leaves 1 free
// page before them and the rest from 0x10003000, with 4 KiB pages.
void MemoryMap::SetType (uint64_t Start, uint64_t Pages, EFI_MEMORY_TYPE Type)
{
  const uint64_t End = Start + Pages * kPageSize;
  std::vector<MemoryRange> Result;
  for (const MemoryRange &Range : mRanges) {
    const uint64_t RangeEnd = Range.start + Range.pages * kPageSize;
    if (RangeEnd <= Start || Range.start >= End) {
      Result.push_back (Range);
      continue;
    }
    // Both tests can hold for one range, when the new one lies strictly inside it; the range then
    // leaves a piece on each side.
    if (Range.start < Start) {
      Result.push_back ({ Range.start, (Start - Range.start) / kPageSize, Range.type });
    }
    if (RangeEnd > End) {
      Result.push_back ({ End, (RangeEnd - End) / kPageSize, Range.type });
    }
  }
  Result.push_back ({ Start, Pages, Type });
  mRanges = std::move (Result);
  Normalize ();
}

// Restores the map's invariant: sorted by start, no empty ranges, and no two touching ranges of
// the same type. AllOfType needs the order, and Allocate needs the merging to see a large free
// block as one range.
void MemoryMap::Normalize ()
{
  std::sort (mRanges.begin (), mRanges.end (), [](const MemoryRange &A, const MemoryRange &B) { return A.start < B.start; });
  std::vector<MemoryRange> Merged;
  for (const MemoryRange &Range : mRanges) {
    if (Range.pages == 0) {
      continue;
    }
    if (!Merged.empty () && Merged.back ().type == Range.type
        && Merged.back ().start + Merged.back ().pages * kPageSize == Range.start)
    {
      Merged.back ().pages += Range.pages;
    } else {
      Merged.push_back (Range);
    }
  }
  mRanges = std::move (Merged);
}

// True if the range lies inside the map without gaps and is entirely free, or entirely not free.
// Allocated pages may differ in type among themselves. Callers rule out zero pages beforehand.
bool MemoryMap::AllOfType (uint64_t Start, uint64_t Pages, bool WantFree) const
{
  // The page count is compared by division first, so that the multiplication in the last test
  // cannot overflow nor the subtraction wrap.
  if (Start < mBase || Pages > (mEnd - mBase) / kPageSize || Start > mEnd - Pages * kPageSize) {
    return false;
  }
  uint64_t Cursor = Start;
  const uint64_t End = Start + Pages * kPageSize;
  for (const MemoryRange &Range : mRanges) {
    const uint64_t RangeEnd = Range.start + Range.pages * kPageSize;
    if (RangeEnd <= Cursor || Range.start >= End) {
      continue;
    }
    // Cursor marks how far the range is covered; a range that starts beyond it leaves a hole that
    // the map does not describe.
    if (Range.start > Cursor) {
      return false;
    }
    if ((Range.type == EfiConventionalMemory) != WantFree) {
      return false;
    }
    Cursor = RangeEnd;
    if (Cursor >= End) {
      return true;
    }
  }
  return Cursor >= End;
}

// Address is an input for a fixed address or an upper limit, and is written only when the
// any-address or limit search succeeds.
EFI_STATUS MemoryMap::Allocate (EFI_ALLOCATE_TYPE How, EFI_MEMORY_TYPE Type, uint64_t Pages, uint64_t &Address)
{
  // Free memory cannot be requested as a type, and values from the end of the standard types up to
  // 0x6FFFFFFF are reserved; 0x70000000 and above are for OEM and OS loader use.
  if (Type == EfiConventionalMemory || Type == EfiPersistentMemory || (Type >= EfiMaxMemoryType && Type < 0x70000000)) {
    return EFI_INVALID_PARAMETER;
  }
  if (How > AllocateAddress) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pages == 0) {
    return EFI_NOT_FOUND;
  }
  if (How == AllocateAddress) {
    if ((Address & (kPageSize - 1)) != 0) {
      return EFI_NOT_FOUND;
    }
    if (!AllOfType (Address, Pages, true)) {
      return EFI_NOT_FOUND;
    }
    SetType (Address, Pages, Type);
    return EFI_SUCCESS;
  }
  const uint64_t Limit = How == AllocateMaxAddress ? Address : UINT64_MAX;
  // Top-down, as the DXE core does.
  for (auto It = mRanges.rbegin (); It != mRanges.rend (); ++It) {
    if (It->type != EfiConventionalMemory || It->pages < Pages) {
      continue;
    }
    uint64_t End = It->start + It->pages * kPageSize;
    if (Limit != UINT64_MAX) {
      // The limit is the last usable byte, so one is added before rounding down. With 4 KiB pages,
      // 0x1FFFFFFF allows an end of 0x20000000, but 0x1FFFF800 only 0x1FFFF000. Skipping the
      // maximum value avoids wrapping to 0.
      End = std::min (End, (Limit + 1) & ~(kPageSize - 1));
    }
    // The limit can cut the range too short, or even fall below its start; a lower range may still
    // fit.
    if (End < It->start + Pages * kPageSize) {
      continue;
    }
    const uint64_t Start = End - Pages * kPageSize;
    // This replaces the vector being iterated, so the iterator is dead afterwards and the function
    // must return.
    SetType (Start, Pages, Type);
    Address = Start;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

// Gives back any allocated pages, even part of an allocation or several neighbouring ones; a range
// with a free page in it is refused as a whole.
EFI_STATUS MemoryMap::Free (uint64_t Address, uint64_t Pages)
{
  if ((Address & (kPageSize - 1)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Pages == 0 || !AllOfType (Address, Pages, false)) {
    return EFI_NOT_FOUND;
  }
  SetType (Address, Pages, EfiConventionalMemory);
  return EFI_SUCCESS;
}

bool MemoryMap::TypeAt (uint64_t Address, EFI_MEMORY_TYPE &Type) const
{
  for (const MemoryRange &Range : mRanges) {
    if (Address >= Range.start && Address - Range.start < Range.pages * kPageSize) {
      Type = Range.type;
      return true;
    }
  }
  return false;
}

// Tests every page the bytes touch: 2 bytes at 0x10000FFF span two 4 KiB pages, and both must be
// allocated. An empty or wrapping range counts as not allocated.
bool MemoryMap::IsAllocated (uint64_t Address, uint64_t Length) const
{
  if (Length == 0) {
    return false;
  }
  const uint64_t First = Address & ~(kPageSize - 1);
  if (Address + Length < Address) {
    return false;
  }
  const uint64_t Last = (Address + Length + kPageSize - 1) & ~(kPageSize - 1);
  return AllOfType (First, (Last - First) / kPageSize, false);
}

std::vector<std::pair<MemoryRange, EFI_MEMORY_TYPE>> MemoryMap::Changes (const MemoryMap &Before, const MemoryMap &After)
{
  // Walk the boundaries of both maps; each piece has one type on each side.
  std::vector<uint64_t> Cuts;
  for (const auto *Map : { &Before, &After }) {
    for (const MemoryRange &Range : Map->mRanges) {
      Cuts.push_back (Range.start);
      Cuts.push_back (Range.start + Range.pages * kPageSize);
    }
  }
  std::sort (Cuts.begin (), Cuts.end ());
  Cuts.erase (std::unique (Cuts.begin (), Cuts.end ()), Cuts.end ());
  std::vector<std::pair<MemoryRange, EFI_MEMORY_TYPE>> Result;
  for (size_t Index = 0; Index + 1 < Cuts.size (); Index++) {
    EFI_MEMORY_TYPE From, To;
    // No type changes between two neighbouring cuts, so the first address speaks for the whole
    // piece. Pieces that either map does not cover are left out.
    if (!Before.TypeAt (Cuts[Index], From) || !After.TypeAt (Cuts[Index], To) || From == To) {
      continue;
    }
    const uint64_t Pages = (Cuts[Index + 1] - Cuts[Index]) / kPageSize;
    if (!Result.empty () && Result.back ().first.type == From && Result.back ().second == To
        && Result.back ().first.start + Result.back ().first.pages * kPageSize == Cuts[Index])
    {
      Result.back ().first.pages += Pages;
    } else {
      Result.push_back ({ MemoryRange{ Cuts[Index], Pages, From }, To });
    }
  }
  return Result;
}

Pool::~Pool ()
{
  ReleaseAll ();
}

void *Pool::Allocate (size_t Size, EFI_MEMORY_TYPE Type)
{
  // A capacity of 0 means no limit. Size is tested first so that the subtraction cannot wrap: with
  // capacity 100 and 60 bytes live, a request for 50 fails because 60 exceeds 50.
  if (capacity != 0 && (Size > capacity || mLiveBytes > capacity - Size)) {
    return nullptr;
  }
  // Pool is 8-byte aligned in UEFI; malloc gives 16.
  void *Buffer = std::malloc (Size == 0 ? 1 : Size);
  if (Buffer == nullptr) {
    return nullptr;
  }
  mBlocks[Buffer] = Block{ Size, Type };
  mLiveBytes += Size;
  // These two are running totals; Free lowers only the live bytes.
  allocations++;
  allocatedBytes += Size;
  return Buffer;
}

// Only the exact start of a live block is accepted, so a second free or a pointer into a block
// returns false and leaves the heap alone.
bool Pool::Free (void *Buffer)
{
  auto It = mBlocks.find (Buffer);
  if (It == mBlocks.end ()) {
    return false;
  }
  mLiveBytes -= It->second.size;
  std::free (Buffer);
  mBlocks.erase (It);
  return true;
}

// Returns 0 both for an unknown pointer and for an empty block, so it cannot tell whether a buffer
// is live.
size_t Pool::SizeOf (const void *Buffer) const
{
  auto It = mBlocks.find (const_cast<void *>(Buffer));
  return It == mBlocks.end () ? 0 : It->second.size;
}

void Pool::ReleaseAll ()
{
  for (auto &Entry : mBlocks) {
    std::free (Entry.first);
  }
  mBlocks.clear ();
  mLiveBytes = 0;
}

const char *MemoryTypeName (EFI_MEMORY_TYPE Type)
{
  // Indexed by the enum's value, so the names must stay in the enum's order; values past the table
  // share one name.
  static const char *const kNames[] = {
    "EfiReservedMemoryType", "EfiLoaderCode", "EfiLoaderData", "EfiBootServicesCode", "EfiBootServicesData",
    "EfiRuntimeServicesCode", "EfiRuntimeServicesData", "EfiConventionalMemory", "EfiUnusableMemory",
    "EfiACPIReclaimMemory", "EfiACPIMemoryNVS", "EfiMemoryMappedIO", "EfiMemoryMappedIOPortSpace",
    "EfiPalCode", "EfiPersistentMemory", "EfiUnacceptedMemoryType",
  };
  return static_cast<size_t>(Type) < sizeof (kNames) / sizeof (kNames[0]) ? kNames[Type] : "OemMemoryType";
}

}  // namespace vk::platform
