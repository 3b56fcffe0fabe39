// Memory as EDK II's DXE core hands it out, and what the platform counts of
// it: freed and re-allocated memory never keeps its bytes, the map carries
// reserved and memory-mapped I/O ranges, and what the driver still holds at
// the end of a boot is reported.
#include "support/Harness.h"

#include "devices/FlashPart.h"

extern "C" {
#include <Library/MemoryAllocationLib.h>
}

namespace vk::test {
namespace {

using nlohmann::json;

bool Filled (const void *Buffer, size_t Size, uint8_t Value)
{
  const auto *Bytes = static_cast<const uint8_t *>(Buffer);
  return std::all_of (Bytes, Bytes + Size, [Value](uint8_t B) { return B == Value; });
}

// Pages given back and taken again, at the same address or with another
// type, hold none of what was written into them; neither does fresh pool.
TEST (PlatformMemory, FreedAndReallocatedMemoryIsPoisoned)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [](Boot &Bt) {
    EFI_BOOT_SERVICES *Bs = Bt.BootServices ();
    EFI_PHYSICAL_ADDRESS Address = 0;
    ASSERT_EQ (Bs->AllocatePages (AllocateAnyPages, EfiBootServicesData, 2, &Address), EFI_SUCCESS);
    auto *Page = reinterpret_cast<uint8_t *>(Address);
    EXPECT_FALSE (Filled (Page, 2 * platform::kPageSize, 0));
    std::memset (Page, 0x11, 2 * platform::kPageSize);
    ASSERT_EQ (Bs->FreePages (Address, 2), EFI_SUCCESS);
    EXPECT_FALSE (Filled (Page, 2 * platform::kPageSize, 0x11));
    EXPECT_TRUE (Filled (Page, 2 * platform::kPageSize, Page[0]));
    // Re-typed in place, as a driver keeps memory from being reused.
    std::memset (Page, 0x22, platform::kPageSize);
    EFI_PHYSICAL_ADDRESS Again = Address;
    ASSERT_EQ (Bs->AllocatePages (AllocateAddress, EfiReservedMemoryType, 2, &Again), EFI_SUCCESS);
    EXPECT_FALSE (std::find (Page, Page + platform::kPageSize, 0x22) != Page + platform::kPageSize);

    VOID *Pool = nullptr;
    ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 64, &Pool), EFI_SUCCESS);
    EXPECT_FALSE (Filled (Pool, 64, 0));
    std::memset (Pool, 0x33, 64);
    ASSERT_EQ (Bs->AllocatePool (EfiBootServicesData, 64, &Pool), EFI_SUCCESS);
    EXPECT_FALSE (std::find (static_cast<uint8_t *>(Pool), static_cast<uint8_t *>(Pool) + 64, 0x33) != static_cast<uint8_t *>(Pool) + 64);
  });
}

// The map has what a real one has around RAM: reserved memory at the bottom
// and the flash window as uncached runtime MMIO; neither is handed out.
TEST (PlatformMemory, MapHasReservedAndMmioRanges)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [](Boot &Bt) {
    EFI_BOOT_SERVICES *Bs = Bt.BootServices ();
    UINTN MapSize = 0, Key = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    ASSERT_EQ (Bs->GetMemoryMap (&MapSize, nullptr, &Key, &DescriptorSize, &Version), EFI_BUFFER_TOO_SMALL);
    // As the DXE core gives it: larger than the structure, so only code that
    // steps by DescriptorSize reads the map right.
    EXPECT_EQ (DescriptorSize, sizeof (EFI_MEMORY_DESCRIPTOR) + 8);
    std::vector<uint8_t> Map (MapSize);
    ASSERT_EQ (Bs->GetMemoryMap (&MapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data ()), &Key, &DescriptorSize, &Version),
               EFI_SUCCESS);
    bool Window = false, Reserved = false;
    for (size_t Offset = 0; Offset + DescriptorSize <= MapSize; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR D;
      std::memcpy (&D, Map.data () + Offset, sizeof (D));
      if (D.Type == EfiMemoryMappedIO && D.PhysicalStart == kFlashWindowBase && D.NumberOfPages == kFlashSize / platform::kPageSize) {
        Window = (D.Attribute & EFI_MEMORY_UC) != 0 && (D.Attribute & EFI_MEMORY_RUNTIME) != 0;
      }
      Reserved = Reserved || (D.Type == EfiReservedMemoryType && D.PhysicalStart == RamArena::Get ().Base ());
    }
    EXPECT_TRUE (Window);
    EXPECT_TRUE (Reserved);
    EFI_PHYSICAL_ADDRESS At = kFlashWindowBase;
    EXPECT_EQ (Bs->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &At), EFI_NOT_FOUND);
    At = RamArena::Get ().Base ();
    EXPECT_EQ (Bs->AllocatePages (AllocateAddress, EfiBootServicesData, 1, &At), EFI_NOT_FOUND);
    EXPECT_EQ (Bs->FreePages (kFlashWindowBase, 1), EFI_NOT_FOUND);
  });
}

// Only the driver's own allocations are counted, and a free takes them off.
TEST (PlatformMemory, DriverMemoryHeldAtTheEnd)
{
  Machine M{ MachineConfig{} };
  VOID *Kept = nullptr;
  const BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    const json Before = Bt.held.Report (Bt);
    auto *Allocate = Driver (Bt, seam::AllocatePool);
    auto *Free     = Driver (Bt, seam::FreePool);
    auto *Pages    = Driver (Bt, seam::AllocatePages);
    auto *FreeP    = Driver (Bt, seam::FreePages);
    Kept = Allocate (40);
    Free (Allocate (24));
    VOID *Three = Pages (3);
    FreeP (static_cast<uint8_t *>(Three) + platform::kPageSize, 1);   // the middle page only
    VOID *Platform = nullptr;
    ASSERT_EQ (Bt.BootServices ()->AllocatePool (EfiBootServicesData, 99, &Platform), EFI_SUCCESS);
    const json After = Bt.held.Report (Bt);
    EXPECT_EQ (After["pool_count"].get<size_t> (), Before["pool_count"].get<size_t> () + 1);
    EXPECT_EQ (After["pool_bytes"].get<uint64_t> (), Before["pool_bytes"].get<uint64_t> () + 40);
    EXPECT_EQ (After["page_count"].get<uint64_t> (), Before["page_count"].get<uint64_t> () + 2);
  });
  const json &Held = R.report["driver_memory_held"];
  ASSERT_FALSE (Held["pool"].empty ());
  EXPECT_EQ (Held["pool"].back ()["size"], 40);
  EXPECT_EQ (Held["pool"].back ()["type"], "EfiBootServicesData");
  ASSERT_EQ (Held["pages"].size (), 2u);
  EXPECT_EQ (Held["pages"][0]["pages"], 1);
  EXPECT_EQ (Held["pages"][1]["pages"], 1);
}

}  // namespace
}  // namespace vk::test
