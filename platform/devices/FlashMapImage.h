// Flash device maps as bytes: the platform's own map and the maps tests hand
// it (bad signature, bad checksum, AUTOPAD entries, layouts that leave the map).
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include <vkplatform/Common.h>

extern "C" {
#include <Guid/FlashDeviceMap.h>
}

namespace vk::platform {

struct FlashMapEntry {
  EFI_GUID                  type{};
  std::array<uint8_t, 16>   id{};
  uint64_t                  offset = 0;
  uint64_t                  size = 0;
  uint32_t                  attributes = 0;
};

inline std::array<uint8_t, 16> AutoPadId ()
{
  std::array<uint8_t, 16> Id{};
  std::memcpy (Id.data (), "___AUTOPAD___", 13);
  return Id;
}

inline FlashMapEntry AutoPadEntry (uint64_t Offset, uint64_t Size)
{
  return FlashMapEntry{ gAutoPadRegionTypeGuid, AutoPadId (), Offset, Size, FLASH_DEVICE_MAP_ENTRY_SKIPPED };
}

struct FlashMapImage {
  uint64_t                     flashBase = 0;
  std::vector<FlashMapEntry>   entries;
  uint32_t                     entriesOffset = sizeof (FLASH_DEVICE_MAP_HEADER);
  uint32_t                     entrySize = sizeof (FLASH_DEVICE_MAP_ENTRY);
  uint32_t                     signature = FLASH_DEVICE_MAP_SIGNATURE;
  std::optional<uint32_t>      mapLength;      // the header's length; what the entries need when absent
  int                          checksumSkew = 0;  // added to the checksum byte: non-zero makes it wrong

  Bytes Build () const
  {
    // A stride of 0 (a broken header) still lays the entries out one after another.
    const size_t Stride = entrySize != 0 ? entrySize : sizeof (FLASH_DEVICE_MAP_ENTRY);
    const size_t Needed = entriesOffset + entries.size () * Stride;
    Bytes Map (std::max<size_t> (Needed, sizeof (FLASH_DEVICE_MAP_HEADER)), 0);
    FLASH_DEVICE_MAP_HEADER Header{};
    Header.Signature     = signature;
    Header.MapLength     = mapLength.value_or (static_cast<uint32_t>(Map.size ()));
    Header.EntriesOffset = entriesOffset;
    Header.EntrySize     = entrySize;
    Header.FlashBase     = flashBase;
    std::memcpy (Map.data (), &Header, sizeof (Header));
    for (size_t I = 0; I < entries.size (); I++) {
      FLASH_DEVICE_MAP_ENTRY Entry{};
      Entry.RegionType   = entries[I].type;
      std::memcpy (Entry.RegionId, entries[I].id.data (), 16);
      Entry.RegionOffset = entries[I].offset;
      Entry.RegionSize   = entries[I].size;
      Entry.Attributes   = entries[I].attributes;
      std::memcpy (Map.data () + entriesOffset + I * Stride, &Entry, std::min (sizeof (Entry), Stride));
    }
    // The unused header word carries the checksum correction.
    uint8_t Sum = 0;
    for (size_t I = 0; I < sizeof (FLASH_DEVICE_MAP_HEADER); I++) {
      Sum = static_cast<uint8_t>(Sum + Map[I]);
    }
    Map[OFFSET_OF (FLASH_DEVICE_MAP_HEADER, Reserved)] = static_cast<uint8_t>(-Sum + checksumSkew);
    return Map;
  }
};

}  // namespace vk::platform
