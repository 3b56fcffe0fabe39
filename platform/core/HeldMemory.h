// What the driver still holds when a boot ends: every pool block and every
// page allocation that the driver's own code made and never gave back, each
// with the size, the memory type and the driver function that asked for it
// (the innermost exported function of the driver on the allocating stack
// that is not an allocation helper). Allocations of the platform, of other
// modules and of the flash tool are not counted.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

class HeldMemory {
public:
  // Called by the pool and page services with the address their caller
  // returns to; allocations that do not come from the driver are ignored.
  void PoolAllocated (Boot &Bt, const void *Caller, void *Buffer, size_t Size, EFI_MEMORY_TYPE Type);
  void PoolFreed (void *Buffer);
  void PagesAllocated (Boot &Bt, const void *Caller, uint64_t Address, uint64_t Pages, EFI_MEMORY_TYPE Type);
  void PagesFreed (uint64_t Address, uint64_t Pages);

  // {"pool": [{"size", "type", "site"}], "pages": [{"address", "pages", "type", "site"}],
  //  "pool_count", "pool_bytes", "page_count"} in allocation order.
  nlohmann::json Report (Boot &Bt) const;

  // The pool blocks still held that the driver function Site asked for, in
  // allocation order.
  std::vector<void *> PoolFrom (Boot &Bt, const std::string &Site) const;

private:
  struct Held {
    uint64_t            order;
    uint64_t            size;   // bytes for pool, pages for pages
    EFI_MEMORY_TYPE     type;
    std::vector<void *> frames;
  };
  std::map<const void *, Held> mPool;
  std::map<uint64_t, Held>     mPages;
  uint64_t                     mOrder = 0;
};

}  // namespace vk::platform
