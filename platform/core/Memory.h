// Physical memory of the virtual machine: one RAM arena mapped at a fixed host
// address (physical address == host address, so the driver reads memory it
// was told about directly), the UEFI memory map over it, and boot-services
// pool.
#pragma once

#include <cstddef>
#include <map>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

constexpr uint64_t kPageSize = 4096;

// The RAM arena, mapped once per process and cleared at every boot.
class RamArena {
public:
  static RamArena &Get ();
  uint64_t Base () const { return mBase; }
  uint64_t Size () const { return mSize; }
  bool Contains (uint64_t Address, uint64_t Length) const
  {
    return Address >= mBase && Length <= mSize && Address - mBase <= mSize - Length;
  }
  void Clear ();

private:
  RamArena ();
  uint64_t mBase = 0;
  uint64_t mSize = 0;
};

struct MemoryRange {
  uint64_t         start = 0;
  uint64_t         pages = 0;
  EFI_MEMORY_TYPE  type = EfiConventionalMemory;
};

// The memory map: page-granular ranges with their types, kept sorted and
// merged. Allocation and freeing follow the UEFI rules.
class MemoryMap {
public:
  void Reset (uint64_t Base, uint64_t Size);
  // Sets the type of [Start, Start + Pages * 4 KiB), e.g. for memory that the
  // firmware allocated before the driver ran.
  void SetType (uint64_t Start, uint64_t Pages, EFI_MEMORY_TYPE Type);

  EFI_STATUS Allocate (EFI_ALLOCATE_TYPE How, EFI_MEMORY_TYPE Type, uint64_t Pages, uint64_t &Address);
  EFI_STATUS Free (uint64_t Address, uint64_t Pages);

  // The type of one page, or nullopt-like false when outside the map.
  bool TypeAt (uint64_t Address, EFI_MEMORY_TYPE &Type) const;
  // True when [Address, Address + Length) lies in memory the map describes
  // and none of it is free.
  bool IsAllocated (uint64_t Address, uint64_t Length) const;
  const std::vector<MemoryRange> &Ranges () const { return mRanges; }

  // The ranges whose type differs between two maps over the same memory.
  static std::vector<std::pair<MemoryRange, EFI_MEMORY_TYPE>> Changes (const MemoryMap &Before, const MemoryMap &After);

private:
  void Normalize ();
  bool AllOfType (uint64_t Start, uint64_t Pages, bool WantFree) const;
  std::vector<MemoryRange> mRanges;
  uint64_t mBase = 0;
  uint64_t mEnd = 0;
};

// Boot-services pool: host heap allocations, so AddressSanitizer checks every
// access to a pool buffer against its size.
class Pool {
public:
  ~Pool ();
  void *Allocate (size_t Size, EFI_MEMORY_TYPE Type);
  bool Free (void *Buffer);
  bool Owns (const void *Buffer) const { return mBlocks.count (const_cast<void *>(Buffer)) != 0; }
  size_t SizeOf (const void *Buffer) const;
  size_t LiveCount () const { return mBlocks.size (); }
  // Totals over the boot, for measuring what an operation costs.
  uint64_t allocations = 0;
  uint64_t allocatedBytes = 0;
  // Bytes the pool may hold at once, as a machine's memory bounds it; 0: as
  // much as the host gives.
  uint64_t capacity = 0;
  void ReleaseAll ();

private:
  struct Block {
    size_t           size;
    EFI_MEMORY_TYPE  type;
  };
  std::map<void *, Block> mBlocks;
  uint64_t mLiveBytes = 0;
};

const char *MemoryTypeName (EFI_MEMORY_TYPE Type);

}  // namespace vk::platform
