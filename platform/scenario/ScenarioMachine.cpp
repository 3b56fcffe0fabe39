// machine: the parts of docs/scenario.md (the requester's record, variables,
// capsules, SMM, firmware volumes, the dispatcher's order, image security,
// Secure Boot's databases)
// and the device parts of the pages it links to.
#include "ScenarioReader.h"

#include <VkFlashNames.h>

#include "SignatureDatabase.h"

extern "C" {
#include <Guid/SecureFlashInfo.h>
}

namespace vk::platform::reader {

namespace {

// Names are checked one by one and refused at their index, such as "[2]". Order and repeats are
// kept as given, and kDriverInOrder may stand anywhere among the protocol names.
void ArchProtocols (const json &Value, const std::string &P, MachineConfig &Machine, const Context &)
{
  if (!Value.is_array ()) {
    Fail (P, "is an array of names");
  }
  // The given list replaces whatever order stood before, so an empty array leaves no entries at
  // all.
  Machine.archProtocolOrder.clear ();
  for (size_t I = 0; I < Value.size (); I++) {
    const std::string Name = Text (Value[I], P + "[" + std::to_string (I) + "]");
    if (Name != kDriverInOrder && !IsArchProtocolName (Name)) {
      Fail (P + "[" + std::to_string (I) + "]", "is not an architectural protocol or \"driver\"");
    }
    Machine.archProtocolOrder.push_back (Name);
  }
}

// The word must match exactly, case included. Any other word throws at the end, so Machine keeps
// its former policy only when the whole reading is refused.
void ImageSecurityOf (const json &Value, const std::string &Path, MachineConfig &Machine, const Context &)
{
  static constexpr std::pair<const char *, ImageSecurity> kVerdicts[] = {
    { "verify", ImageSecurity::kVerify }, { "accept", ImageSecurity::kAccept }, { "refuse", ImageSecurity::kRefuse },
    { "defer", ImageSecurity::kDefer }
  };
  const std::string Verdict = Text (Value, Path);
  for (const auto &[Name, Policy] : kVerdicts) {
    if (Verdict == Name) {
      Machine.imageSecurity = Policy;
      return;
    }
  }
  Fail (Path, "is \"verify\", \"accept\", \"refuse\" or \"defer\"");
}

// Secure Boot on, with the entries of db and dbx: certificate files (PEM or
// DER) and image hashes (a file of 32 bytes or of 64 hexadecimal digits, or
// the 64 digits themselves), as vkflash-image inspect takes them.
void SecureBootOf (const json &Value, const std::string &Path, MachineConfig &Machine, const Context &Ctx)
{
  Known (Value, Path, { "db", "dbx" });
  auto Db  = std::make_shared<vk::image::SignatureDatabase> ();
  auto Dbx = std::make_shared<vk::image::SignatureDatabase> ();
  // Into is a plain pointer into the two shared databases, which Db and Dbx go on owning until
  // they are moved into Machine below.
  for (auto [Key, Into] : { std::pair{ "db", Db.get () }, std::pair{ "dbx", Dbx.get () } }) {
    // A list left out gives an empty database, not a null one: an empty object still turns Secure
    // Boot on, with nothing allowed or forbidden.
    if (!Value.contains (Key)) {
      continue;
    }
    const std::string P = Path + "." + Key;
    const std::vector<std::string> Entries = TextList (Value[Key], P);
    for (size_t I = 0; I < Entries.size (); I++) {
      std::string Entry = Entries[I];
      // A hash written out as 64 digits must not get the base directory put before it. A relative
      // name does: with the base "/s", "keys/db.pem" becomes "/s/keys/db.pem".
      const bool Digits = Entry.size () == 64 && Entry.find_first_not_of ("0123456789abcdefABCDEF") == std::string::npos;
      if (!Digits && !Entry.empty () && Entry[0] != '/') {
        Entry = Ctx.baseDir + "/" + Entry;
      }
      if (std::string Why; !vk::image::AddSignatureEntry (Entry, *Into, Why)) {
        Fail (P + "[" + std::to_string (I) + "]", Why);
      }
    }
  }
  // Set only after both lists have been read, since a bad entry throws before this and leaves the
  // machine's former setting in place.
  Machine.secureBoot = { true, std::move (Db), std::move (Dbx) };
}

// The requester's record, as the variable SecureFlashInfo holds it.
void SecureFlashInfo (const json &I, const std::string &P, Scenario &S, const Context &)
{
  Known (I, P, { "image_size", "image_address", "update_pending", "image_compressed", "attributes" });
  // Every field has a default, so an empty object still makes a record: size and address 0,
  // UpdatePending 1, ImageCompressed 0 and attributes 7.
  SECURE_FLASH_INFO Info{};
  Info.ImageSize       = I.contains ("image_size") ? Narrow<UINT32> (I["image_size"], P + ".image_size") : 0;
  Info.ImageAddress    = I.contains ("image_address") ? Number (I["image_address"], P + ".image_address") : 0;
  Info.UpdatePending   = I.contains ("update_pending") ? Narrow<UINT8> (I["update_pending"], P + ".update_pending") : UINT8 (1);
  Info.ImageCompressed = I.contains ("image_compressed") ? Narrow<UINT8> (I["image_compressed"], P + ".image_compressed") : UINT8 (0);
  const uint32_t Attributes = I.contains ("attributes") ? Narrow<uint32_t> (I["attributes"], P + ".attributes") : 7u;
  // The variable's data are the bytes of the struct as it lies in memory, so its layout and byte
  // order are those of SECURE_FLASH_INFO in this build.
  const auto *Raw = reinterpret_cast<const uint8_t *>(&Info);
  S.variables.emplace_back (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo, Attributes, Bytes (Raw, Raw + sizeof (Info)));
}

// Entries are appended, where List would clear the vector first. That matters because
// kMachineFields reads secure_flash_info before variables, and clearing here would drop the record
// it added.
void Variables (const json &List, const std::string &Path, Scenario &S, const Context &Ctx)
{
  if (!List.is_array ()) {
    Fail (Path, "must be an array");
  }
  for (size_t I = 0; I < List.size (); I++) {
    const std::string P = Path + "[" + std::to_string (I) + "]";
    Known (List[I], P, { "name", "guid", "attributes", "data", "file", "size", "fill" });
    // Presence is tested before the keys are used below, because operator[] on a const json does
    // not cope with a missing key.
    if (!List[I].contains ("name") || !List[I].contains ("guid")) {
      Fail (P, "needs name and guid");
    }
    const uint32_t Attributes = List[I].contains ("attributes") ? Narrow<uint32_t> (List[I]["attributes"], P + ".attributes") : 7u;
    // With none of data, file or size, Payload returns no bytes and the variable is empty. Known
    // has already refused sample_image, which Payload would otherwise take.
    S.variables.emplace_back (Guid (List[I]["guid"], P + ".guid"), Utf8ToUtf16 (Text (List[I]["name"], P + ".name")), Attributes,
                              Payload (List[I], P, Ctx.baseDir));
  }
}

// The content keys have no reader of their own; they are listed so that Check accepts them. The
// entry without a name then hands the whole object to Payload, after address has been read.
constexpr Field<CapsuleSpec> kCapsuleFields[] = {
  { "address", Int<&CapsuleSpec::address>, Absent::kRequired },
  { "data" }, { "file" }, { "size" }, { "fill" }, { "sample_image" },
  { nullptr, Contents<&CapsuleSpec::data> },
  { "length", Int<&CapsuleSpec::length> },
  { "region_pages", Int<&CapsuleSpec::regionPages> },
  { "region_type",
    [](const json &Value, const std::string &Path, CapsuleSpec &C, const Context &) { C.regionType = MemoryType (Value, Path); } },
};

// A switch left out keeps the default that SmmSpec gives it.
constexpr Field<SmmSpec> kSmmFields[] = {
  { "variable_protocol", Bool<&SmmSpec::variableProtocol> },
  { "write_gate", Bool<&SmmSpec::writeGate> },
  { "comm_buffer", Bool<&SmmSpec::commBuffer> },
  { "communication", Bool<&SmmSpec::communication> },
  { "comm_buffer_null", Bool<&SmmSpec::commBufferNull> },
  { "comm_buffer_size", Int<&SmmSpec::commBufferSize> },
};

// sample_image is not listed, so Check refuses it in a section before Payload could see it.
constexpr Field<FvSection> kSectionFields[] = {
  { "type", Int<&FvSection::type> },
  { "data" }, { "file" }, { "size" }, { "fill" },
  { nullptr, Contents<&FvSection::data> },
};

// A missing guid is handed to the Guid reader as null instead of being skipped, while missing
// sections leave the file's default list.
constexpr Field<FvFile> kFvFileFields[] = {
  { "guid", GuidOf<&FvFile::name>, Absent::kNull },
  { "sections", List<Walked<FvSection, kSectionFields>, &FvFile::sections> },
};

// The three tables nest, volume to file to section, and each takes the one before it as a template
// argument, so the inner ones must come first. The path grows along the way, as in
// "firmware_volumes[0].files[1].sections[2].type".
constexpr Field<FirmwareVolumeSpec> kFirmwareVolumeFields[] = {
  { "files", List<Walked<FvFile, kFvFileFields>, &FirmwareVolumeSpec::files> },
};

// In the order the parts have always been read: of two bad parts, the
// first here is named.
constexpr Field<Scenario> kMachineFields[] = {
  { "volumes_on_connect", Bool<&Scenario::machine, &MachineConfig::volumesOnConnect> },
  { "architectural_protocols", Into<ArchProtocols, &Scenario::machine> },
  { "image_security", Into<ImageSecurityOf, &Scenario::machine> },
  { "defers_third_party_images", Bool<&Scenario::machine, &MachineConfig::defersThirdPartyImages> },
  { "secure_boot", Into<SecureBootOf, &Scenario::machine> },
  { "ec", Into<ReadEc, &Scenario::machine, &MachineConfig::ec> },
  { "pd", Into<ReadPds, &Scenario::machine, &MachineConfig::pds> },
  { "pcie", Into<ReadPcie, &Scenario::machine, &MachineConfig::pcie> },
  { "consoles", Into<ReadConsoles, &Scenario::machine, &MachineConfig::consoles> },
  { "pci", Into<ReadPciFunctions, &Scenario::machine, &MachineConfig::pci> },
  { "dispatch", Into<ReadDispatch, &Scenario::machine, &MachineConfig::dispatch> },
  { "telsi", Into<ReadTelsi, &Scenario::machine, &MachineConfig::telsi> },
  { "lock_box", Into<ReadLockBox, &Scenario::machine, &MachineConfig::lockBox> },
  { "display", Into<ReadDisplay, &Scenario::machine, &MachineConfig::display> },
  { "flash", Into<ReadFlash, &Scenario::machine, &MachineConfig::flash> },
  { "flash_tool", Into<ReadFlashTool, &Scenario::machine, &MachineConfig::flashTool> },
  { "boot_mode", Int<&Scenario::machine, &MachineConfig::bootMode> },
  { "hob_list", Bool<&Scenario::machine, &MachineConfig::hobList> },
  { "secure_flash_info", SecureFlashInfo },
  { "variables", Variables },
  { "capsules", List<Walked<CapsuleSpec, kCapsuleFields>, &Scenario::machine, &MachineConfig::capsules> },
  { "smm", Into<Walked<SmmSpec, kSmmFields>, &Scenario::machine, &MachineConfig::smm> },
  { "file_systems", Into<ReadFileSystems, &Scenario::machine, &MachineConfig::fileSystems> },
  { "firmware_volumes", List<Walked<FirmwareVolumeSpec, kFirmwareVolumeFields>, &Scenario::machine, &MachineConfig::volumes> },
};

}  // namespace

// Walk checks all the keys before it reads a field, so an unknown key is refused with Target
// untouched. A bad value throws midway, and Target then holds the parts read before it.
void ReadMachine (const json &Value, const std::string &Path, Scenario &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kMachineFields);
}

}  // namespace vk::platform::reader
