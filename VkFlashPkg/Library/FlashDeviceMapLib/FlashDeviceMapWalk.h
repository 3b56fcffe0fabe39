/** @file
  The checks and the walk over a flash device map as pure bytes: its header,
  signature and checksum, and its entries in map order. Nothing here looks
  the map up or keeps state.

  The header gives the map length, the offset of the first entry and the
  stride; the walk never leaves the map length, and a layout that would (a
  stride of 0, an entries offset past the end, an entry cut off by the end)
  is refused before any entry is visited.
**/
#pragma once

#include <Cxx/Support.h>

extern "C" {
#include <Library/BaseLib.h>
#include <Guid/FlashDeviceMap.h>
}

namespace vk::fdm {

inline FLASH_DEVICE_MAP_HEADER ReadHeader (const VOID *Map)
{
  FLASH_DEVICE_MAP_HEADER Header;
  CopyMem (&Header, Map, sizeof (Header));
  return Header;
}

inline bool SignatureOk (const VOID *Map)
{
  return Map != nullptr && ReadHeader (Map).Signature == FLASH_DEVICE_MAP_SIGNATURE;
}

// The checksum covers the header alone.
inline bool ChecksumOk (const VOID *Map)
{
  return CalculateSum8 (static_cast<const UINT8 *>(Map), sizeof (FLASH_DEVICE_MAP_HEADER)) == 0;
}

//
// Calls Visit for every entry in map order until it returns false. Returns
// false, before visiting anything, when the layout does not stay inside the
// map, so that no caller acts on a half-walked map.
//
template <typename Fn>
bool WalkEntries (const VOID *Map, Fn &&Visit)
{
  const FLASH_DEVICE_MAP_HEADER Header = ReadHeader (Map);
  if (Header.MapLength < sizeof (FLASH_DEVICE_MAP_HEADER) || Header.EntrySize == 0
      || Header.EntriesOffset > Header.MapLength)
  {
    return false;
  }
  const ByteView View (Map, Header.MapLength);
  for (UINT64 Offset = Header.EntriesOffset; Offset < Header.MapLength; Offset += Header.EntrySize) {
    if (!View.Contains (static_cast<UINTN>(Offset), sizeof (FLASH_DEVICE_MAP_ENTRY))) {
      return false;
    }
  }
  for (UINT64 Offset = Header.EntriesOffset; Offset < Header.MapLength; Offset += Header.EntrySize) {
    FLASH_DEVICE_MAP_ENTRY Entry;
    (void)View.Read (static_cast<UINTN>(Offset), Entry);
    if (!Visit (Entry)) {
      break;
    }
  }
  return true;
}

}  // namespace vk::fdm
