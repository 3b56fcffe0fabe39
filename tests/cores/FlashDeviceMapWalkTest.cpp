// The flash device map's checks and entry walk compiled into the test itself:
// signature and header checksum, and layouts whose entries overlap, run past
// the map or never advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../../VkFlashPkg/Library/FlashDeviceMapLib/FlashDeviceMapWalk.h"

namespace vk::test {
namespace {

struct Layout {
  UINT32    mapLength;
  UINT32    entriesOffset;
  UINT32    entrySize;
};

// A map of the given layout whose bytes past the header are entries with
// RegionOffset = their own offset in the map, so a visit tells where it read.
std::vector<uint8_t> Map (const Layout &L, size_t Bytes)
{
  std::vector<uint8_t> M (Bytes, 0);
  for (size_t At = sizeof (FLASH_DEVICE_MAP_HEADER); At + sizeof (FLASH_DEVICE_MAP_ENTRY) <= Bytes; At++) {
    // Only where an entry of this layout starts does the marker matter.
    if (L.entrySize != 0 && At >= L.entriesOffset && (At - L.entriesOffset) % L.entrySize == 0) {
      const UINT64 Marker = At;
      std::memcpy (M.data () + At + OFFSET_OF (FLASH_DEVICE_MAP_ENTRY, RegionOffset), &Marker, sizeof (Marker));
    }
  }
  FLASH_DEVICE_MAP_HEADER Header{};
  Header.Signature     = FLASH_DEVICE_MAP_SIGNATURE;
  Header.MapLength     = L.mapLength;
  Header.EntriesOffset = L.entriesOffset;
  Header.EntrySize     = L.entrySize;
  Header.FlashBase     = 0xFF000000;
  std::memcpy (M.data (), &Header, sizeof (Header));
  M[OFFSET_OF (FLASH_DEVICE_MAP_HEADER, Reserved)] = CalculateCheckSum8 (M.data (), sizeof (Header));
  return M;
}

constexpr UINT32 kHead  = sizeof (FLASH_DEVICE_MAP_HEADER);
constexpr UINT32 kEntry = sizeof (FLASH_DEVICE_MAP_ENTRY);

TEST (FlashDeviceMapWalkCore, VisitsEveryEntryOrNoneWhenTheLayoutLeavesTheMap)
{
  struct Case {
    const char             *name;
    Layout                 layout;
    std::vector<UINT64>    visited;   // entry offsets; empty with usable false
    bool                   usable;
  };
  const Case Cases[] = {
    { "no entries", { kHead, kHead, kEntry }, {}, true },
    { "two entries back to back", { kHead + 2 * kEntry, kHead, kEntry }, { kHead, kHead + kEntry }, true },
    { "a stride wider than an entry", { kHead + 3 * kEntry, kHead, 2 * kEntry }, { kHead, kHead + 2 * kEntry }, true },
    // A stride shorter than an entry runs the last entries past the end.
    { "overlapping entries", { kHead + kEntry + 4, kHead, 4 }, {}, false },
    { "an entry cut off by the end", { kHead + kEntry + kEntry / 2, kHead, kEntry }, {}, false },
    { "a stride of 0", { kHead + kEntry, kHead, 0 }, {}, false },
    { "entries offset past the end", { kHead + kEntry, kHead + kEntry + 1, kEntry }, {}, false },
    { "entries offset at the end", { kHead + kEntry, kHead + kEntry, kEntry }, {}, true },
    { "map shorter than its header", { kHead - 1, kHead - 1, kEntry }, {}, false },
    // The map says where its entries are; one over the header's own bytes is read as one.
    { "an entry over the header", { kHead + kEntry, 0, kEntry + kHead }, { 0 }, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const std::vector<uint8_t> M = Map (C.layout, std::max<size_t> (C.layout.mapLength, kHead));
    ASSERT_TRUE (fdm::SignatureOk (M.data ()));
    ASSERT_TRUE (fdm::ChecksumOk (M.data ()));
    std::vector<UINT64> Visited;
    const bool Usable = fdm::WalkEntries (M.data (), [&](const FLASH_DEVICE_MAP_ENTRY &Entry) {
        Visited.push_back (Entry.RegionOffset);
        return true;
      });
    EXPECT_EQ (Usable, C.usable);
    EXPECT_EQ (Visited, C.visited);
  }
}

TEST (FlashDeviceMapWalkCore, WalkEndsWhenTheVisitSaysSo)
{
  const std::vector<uint8_t> M = Map ({ kHead + 3 * kEntry, kHead, kEntry }, kHead + 3 * kEntry);
  int Visits = 0;
  EXPECT_TRUE (fdm::WalkEntries (M.data (), [&](const FLASH_DEVICE_MAP_ENTRY &) { return ++Visits < 2; }));
  EXPECT_EQ (Visits, 2);
}

TEST (FlashDeviceMapWalkCore, SignatureAndChecksumAreTheHeadersAlone)
{
  const Layout L{ kHead + kEntry, kHead, kEntry };
  struct Case {
    const char  *name;
    size_t      at;       // byte changed
    uint8_t     flip;
    bool        signature;
    bool        checksum;
  };
  const Case Cases[] = {
    { "as made", 0, 0, true, true },
    { "a signature byte", 0, 0x20, false, false },
    { "the flash base", OFFSET_OF (FLASH_DEVICE_MAP_HEADER, FlashBase) + 7, 1, true, false },
    { "the checksum byte", OFFSET_OF (FLASH_DEVICE_MAP_HEADER, Reserved), 1, true, false },
    { "the last header byte", kHead - 1, 0x80, true, false },
    { "an entry byte", kHead, 0xFF, true, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    std::vector<uint8_t> M = Map (L, L.mapLength);
    M[C.at] ^= C.flip;
    EXPECT_EQ (fdm::SignatureOk (M.data ()), C.signature);
    EXPECT_EQ (fdm::ChecksumOk (M.data ()), C.checksum);
  }
  EXPECT_FALSE (fdm::SignatureOk (nullptr));
}

}  // namespace
}  // namespace vk::test
