#include "HeldMemory.h"

#include <dlfcn.h>
#include <unwind.h>
#include <link.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Boot.h"
#include "Memory.h"
#include "Module.h"
#include "NativeImage.h"

namespace vk::platform {

namespace {

constexpr const char *kDriverName = "SecureFlashDxe";
constexpr int kMaxFrames = 48;

// Asked at every allocation: the module's own mapped range, not dladdr,
// which walks every loaded object.
bool FromDriver (Boot &Bt, const void *Caller)
{
  const Module *Driver = Bt.FindModule (kDriverName);
  return Driver != nullptr && Driver->Contains (Caller);
}

// The walk stops at a frame of a natively run image: its code has no
// unwind information the walk could step past it with, and the frames that
// name the allocation lie inside it anyway.
std::vector<void *> Frames ()
{
  std::vector<void *> Found;
  Found.reserve (kMaxFrames);
  _Unwind_Backtrace (
    [](_Unwind_Context *Context, void *Arg) -> _Unwind_Reason_Code {
      auto &List = *static_cast<std::vector<void *> *>(Arg);
      void *Ip   = reinterpret_cast<void *>(_Unwind_GetIP (Context));
      // The limit is tested before the push, so the list never outgrows the space reserved for it
      // and does not reallocate during the walk.
      if (Ip == nullptr || IsNativeCode (Ip) || List.size () >= static_cast<size_t>(kMaxFrames)) {
        return _URC_END_OF_STACK;
      }
      List.push_back (Ip);
      return _URC_NO_REASON;
    },
    &Found);
  return Found;
}

bool AllocationHelper (const std::string &Name)
{
  // rfind with position 0 is a starts-with test: AllocateZeroPool and InternalAllocatePool match,
  // MyAllocate does not. ReallocatePool is accepted anywhere in the name.
  return Name.rfind ("Allocate", 0) == 0 || Name.rfind ("InternalAllocate", 0) == 0 || Name.find ("ReallocatePool") != std::string::npos;
}

// The innermost frame that lies inside an exported driver function other
// than an allocation helper; functions local to a file are passed over, so
// such an allocation is named after the exported function that called them.
std::string Site (const Module *Driver, const std::vector<void *> &Frames)
{
  if (Driver == nullptr) {
    return "unknown";
  }
  const void *Base = Driver->Base ();
  for (void *Frame : Frames) {
    // dladdr1 searches the whole symbol table of the object a frame lies
    // in, the platform's included: frames outside the driver are passed over first.
    if (!Driver->Contains (Frame)) {
      continue;
    }
    Dl_info          Info{};
    ElfW(Sym)       *Symbol = nullptr;
    if (dladdr1 (Frame, &Info, reinterpret_cast<void **>(&Symbol), RTLD_DL_SYMENT) == 0 || Info.dli_fbase != Base
        || Symbol == nullptr || Info.dli_sname == nullptr)
    {
      continue;
    }
    const auto *Start = static_cast<const uint8_t *>(Info.dli_saddr);
    const auto *At    = static_cast<const uint8_t *>(Frame);
    if (At <= Start || static_cast<size_t>(At - Start) > Symbol->st_size) {
      continue;
    }
    if (!AllocationHelper (Info.dli_sname)) {
      return Info.dli_sname;
    }
  }
  return "unknown";
}

}  // namespace

void HeldMemory::PoolAllocated (Boot &Bt, const void *Caller, void *Buffer, size_t Size, EFI_MEMORY_TYPE Type)
{
  if (Buffer != nullptr && FromDriver (Bt, Caller)) {
    mPool[Buffer] = Held{ mOrder++, Size, Type, Frames () };
  }
}

void HeldMemory::PoolFreed (void *Buffer)
{
  // Erasing an unknown address does nothing, so blocks that were never entered can be passed here
  // too.
  mPool.erase (Buffer);
}

void HeldMemory::PagesAllocated (Boot &Bt, const void *Caller, uint64_t Address, uint64_t Pages, EFI_MEMORY_TYPE Type)
{
  if (FromDriver (Bt, Caller)) {
    mPages[Address] = Held{ mOrder++, Pages, Type, Frames () };
  }
}

void HeldMemory::PagesFreed (uint64_t Address, uint64_t Pages)
{
  // A free of part of an allocation leaves the rest held.
  const uint64_t End = Address + Pages * kPageSize;
  // The remainders are collected aside because a front piece has the same key as the entry being
  // erased and would be lost with it. Freeing pages 4 and 5 of a 10-page range leaves a front of 4
  // pages and a back of 4.
  std::map<uint64_t, Held> Kept;
  for (auto It = mPages.begin (); It != mPages.end ();) {
    const uint64_t Start = It->first;
    const uint64_t Stop  = Start + It->second.size * kPageSize;
    // The ranges are half open, so one that merely touches the freed range is left alone.
    if (Stop <= Address || Start >= End) {
      ++It;
      continue;
    }
    if (Start < Address) {
      // The copy keeps order, type and frames, so both pieces still report the original allocation
      // site.
      Held Front = It->second;
      Front.size = (Address - Start) / kPageSize;
      Kept[Start] = Front;
    }
    if (Stop > End) {
      Held Back = It->second;
      Back.size = (Stop - End) / kPageSize;
      Kept[End] = Back;
    }
    It = mPages.erase (It);
  }
  mPages.insert (Kept.begin (), Kept.end ());
}

nlohmann::json HeldMemory::Report (Boot &Bt) const
{
  const Module *Driver = Bt.FindModule (kDriverName);
  std::vector<std::pair<uint64_t, nlohmann::json>> Pool, Pages;
  uint64_t Bytes = 0, PageCount = 0;
  for (const auto &[Buffer, H] : mPool) {
    Pool.push_back ({ H.order, { { "size", H.size }, { "type", MemoryTypeName (H.type) }, { "site", Site (Driver, H.frames) } } });
    Bytes += H.size;
  }
  for (const auto &[Address, H] : mPages) {
    Pages.push_back ({ H.order, { { "address", Address }, { "pages", H.size }, { "type", MemoryTypeName (H.type) },
                                  { "site", Site (Driver, H.frames) } } });
    PageCount += H.size;
  }
  auto Ordered = [](std::vector<std::pair<uint64_t, nlohmann::json>> &List) {
    std::sort (List.begin (), List.end (), [](const auto &A, const auto &B) { return A.first < B.first; });
    nlohmann::json Out = nlohmann::json::array ();
    for (auto &Entry : List) {
      Out.push_back (std::move (Entry.second));
    }
    return Out;
  };
  return { { "pool", Ordered (Pool) }, { "pages", Ordered (Pages) }, { "pool_count", Pool.size () }, { "pool_bytes", Bytes },
           { "page_count", PageCount } };
}

std::vector<void *> HeldMemory::PoolFrom (Boot &Bt, const std::string &Site) const
{
  const Module *Driver = Bt.FindModule (kDriverName);
  std::vector<std::pair<uint64_t, void *>> Found;
  for (const auto &[Buffer, H] : mPool) {
    if (vk::platform::Site (Driver, H.frames) == Site) {
      Found.push_back ({ H.order, const_cast<void *>(Buffer) });
    }
  }
  std::sort (Found.begin (), Found.end ());
  std::vector<void *> Blocks;
  for (const auto &Entry : Found) {
    Blocks.push_back (Entry.second);
  }
  return Blocks;
}

}  // namespace vk::platform
