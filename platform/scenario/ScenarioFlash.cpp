// machine.flash (the part, its map, the PSP) and machine.flash_tool
// (docs/scenario-flash.md).
#include "ScenarioReader.h"

#include <cstring>

#include "devices/FlashMapImage.h"

namespace vk::platform::reader {

namespace {

// The region types a map entry may give by name; any other GUID as Guid reads it.
const GuidAlias kRegionTypes[] = {
  { "bvdt", &gBvdtRegionTypeGuid },
  { "record_area", &gCapsuleFileRecordAreaGuid },
  { "autopad", &gAutoPadRegionTypeGuid },
};

// Names are tried first and a GUID second. Text refuses a value that is not a string before either
// is tried, and a text that matches no alias goes on to Guid, which reports the error if it is no
// GUID.
EFI_GUID RegionType (const json &Value, const std::string &Path)
{
  if (const EFI_GUID *Named = Alias (Text (Value, Path), kRegionTypes)) {
    return *Named;
  }
  return Guid (Value, Path);
}

constexpr Field<FlashMapEntry> kMapEntryFields[] = {
  { "type",
    [](const json &Value, const std::string &Path, FlashMapEntry &Entry, const Context &) {
      Entry.type = RegionType (Value, Path);
      // The comparison is on the GUID, so writing out the pad type's GUID gives the same id and
      // attributes as writing autopad. The id and attributes entries come later in the table, so
      // values given for them replace these two.
      if (SameGuid (Entry.type, gAutoPadRegionTypeGuid)) {
        Entry.id         = AutoPadId ();
        Entry.attributes = FLASH_DEVICE_MAP_ENTRY_SKIPPED;
      }
    },
    Absent::kNull },
  { "id",
    [](const json &Value, const std::string &Path, FlashMapEntry &Entry, const Context &) {
      const std::string Id = Text (Value, Path);
      // The length is checked before the copy because memcpy below trusts it. It counts bytes of
      // UTF-8, so an accented letter uses up two or more of the 16.
      if (Id.size () > 16) {
        Fail (Path, "at most 16 characters");
      }
      // Clearing first pads a short id with zero bytes and removes the pad id that the type entry
      // may have put there. An id of four letters is followed by zeros only.
      Entry.id = {};
      std::memcpy (Entry.id.data (), Id.data (), Id.size ());
    } },
  { "offset", Int<&FlashMapEntry::offset> },
  { "size", Int<&FlashMapEntry::size> },
  { "attributes", Int<&FlashMapEntry::attributes> },
};

constexpr Field<FlashMapImage> kFlashMapFields[] = {
  { "data" }, { "file" },
  { "flash_base", Int<&FlashMapImage::flashBase> },
  { "entries_offset", Int<&FlashMapImage::entriesOffset> },
  { "entry_size", Int<&FlashMapImage::entrySize> },
  { "map_length", Int<&FlashMapImage::mapLength> },
  { "checksum_skew", Int<&FlashMapImage::checksumSkew> },
  { "signature",
    [](const json &Value, const std::string &Path, FlashMapImage &Image, const Context &) {
      const std::string Sig = Text (Value, Path);
      // Exactly four bytes are copied into the signature in the order they are written, so the
      // text reads the same in memory whatever number it makes as an integer.
      if (Sig.size () != 4) {
        Fail (Path, "must be four characters");
      }
      std::memcpy (&Image.signature, Sig.data (), 4);
    } },
  { "entries", List<Walked<FlashMapEntry, kMapEntryFields>, &FlashMapImage::entries> },
};

// A flash device map: "data" (hex or file) as it stands, or built from entries.
void FlashMap (const json &Map, const std::string &Path, Bytes &Target, const Context &Ctx)
{
  // The key check covers both forms, so an unknown field is refused even when the map comes as raw
  // bytes. With data or file present the bytes are taken unchanged and the other fields, such as
  // entries or checksum_skew, have no effect.
  Check (Map, Path, kFlashMapFields);
  if (Map.contains ("data") || Map.contains ("file")) {
    Target = Payload (Map, Path, Ctx.baseDir);
    return;
  }
  FlashMapImage Image;
  // Set before Read so that it acts as a default which a flash_base in the document replaces.
  Image.flashBase = kFlashWindowBase;
  Read (Map, Path, Image, Ctx, kFlashMapFields);
  Target = Image.Build ();
}

using Content = std::pair<uint64_t, Bytes>;

// In this pair first is the offset and second the bytes. The range check is the last entry because
// it needs both of them filled in.
constexpr Field<Content> kContentFields[] = {
  { "offset", Int<&Content::first>, Absent::kNull },
  { "data" }, { "file" }, { "size" }, { "fill" },
  { nullptr, Contents<&Content::second> },
  { nullptr,
    [](const json &, const std::string &Path, Content &C, const Context &) {
      // The offset is tested first, so the subtraction cannot go below zero, and no sum is formed
      // that could overflow. In a 32 MiB part, offset 0x1FFFFF0 leaves room for 16 bytes: 16 pass
      // and 17 are refused.
      if (C.first > kFlashSize || C.second.size () > kFlashSize - C.first) {
        Fail (Path, "lies outside the 32 MiB part");
      }
    } },
};

constexpr std::pair<const char *, FlashSpec::MapVia> kMapVias[] = {
  { "guid_hob", FlashSpec::MapVia::kGuidHob },
  { "pointer_hob", FlashSpec::MapVia::kPointerHob },
  { "pcd", FlashSpec::MapVia::kPcd },
  { "none", FlashSpec::MapVia::kNone },
};

// A part's description. Its numbers are taken as they come (cut to their
// fields), for parts that must be wrong.
void FlashPart (const json &Value, const std::string &P, FlashPartSpec &Part, const Context &)
{
  Known (Value, P, { "token", "type", "device_id", "block_size", "block_count", "info", "type_data", "text1", "text2" });
  // Only the casts below cut a number down, after Number has read it in full. A block_size of
  // 65552 is thus stored as 16, the low 16 bits.
  auto Num = [&](const char *Key, uint64_t Default) { return Value.contains (Key) ? Number (Value[Key], P + "." + Key) : Default; };
  // This assigns the whole part, so it has to come before the info, type_data and text keys are
  // applied, or it would overwrite them.
  Part = StandardFlashPart (static_cast<uint32_t>(Num ("token", kDefaultPartToken)),
                            static_cast<uint32_t>(Num ("device_id", kStandardDeviceId)),
                            static_cast<uint16_t>(Num ("block_size", 16)), static_cast<uint16_t>(Num ("block_count", 8192)),
                            static_cast<uint8_t>(Num ("type", 3)));
  // A key has three outcomes: left out, it keeps what StandardFlashPart supplied; null empties the
  // optional; a hex string replaces the bytes. Decoding goes to a local buffer, so Out changes
  // only once the text has proved to be valid.
  auto Hex = [&](const char *Key, std::optional<Bytes> &Out) {
    if (!Value.contains (Key)) {
      return;
    }
    if (Value[Key].is_null ()) {
      Out.reset ();
      return;
    }
    Bytes Data;
    if (!FromHex (Text (Value[Key], P + "." + Key), Data)) {
      Fail (P + "." + Key, "must be hex bytes or null");
    }
    Out = Data;
  };
  Hex ("info", Part.info);
  Hex ("type_data", Part.typeData);
  // The character at index 4 of the key, 1 or 2, picks the field to fill. The text is copied
  // without a terminating zero.
  for (const char *Key : { "text1", "text2" }) {
    if (Value.contains (Key)) {
      const std::string T = Text (Value[Key], P + "." + Key);
      (Key[4] == '1' ? Part.text1 : Part.text2) = Bytes (T.begin (), T.end ());
    }
  }
}

// The two times are given in microseconds and kept in nanoseconds, so a hold_us of 5 is stored as
// 5000.
constexpr Field<PspSpec> kPspFields[] = {
  { "base_found", Bool<&PspSpec::baseFound> },
  { "mmio_base", Int<&PspSpec::mmioBase> },
  { "handshake_offset", Int<&PspSpec::handshakeOffset> },
  { "cpuid1_eax", Int<&PspSpec::cpuid1Eax> },
  { "hold_us", ScaledBy<1000, &PspSpec::holdNs> },
  { "request_every_us", ScaledBy<1000, &PspSpec::requestEveryNs> },
};

// FlashMap reads map, published_map and each element of earlier_map_hobs, so all of them accept
// the same two forms, raw bytes or entries.
constexpr Field<FlashSpec> kFlashFields[] = {
  { "present", Bool<&FlashSpec::present> },
  { "bios_version", String<&FlashSpec::biosVersion> },
  { "contents", List<Walked<Content, kContentFields>, &FlashSpec::contents> },
  { "map_via",
    [](const json &Value, const std::string &Path, FlashSpec &Desc, const Context &) {
      Desc.mapVia = Pick (Value, Path, kMapVias, "must be guid_hob, pointer_hob, pcd or none");
    } },
  { "map", Into<FlashMap, &FlashSpec::map> },
  { "earlier_map_hobs", List<FlashMap, &FlashSpec::earlierMapHobs> },
  { "map_address", Int<&FlashSpec::mapAddress> },
  { "published_map", Into<FlashMap, &FlashSpec::publishedMap> },
  { "pcd", Bool<&FlashSpec::pcd> },
  { "parts", List<FlashPart, &FlashSpec::parts> },
  { "last_chosen_token",
    [](const json &Value, const std::string &Path, FlashSpec &Desc, const Context &) {
      // Null and 0 mean different things: null leaves the optional empty, while 0 is stored as a
      // token.
      if (Value.is_null ()) {
        Desc.lastChosen.reset ();
      } else {
        Desc.lastChosen = Narrow<uint32_t> (Value, Path);
      }
    } },
  { "psp_switch", Int<&FlashSpec::pspSwitch> },
  { "flash_device_protocol", Bool<&FlashSpec::flashDeviceProtocol> },
  { "erase_write_protocol", Bool<&FlashSpec::eraseWriteProtocol> },
  { "fitted_device_id", Int<&FlashSpec::fittedDeviceId> },
  { "psp", Into<Walked<PspSpec, kPspFields>, &FlashSpec::psp> },
};

constexpr Field<FlashToolSpec> kFlashToolFields[] = {
  { "native", Bool<&FlashToolSpec::native> },
  { nullptr,
    [](const json &Object, const std::string &Path, FlashToolSpec &Desc, const Context &) {
      for (const char *Key : { "progress", "step_ms", "reset_calls", "action_byte", "status", "bios_version" }) {
        if (Desc.native && Object.contains (Key)) {
          Fail (Path + "." + Key, "a native tool's own code decides this; only power_cut_after goes with native");
        }
      }
    } },
  { "progress",
    [](const json &Value, const std::string &Path, FlashToolSpec &Desc, const Context &) {
      if (!Value.is_array ()) {
        Fail (Path, "must be an array");
      }
      // The array replaces any earlier progress values, and an empty one leaves none. The old
      // values are dropped only after the type check has passed.
      Desc.progress.clear ();
      for (size_t I = 0; I < Value.size (); I++) {
        Desc.progress.push_back (Number (Value[I], Path + "[" + std::to_string (I) + "]"));
      }
    } },
  { "step_ms", ScaledBy<1000000, &FlashToolSpec::stepNs> },
  { "reset_calls", Int<&FlashToolSpec::resetCalls> },
  { "action_byte", Int<&FlashToolSpec::actionByte> },
  { "power_cut_after", Int<&FlashToolSpec::powerCutAfter> },
  { "status", StatusOf<&FlashToolSpec::status> },
  { "bios_version", String<&FlashToolSpec::biosVersion> },
};

}  // namespace

void ReadFlash (const json &Value, const std::string &Path, FlashSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kFlashFields);
}

void ReadFlashTool (const json &Value, const std::string &Path, FlashToolSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kFlashToolFields);
}

}  // namespace vk::platform::reader
