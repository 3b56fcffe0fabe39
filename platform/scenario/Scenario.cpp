#include "Scenario.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "devices/DevicePaths.h"
#include "devices/Display.h"
#include "SampleImage.h"
#include "devices/FlashMapImage.h"
#include <VkFlashNames.h>

extern "C" {
#include <Guid/UpdateCheckpoints.h>
#include <Guid/SecureFlashInfo.h>
}

namespace vk::platform {

namespace {

using nlohmann::json;

[[noreturn]] void Fail (const std::string &Path, const std::string &What)
{
  throw ScenarioError (Path + ": " + What);
}

void Known (const json &Object, const std::string &Path, std::initializer_list<const char *> Keys)
{
  if (!Object.is_object ()) {
    Fail (Path, "must be an object");
  }
  for (auto &[Key, Value] : Object.items ()) {
    bool Found = false;
    for (const char *K : Keys) {
      Found = Found || Key == K;
    }
    if (!Found) {
      Fail (Path + "." + Key, "unknown field");
    }
  }
}

uint64_t Number (const json &Value, const std::string &Path)
{
  if (Value.is_number_unsigned ()) {
    return Value.get<uint64_t> ();
  }
  if (Value.is_number_integer () && Value.get<int64_t> () >= 0) {
    return static_cast<uint64_t>(Value.get<int64_t> ());
  }
  if (Value.is_string ()) {
    const std::string Text = Value.get<std::string> ();
    try {
      size_t Used = 0;
      const uint64_t Result = std::stoull (Text, &Used, 0);
      if (Used == Text.size ()) {
        return Result;
      }
    } catch (const std::exception &) {
    }
  }
  Fail (Path, "must be a non-negative number or a \"0x...\" string");
}

// A number that must fit T; a larger one is refused rather than cut short.
template <typename T>
T Narrow (const json &Value, const std::string &Path)
{
  const uint64_t Result = Number (Value, Path);
  if (Result > static_cast<uint64_t>(std::numeric_limits<T>::max ())) {
    Fail (Path, "must be at most " + std::to_string (std::numeric_limits<T>::max ()));
  }
  return static_cast<T>(Result);
}

// Value x Unit, refused when the product does not fit 64 bits.
uint64_t Scaled (const json &Value, const std::string &Path, uint64_t Unit)
{
  const uint64_t Result = Number (Value, Path);
  if (Result > UINT64_MAX / Unit) {
    Fail (Path, "must be at most " + std::to_string (UINT64_MAX / Unit));
  }
  return Result * Unit;
}

// Object[Key] when it is an array, an empty array when it is absent.
const json &ArrayOf (const json &Object, const char *Key, const std::string &Path)
{
  static const json kEmpty = json::array ();
  if (!Object.contains (Key)) {
    return kEmpty;
  }
  if (!Object[Key].is_array ()) {
    Fail (Path + "." + Key, "must be an array");
  }
  return Object[Key];
}

bool Flag (const json &Value, const std::string &Path)
{
  if (!Value.is_boolean ()) {
    Fail (Path, "must be true or false");
  }
  return Value.get<bool> ();
}

std::string Text (const json &Value, const std::string &Path)
{
  if (!Value.is_string ()) {
    Fail (Path, "must be a string");
  }
  return Value.get<std::string> ();
}

EFI_GUID Guid (const json &Value, const std::string &Path)
{
  EFI_GUID Result{};
  const std::string T = Text (Value, Path);
  if (T == "update1") {
    return gUpdateCheckpoint1Guid;
  }
  if (T == "update2") {
    return gUpdateCheckpoint2Guid;
  }
  if (T == "update3") {
    return gUpdateCheckpoint3Guid;
  }
  if (T == "secure-flash") {
    return gSecureFlashInfoGuid;
  }
  if (!GuidFromString (T, Result)) {
    Fail (Path, "must be a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX) or a known alias");
  }
  return Result;
}

EFI_STATUS Status (const json &Value, const std::string &Path)
{
  EFI_STATUS Result = 0;
  if (!StatusFromName (Text (Value, Path), Result)) {
    Fail (Path, "must be an EFI status name such as EFI_OUT_OF_RESOURCES, or 0x-prefixed hex");
  }
  return Result;
}

SampleImageSpec SampleImage (const json &Value, const std::string &Path)
{
  Known (Value, Path, { "bios_version", "ec_version", "pds", "header" });
  SampleImageSpec Desc;
  if (Value.contains ("bios_version")) Desc.biosVersion = Text (Value["bios_version"], Path + ".bios_version");
  if (Value.contains ("ec_version")) Desc.ecVersion = Text (Value["ec_version"], Path + ".ec_version");
  if (Value.contains ("header")) Desc.header = Flag (Value["header"], Path + ".header");
  if (Value.contains ("pds")) {
    const json &List = Value["pds"];
    if (!List.is_array () || List.size () > 3) {
      Fail (Path + ".pds", "must be an array of at most three PD versions");
    }
    Desc.pds.clear ();
    for (size_t I = 0; I < List.size (); I++) {
      const std::string P = Path + ".pds[" + std::to_string (I) + "]";
      Known (List[I], P, { "version", "patch" });
      SamplePdVersion Pd;
      if (List[I].contains ("version")) Pd.version = Narrow<uint8_t> (List[I]["version"], P + ".version");
      if (List[I].contains ("patch")) Pd.patch = Narrow<uint8_t> (List[I]["patch"], P + ".patch");
      Desc.pds.push_back (Pd);
    }
  }
  return Desc;
}

// The largest content a scenario gives a file, a capsule or a variable: more
// than a laptop's flash and update image ever hold.
constexpr uint64_t kMaxContent = 0x4000000;

// A regular file of at most Max bytes, whole. Anything else (a folder, a
// device, a file that keeps growing) is refused at Path.
Bytes ReadCapped (const std::string &File, const std::string &Path, uint64_t Max)
{
  std::error_code Error;
  if (!std::filesystem::is_regular_file (File, Error)) {
    Fail (Path, "cannot read " + File + " (not a regular file)");
  }
  std::ifstream In (File, std::ios::binary);
  if (!In) {
    Fail (Path, "cannot read " + File);
  }
  // Read in pieces, so that a small file costs what it holds, not the cap;
  // one byte past the cap is enough to tell that the file is too large.
  Bytes Result;
  char Piece[65536];
  while (Result.size () <= Max && In.read (Piece, sizeof (Piece)).gcount () > 0) {
    Result.insert (Result.end (), Piece, Piece + In.gcount ());
  }
  if (In.bad ()) {
    Fail (Path, "cannot read " + File);
  }
  if (Result.size () > Max) {
    Fail (Path, File + " is larger than " + std::to_string (Max) + " bytes");
  }
  return Result;
}

// Bytes from "data" (hex), "file" (a host file) or "fill" + "size" (a repeated byte).
Bytes Payload (const json &Object, const std::string &Path, const std::string &BaseDir)
{
  Bytes Result;
  if (Object.contains ("data")) {
    if (!FromHex (Text (Object["data"], Path + ".data"), Result)) {
      Fail (Path + ".data", "must be hex bytes");
    }
  } else if (Object.contains ("file")) {
    std::string File = Text (Object["file"], Path + ".file");
    if (!File.empty () && File[0] != '/') {
      File = BaseDir + "/" + File;
    }
    Result = ReadCapped (File, Path + ".file", kMaxContent);
  } else if (Object.contains ("sample_image")) {
    Result = BuildSampleImage (SampleImage (Object["sample_image"], Path + ".sample_image"));
  } else if (Object.contains ("size")) {
    const uint64_t Size = Number (Object["size"], Path + ".size");
    if (Size > kMaxContent) {
      Fail (Path + ".size", "at most 64 MiB");
    }
    const uint64_t Fill = Object.contains ("fill") ? Number (Object["fill"], Path + ".fill") : 0;
    Result.resize (Size);
    for (size_t I = 0; I < Size; I++) {
      Result[I] = Object.contains ("fill") ? static_cast<uint8_t>(Fill) : static_cast<uint8_t>(I * 131 + 7);
    }
  }
  return Result;
}

EFI_MEMORY_TYPE MemoryType (const json &Value, const std::string &Path)
{
  const std::string T = Text (Value, Path);
  for (int Type = 0; Type < EfiMaxMemoryType; Type++) {
    if (T == MemoryTypeName (static_cast<EFI_MEMORY_TYPE>(Type))) {
      return static_cast<EFI_MEMORY_TYPE>(Type);
    }
  }
  Fail (Path, "must be a memory type name such as EfiBootServicesData");
}

std::vector<uint64_t> Calls (const json &Object, const std::string &Path)
{
  std::vector<uint64_t> Result;
  if (Object.contains ("calls")) {
    if (!Object["calls"].is_array ()) {
      Fail (Path + ".calls", "must be an array of 1-based call numbers");
    }
    for (size_t I = 0; I < Object["calls"].size (); I++) {
      Result.push_back (Number (Object["calls"][I], Path + ".calls[" + std::to_string (I) + "]"));
    }
  }
  return Result;
}

std::string DevicePathText (const json &Value, const std::string &Path)
{
  const std::string T = Text (Value, Path);
  Bytes             Ignored;
  if (!DevicePathFromText (T, Ignored)) {
    Fail (Path, "must be a device path such as PciRoot(0x0)/Pci(0x2,0x0)");
  }
  return T;
}

std::vector<std::string> TextList (const json &Value, const std::string &Path)
{
  if (!Value.is_array ()) {
    Fail (Path, "must be an array of strings");
  }
  std::vector<std::string> Result;
  for (size_t I = 0; I < Value.size (); I++) {
    Result.push_back (Text (Value[I], Path + "[" + std::to_string (I) + "]"));
  }
  return Result;
}

void ParseEc (const json &E, const std::string &P, EcSpec &T)
{
  Known (E, P, { "power_flags", "battery_percent", "version_ro", "version_rw", "answer_3e11", "busy_ns", "never_idle", "faults" });
  if (E.contains ("power_flags")) T.powerFlags = Narrow<uint8_t> (E["power_flags"], P + ".power_flags");
  if (E.contains ("battery_percent")) T.batteryPercent = Narrow<uint8_t> (E["battery_percent"], P + ".battery_percent");
  if (E.contains ("version_ro")) T.versionRo = Text (E["version_ro"], P + ".version_ro");
  if (E.contains ("version_rw")) T.versionRw = Text (E["version_rw"], P + ".version_rw");
  if (E.contains ("busy_ns")) T.busyNs = Number (E["busy_ns"], P + ".busy_ns");
  if (E.contains ("never_idle")) T.neverIdle = Flag (E["never_idle"], P + ".never_idle");
  if (E.contains ("answer_3e11") && !FromHex (Text (E["answer_3e11"], P + ".answer_3e11"), T.answer3E11)) {
    Fail (P + ".answer_3e11", "must be hex bytes");
  }
  const json &List = ArrayOf (E, "faults", P);
  if (!List.is_array ()) {
    Fail (P + ".faults", "must be an array");
  }
  static const std::pair<const char *, EcFault::Kind> Kinds[] = {
    { "idle_after_ns", EcFault::Kind::kIdleAfterNs }, { "never_idle", EcFault::Kind::kNeverIdle },
    { "result_byte", EcFault::Kind::kResultByte }, { "struct_version", EcFault::Kind::kStructVersion },
    { "reserved", EcFault::Kind::kReserved }, { "data_len", EcFault::Kind::kDataLen },
    { "bad_checksum", EcFault::Kind::kBadChecksum }, { "result_field", EcFault::Kind::kResultField },
  };
  for (size_t I = 0; I < List.size (); I++) {
    const std::string FP = P + ".faults[" + std::to_string (I) + "]";
    Known (List[I], FP, { "kind", "value", "command", "calls" });
    EcFault F;
    const std::string K = List[I].contains ("kind") ? Text (List[I]["kind"], FP + ".kind") : "";
    bool Found = false;
    for (const auto &[Name, Kind] : Kinds) {
      if (K == Name) {
        F.kind = Kind;
        Found  = true;
      }
    }
    if (!Found) {
      Fail (FP + ".kind", "must be one of idle_after_ns, never_idle, result_byte, struct_version, reserved, data_len, bad_checksum, result_field");
    }
    if (List[I].contains ("value")) F.value = Number (List[I]["value"], FP + ".value");
    if (List[I].contains ("command")) F.command = Narrow<uint16_t> (List[I]["command"], FP + ".command");
    F.calls = Calls (List[I], FP);
    T.faults.push_back (std::move (F));
  }
}

void ParsePds (const json &List, const std::string &P, std::vector<PdSpec> &T, const std::string &BaseDir)
{
  if (!List.is_array ()) {
    Fail (P, "must be an array of PD controllers");
  }
  T.clear ();
  for (size_t I = 0; I < List.size (); I++) {
    const std::string DP = P + "[" + std::to_string (I) + "]";
    Known (List[I], DP, { "port", "address", "mode", "data", "file", "size", "fill", "faults" });
    PdSpec D;
    if (!List[I].contains ("port") || !List[I].contains ("address")) {
      Fail (DP, "needs port and address (7-bit)");
    }
    D.port    = Narrow<uint8_t> (List[I]["port"], DP + ".port");
    D.address = Narrow<uint8_t> (List[I]["address"], DP + ".address");
    if (List[I].contains ("mode")) D.mode = Narrow<uint8_t> (List[I]["mode"], DP + ".mode");
    D.registers = Payload (List[I], DP, BaseDir);
    const json &Faults = ArrayOf (List[I], "faults", DP);
    if (!Faults.is_array ()) {
      Fail (DP + ".faults", "must be an array");
    }
    for (size_t F = 0; F < Faults.size (); F++) {
      const std::string FP = DP + ".faults[" + std::to_string (F) + "]";
      Known (Faults[F], FP, { "kind", "calls" });
      PdFault Fault;
      const std::string K = Faults[F].contains ("kind") ? Text (Faults[F]["kind"], FP + ".kind") : "";
      if (K == "nak") Fault.kind = PdFault::Kind::kNak;
      else if (K == "timeout") Fault.kind = PdFault::Kind::kTimeout;
      else if (K == "short_read") Fault.kind = PdFault::Kind::kShortRead;
      else if (K == "ec_error") Fault.kind = PdFault::Kind::kEcError;
      else Fail (FP + ".kind", "must be one of nak, timeout, short_read, ec_error");
      Fault.calls = Calls (Faults[F], FP);
      D.faults.push_back (std::move (Fault));
    }
    T.push_back (std::move (D));
  }
}

void ParsePci (const json &E, const std::string &P, PciSpec &T)
{
  Known (E, P, { "bridge", "bridge_id", "secondary_bus", "device" });
  if (E.contains ("bridge")) T.bridge = Flag (E["bridge"], P + ".bridge");
  if (E.contains ("bridge_id")) T.bridgeId = Narrow<uint32_t> (E["bridge_id"], P + ".bridge_id");
  if (E.contains ("secondary_bus")) T.secondaryBus = Narrow<uint8_t> (E["secondary_bus"], P + ".secondary_bus");
  if (E.contains ("device")) T.device = Narrow<uint32_t> (E["device"], P + ".device");
}

// machine.consoles, machine.pci and machine.dispatch: each replaces the
// default laptop's part when given.
void ParseConnection (const json &M, const std::string &Path, MachineConfig &Config)
{
  if (M.contains ("consoles")) {
    const json &C = M["consoles"];
    const std::string P = Path + ".consoles";
    Known (C, P, { "devices", "variables" });
    if (C.contains ("variables")) {
      const std::string VP = P + ".variables";
      Known (C["variables"], VP, { "ConIn", "ConOut", "ErrOut" });
      Config.consoles.variables.clear ();
      for (auto &[Name, List] : C["variables"].items ()) {
        Config.consoles.variables[Name] = TextList (List, VP + "." + Name);
        for (size_t I = 0; I < List.size (); I++) {
          (void)DevicePathText (List[I], VP + "." + Name + "[" + std::to_string (I) + "]");
        }
      }
    }
    if (C.contains ("devices")) {
      const json &List = C["devices"];
      if (!List.is_array ()) {
        Fail (P + ".devices", "must be an array");
      }
      Config.consoles.devices.clear ();
      for (size_t I = 0; I < List.size (); I++) {
        const std::string DP = P + ".devices[" + std::to_string (I) + "]";
        Known (List[I], DP, { "path", "protocols", "present", "after_dispatch", "connect_status", "usb" });
        ConsoleDeviceSpec D;
        if (!List[I].contains ("path")) {
          Fail (DP + ".path", "is required");
        }
        D.path = DevicePathText (List[I]["path"], DP + ".path");
        if (List[I].contains ("protocols")) {
          D.protocols = TextList (List[I]["protocols"], DP + ".protocols");
          for (size_t J = 0; J < D.protocols.size (); J++) {
            if (D.protocols[J] != "text_in" && D.protocols[J] != "text_out") {
              Fail (DP + ".protocols[" + std::to_string (J) + "]", "must be text_in or text_out");
            }
          }
        }
        if (List[I].contains ("present")) D.present = Flag (List[I]["present"], DP + ".present");
        if (List[I].contains ("after_dispatch")) D.afterDispatch = Number (List[I]["after_dispatch"], DP + ".after_dispatch");
        if (List[I].contains ("connect_status")) D.connectStatus = Status (List[I]["connect_status"], DP + ".connect_status");
        if (List[I].contains ("usb")) {
          const json &U = List[I]["usb"];
          const std::string UP = DP + ".usb";
          Known (U, UP, { "vendor", "product", "class", "subclass", "protocol" });
          UsbIdentity Usb;
          if (U.contains ("vendor")) Usb.vendor = Narrow<uint16_t> (U["vendor"], UP + ".vendor");
          if (U.contains ("product")) Usb.product = Narrow<uint16_t> (U["product"], UP + ".product");
          if (U.contains ("class")) Usb.deviceClass = Narrow<uint8_t> (U["class"], UP + ".class");
          if (U.contains ("subclass")) Usb.subclass = Narrow<uint8_t> (U["subclass"], UP + ".subclass");
          if (U.contains ("protocol")) Usb.protocol = Narrow<uint8_t> (U["protocol"], UP + ".protocol");
          D.usb = Usb;
        }
        Config.consoles.devices.push_back (std::move (D));
      }
    }
  }
  if (M.contains ("pci")) {
    const json &List = M["pci"];
    if (!List.is_array ()) {
      Fail (Path + ".pci", "must be an array");
    }
    Config.pci.clear ();
    for (size_t I = 0; I < List.size (); I++) {
      const std::string P = Path + ".pci[" + std::to_string (I) + "]";
      Known (List[I], P, { "path", "vendor", "device", "class_code", "config" });
      PciFunctionSpec F;
      if (!List[I].contains ("path")) {
        Fail (P + ".path", "is required");
      }
      F.path = DevicePathText (List[I]["path"], P + ".path");
      if (F.path.rfind ("PciRoot(", 0) != 0) {
        Fail (P + ".path", "must start with a PciRoot node");
      }
      if (List[I].contains ("vendor")) F.vendor = Narrow<uint16_t> (List[I]["vendor"], P + ".vendor");
      if (List[I].contains ("device")) F.device = Narrow<uint16_t> (List[I]["device"], P + ".device");
      if (List[I].contains ("class_code")) F.classCode = Narrow<uint32_t> (List[I]["class_code"], P + ".class_code");
      if (List[I].contains ("config")) {
        if (!FromHex (Text (List[I]["config"], P + ".config"), F.config) || F.config.size () > 256) {
          Fail (P + ".config", "must be at most 256 hex bytes");
        }
      }
      Config.pci.push_back (std::move (F));
    }
  }
  if (M.contains ("dispatch")) {
    Known (M["dispatch"], Path + ".dispatch", { "count" });
    if (M["dispatch"].contains ("count")) {
      Config.dispatch.count = Number (M["dispatch"]["count"], Path + ".dispatch.count");
    }
  }
}

// machine.telsi and machine.lock_box: the SMM services behind the software
// SMI and the lock-box messages.
void ParseSmmServices (const json &M, const std::string &Path, MachineConfig &Config)
{
  if (M.contains ("telsi")) {
    const json &T = M["telsi"];
    const std::string P = Path + ".telsi";
    Known (T, P, { "param_buffer", "status" });
    if (T.contains ("param_buffer")) {
      const std::string V = Text (T["param_buffer"], P + ".param_buffer");
      if (V == "present") {
        Config.telsi.variable = TelsiSpec::Variable::kPresent;
      } else if (V == "absent") {
        Config.telsi.variable = TelsiSpec::Variable::kAbsent;
      } else if (V == "short") {
        Config.telsi.variable = TelsiSpec::Variable::kShort;
      } else {
        Fail (P + ".param_buffer", "must be present, absent or short");
      }
    }
    if (T.contains ("status")) {
      const uint64_t Value = Number (T["status"], P + ".status");
      if (Value > 0xFF) {
        Fail (P + ".status", "must be a byte");
      }
      Config.telsi.status = static_cast<uint8_t>(Value);
    }
  }
  if (M.contains ("lock_box")) {
    const json &L = M["lock_box"];
    const std::string P = Path + ".lock_box";
    Known (L, P, { "region_table", "replace_on_save", "locks_at_ready_to_lock" });
    if (L.contains ("region_table")) Config.lockBox.regionTable = Flag (L["region_table"], P + ".region_table");
    if (L.contains ("replace_on_save")) Config.lockBox.replaceOnSave = Flag (L["replace_on_save"], P + ".replace_on_save");
    if (L.contains ("locks_at_ready_to_lock")) Config.lockBox.locksAtReadyToLock = Flag (L["locks_at_ready_to_lock"], P + ".locks_at_ready_to_lock");
  }
}

EFI_GUID RegionType (const json &Value, const std::string &Path)
{
  const std::string T = Text (Value, Path);
  if (T == "bvdt") {
    return gBvdtRegionTypeGuid;
  }
  if (T == "record_area") {
    return gCapsuleFileRecordAreaGuid;
  }
  if (T == "autopad") {
    return gAutoPadRegionTypeGuid;
  }
  return Guid (Value, Path);
}

// A flash device map: "data" (hex or file) as it stands, or built from entries.
Bytes FlashMap (const json &Map, const std::string &Path, const std::string &BaseDir)
{
  Known (Map, Path, { "data", "file", "flash_base", "entries", "entries_offset", "entry_size", "signature", "map_length",
                      "checksum_skew" });
  if (Map.contains ("data") || Map.contains ("file")) {
    return Payload (Map, Path, BaseDir);
  }
  FlashMapImage Image;
  Image.flashBase = Map.contains ("flash_base") ? Number (Map["flash_base"], Path + ".flash_base") : kFlashWindowBase;
  if (Map.contains ("entries_offset")) Image.entriesOffset = Narrow<uint32_t> (Map["entries_offset"], Path + ".entries_offset");
  if (Map.contains ("entry_size")) Image.entrySize = Narrow<uint32_t> (Map["entry_size"], Path + ".entry_size");
  if (Map.contains ("map_length")) Image.mapLength = Narrow<uint32_t> (Map["map_length"], Path + ".map_length");
  if (Map.contains ("checksum_skew")) Image.checksumSkew = Narrow<int> (Map["checksum_skew"], Path + ".checksum_skew");
  if (Map.contains ("signature")) {
    const std::string Sig = Text (Map["signature"], Path + ".signature");
    if (Sig.size () != 4) {
      Fail (Path + ".signature", "must be four characters");
    }
    std::memcpy (&Image.signature, Sig.data (), 4);
  }
  const json &Entries = ArrayOf (Map, "entries", Path);
  for (size_t I = 0; I < Entries.size (); I++) {
    const std::string P = Path + ".entries[" + std::to_string (I) + "]";
    Known (Entries[I], P, { "type", "id", "offset", "size", "attributes" });
    FlashMapEntry Entry;
    Entry.type = RegionType (Entries[I].value ("type", json ()), P + ".type");
    if (SameGuid (Entry.type, gAutoPadRegionTypeGuid)) {
      Entry.id         = AutoPadId ();
      Entry.attributes = FLASH_DEVICE_MAP_ENTRY_SKIPPED;
    }
    if (Entries[I].contains ("id")) {
      const std::string Id = Text (Entries[I]["id"], P + ".id");
      if (Id.size () > 16) {
        Fail (P + ".id", "at most 16 characters");
      }
      Entry.id = {};
      std::memcpy (Entry.id.data (), Id.data (), Id.size ());
    }
    Entry.offset = Entries[I].contains ("offset") ? Number (Entries[I]["offset"], P + ".offset") : 0;
    Entry.size   = Entries[I].contains ("size") ? Number (Entries[I]["size"], P + ".size") : 0;
    if (Entries[I].contains ("attributes")) {
      Entry.attributes = Narrow<uint32_t> (Entries[I]["attributes"], P + ".attributes");
    }
    Image.entries.push_back (Entry);
  }
  return Image.Build ();
}

void ParseFlash (const json &F, const std::string &Path, FlashSpec &Desc, const std::string &BaseDir)
{
  Known (F, Path, { "present", "bios_version", "contents", "map_via", "map", "earlier_map_hobs", "map_address", "published_map",
                    "pcd", "parts", "last_chosen_token", "psp_switch", "flash_device_protocol", "erase_write_protocol",
                    "fitted_device_id", "psp" });
  if (F.contains ("present")) Desc.present = Flag (F["present"], Path + ".present");
  if (F.contains ("bios_version")) Desc.biosVersion = Text (F["bios_version"], Path + ".bios_version");
  const json &Contents = ArrayOf (F, "contents", Path);
  for (size_t I = 0; I < Contents.size (); I++) {
    const std::string P = Path + ".contents[" + std::to_string (I) + "]";
    Known (Contents[I], P, { "offset", "data", "file", "size", "fill" });
    const uint64_t Offset = Number (Contents[I].value ("offset", json ()), P + ".offset");
    Bytes Data = Payload (Contents[I], P, BaseDir);
    if (Offset > kFlashSize || Data.size () > kFlashSize - Offset) {
      Fail (P, "lies outside the 32 MiB part");
    }
    Desc.contents.emplace_back (Offset, std::move (Data));
  }
  if (F.contains ("map_via")) {
    const std::string Via = Text (F["map_via"], Path + ".map_via");
    if (Via == "guid_hob") Desc.mapVia = FlashSpec::MapVia::kGuidHob;
    else if (Via == "pointer_hob") Desc.mapVia = FlashSpec::MapVia::kPointerHob;
    else if (Via == "pcd") Desc.mapVia = FlashSpec::MapVia::kPcd;
    else if (Via == "none") Desc.mapVia = FlashSpec::MapVia::kNone;
    else Fail (Path + ".map_via", "must be guid_hob, pointer_hob, pcd or none");
  }
  if (F.contains ("map")) Desc.map = FlashMap (F["map"], Path + ".map", BaseDir);
  const json &Earlier = ArrayOf (F, "earlier_map_hobs", Path);
  for (size_t I = 0; I < Earlier.size (); I++) {
    Desc.earlierMapHobs.push_back (FlashMap (Earlier[I], Path + ".earlier_map_hobs[" + std::to_string (I) + "]", BaseDir));
  }
  if (F.contains ("map_address")) Desc.mapAddress = Number (F["map_address"], Path + ".map_address");
  if (F.contains ("published_map")) Desc.publishedMap = FlashMap (F["published_map"], Path + ".published_map", BaseDir);
  if (F.contains ("pcd")) Desc.pcd = Flag (F["pcd"], Path + ".pcd");
  if (F.contains ("parts")) {
    Desc.parts.clear ();
    const json &Parts = ArrayOf (F, "parts", Path);
    for (size_t I = 0; I < Parts.size (); I++) {
      const std::string P = Path + ".parts[" + std::to_string (I) + "]";
      Known (Parts[I], P, { "token", "type", "device_id", "block_size", "block_count", "info", "type_data", "text1", "text2" });
      auto Num = [&](const char *Key, uint64_t Default) { return Parts[I].contains (Key) ? Number (Parts[I][Key], P + "." + Key) : Default; };
      FlashPartSpec Part = StandardFlashPart (static_cast<uint32_t>(Num ("token", kDefaultPartToken)),
                                              static_cast<uint32_t>(Num ("device_id", kStandardDeviceId)),
                                              static_cast<uint16_t>(Num ("block_size", 16)), static_cast<uint16_t>(Num ("block_count", 8192)),
                                              static_cast<uint8_t>(Num ("type", 3)));
      auto Hex = [&](const char *Key, std::optional<Bytes> &Out) {
        if (!Parts[I].contains (Key)) {
          return;
        }
        if (Parts[I][Key].is_null ()) {
          Out.reset ();
          return;
        }
        Bytes Data;
        if (!FromHex (Text (Parts[I][Key], P + "." + Key), Data)) {
          Fail (P + "." + Key, "must be hex bytes or null");
        }
        Out = Data;
      };
      Hex ("info", Part.info);
      Hex ("type_data", Part.typeData);
      for (const char *Key : { "text1", "text2" }) {
        if (Parts[I].contains (Key)) {
          const std::string T = Text (Parts[I][Key], P + "." + Key);
          (Key[4] == '1' ? Part.text1 : Part.text2) = Bytes (T.begin (), T.end ());
        }
      }
      Desc.parts.push_back (std::move (Part));
    }
  }
  if (F.contains ("last_chosen_token")) {
    if (F["last_chosen_token"].is_null ()) {
      Desc.lastChosen.reset ();
    } else {
      Desc.lastChosen = Narrow<uint32_t> (F["last_chosen_token"], Path + ".last_chosen_token");
    }
  }
  if (F.contains ("psp_switch")) Desc.pspSwitch = Narrow<uint8_t> (F["psp_switch"], Path + ".psp_switch");
  if (F.contains ("flash_device_protocol")) Desc.flashDeviceProtocol = Flag (F["flash_device_protocol"], Path + ".flash_device_protocol");
  if (F.contains ("erase_write_protocol")) Desc.eraseWriteProtocol = Flag (F["erase_write_protocol"], Path + ".erase_write_protocol");
  if (F.contains ("fitted_device_id")) Desc.fittedDeviceId = Narrow<uint32_t> (F["fitted_device_id"], Path + ".fitted_device_id");
  if (F.contains ("psp")) {
    const json &Psp = F["psp"];
    const std::string P = Path + ".psp";
    Known (Psp, P, { "base_found", "mmio_base", "handshake_offset", "cpuid1_eax", "hold_us", "request_every_us" });
    if (Psp.contains ("base_found")) Desc.psp.baseFound = Flag (Psp["base_found"], P + ".base_found");
    if (Psp.contains ("mmio_base")) Desc.psp.mmioBase = Number (Psp["mmio_base"], P + ".mmio_base");
    if (Psp.contains ("handshake_offset")) Desc.psp.handshakeOffset = Narrow<uint32_t> (Psp["handshake_offset"], P + ".handshake_offset");
    if (Psp.contains ("cpuid1_eax")) Desc.psp.cpuid1Eax = Narrow<uint32_t> (Psp["cpuid1_eax"], P + ".cpuid1_eax");
    if (Psp.contains ("hold_us")) Desc.psp.holdNs = Scaled (Psp["hold_us"], P + ".hold_us", 1000);
    if (Psp.contains ("request_every_us")) Desc.psp.requestEveryNs = Scaled (Psp["request_every_us"], P + ".request_every_us", 1000);
  }
}

void ParseFlashTool (const json &T, const std::string &Path, FlashToolSpec &Desc)
{
  Known (T, Path, { "progress", "step_ms", "reset_calls", "action_byte", "power_cut_after", "status", "native" });
  if (T.contains ("native")) Desc.native = Flag (T["native"], Path + ".native");
  for (const char *Key : { "progress", "step_ms", "reset_calls", "action_byte", "status" }) {
    if (Desc.native && T.contains (Key)) Fail (Path + "." + Key, "a native tool's own code decides this; only power_cut_after goes with native");
  }
  if (T.contains ("progress")) {
    Desc.progress.clear ();
    const json &Progress = ArrayOf (T, "progress", Path);
    for (size_t I = 0; I < Progress.size (); I++) {
      Desc.progress.push_back (Number (Progress[I], Path + ".progress[" + std::to_string (I) + "]"));
    }
  }
  if (T.contains ("step_ms")) Desc.stepNs = Scaled (T["step_ms"], Path + ".step_ms", 1000000);
  if (T.contains ("reset_calls")) Desc.resetCalls = Narrow<unsigned> (T["reset_calls"], Path + ".reset_calls");
  if (T.contains ("action_byte")) Desc.actionByte = Narrow<uint8_t> (T["action_byte"], Path + ".action_byte");
  if (T.contains ("power_cut_after")) Desc.powerCutAfter = Number (T["power_cut_after"], Path + ".power_cut_after");
  if (T.contains ("status")) Desc.status = Status (T["status"], Path + ".status");
}

std::vector<EFI_GUID> PictureList (const json &List, const std::string &P)
{
  if (!List.is_array ()) {
    Fail (P, "must be an array of picture names or GUIDs");
  }
  std::vector<EFI_GUID> Out;
  for (size_t I = 0; I < List.size (); I++) {
    EFI_GUID Guid{};
    if (!PictureFromName (Text (List[I], P + "[" + std::to_string (I) + "]"), Guid)) {
      Fail (P + "[" + std::to_string (I) + "]", "must be a picture name (frame, runner-a, ..., esp) or a GUID");
    }
    Out.push_back (Guid);
  }
  return Out;
}

void ParseDisplay (const json &D, const std::string &P, DisplaySpec &T)
{
  Known (D, P, { "present", "modes", "mode", "font", "font_names", "decoder", "pictures", "missing_pictures", "corrupt_pictures", "screens", "on_connect" });
  if (D.contains ("present")) T.present = Flag (D["present"], P + ".present");
  if (D.contains ("on_connect")) T.onConnect = Flag (D["on_connect"], P + ".on_connect");
  if (D.contains ("font")) T.font = Flag (D["font"], P + ".font");
  if (D.contains ("font_names")) {
    const json &Names = D["font_names"];
    if (!Names.is_array () || Names.size () > 16) {
      Fail (P + ".font_names", "must be an array of at most 16 names");
    }
    T.fontNames.clear ();
    for (size_t I = 0; I < Names.size (); I++) {
      if (!Names[I].is_string () || Names[I].get<std::string> ().empty () || Names[I].get<std::string> ().size () > 32) {
        Fail (P + ".font_names[" + std::to_string (I) + "]", "must be a name of 1 to 32 characters");
      }
      T.fontNames.push_back (Names[I].get<std::string> ());
    }
  }
  if (D.contains ("decoder")) T.decoder = Flag (D["decoder"], P + ".decoder");
  if (D.contains ("pictures")) T.pictures = Flag (D["pictures"], P + ".pictures");
  if (D.contains ("modes")) {
    const json &Modes = D["modes"];
    if (!Modes.is_array () || Modes.empty ()) {
      Fail (P + ".modes", "must be a non-empty array of [width, height]");
    }
    T.modes.clear ();
    for (size_t I = 0; I < Modes.size (); I++) {
      const std::string MP = P + ".modes[" + std::to_string (I) + "]";
      if (!Modes[I].is_array () || Modes[I].size () != 2) {
        Fail (MP, "must be [width, height]");
      }
      const uint64_t W = Number (Modes[I][0], MP + "[0]"), H = Number (Modes[I][1], MP + "[1]");
      if (W == 0 || H == 0 || W > 8192 || H > 8192) {
        Fail (MP, "width and height must be 1 to 8192");
      }
      T.modes.push_back (DisplayMode{ static_cast<uint32_t>(W), static_cast<uint32_t>(H) });
    }
  }
  if (D.contains ("mode")) {
    T.mode = Narrow<uint32_t> (D["mode"], P + ".mode");
  }
  if (T.mode >= T.modes.size ()) {
    Fail (P + ".mode", "must name one of the modes (0-based)");
  }
  if (D.contains ("missing_pictures")) T.missingPictures = PictureList (D["missing_pictures"], P + ".missing_pictures");
  if (D.contains ("corrupt_pictures")) T.corruptPictures = PictureList (D["corrupt_pictures"], P + ".corrupt_pictures");
  if (D.contains ("screens") && !Flag (D["screens"], P + ".screens")) {
    T.screensDir.clear ();
    T.screensOff = true;
  }
}

void ParseMachine (const json &M, const std::string &Path, Scenario &S, const std::string &BaseDir)
{
  Known (M, Path, { "secure_flash_info", "variables", "capsules", "smm", "firmware_volumes", "boot_mode", "hob_list", "ec", "pd", "pcie", "pci", "file_systems", "consoles", "dispatch", "telsi", "lock_box", "flash", "flash_tool", "display", "image_security", "architectural_protocols", "volumes_on_connect" });
  if (M.contains ("volumes_on_connect")) {
    S.machine.volumesOnConnect = Flag (M["volumes_on_connect"], Path + ".volumes_on_connect");
  }
  if (M.contains ("architectural_protocols")) {
    const std::string P = Path + ".architectural_protocols";
    if (!M["architectural_protocols"].is_array ()) {
      Fail (P, "is an array of names");
    }
    S.machine.archProtocolOrder.clear ();
    for (size_t I = 0; I < M["architectural_protocols"].size (); I++) {
      const std::string Name = Text (M["architectural_protocols"][I], P + "[" + std::to_string (I) + "]");
      if (Name != kDriverInOrder && !IsArchProtocolName (Name)) {
        Fail (P + "[" + std::to_string (I) + "]", "is not an architectural protocol or \"driver\"");
      }
      S.machine.archProtocolOrder.push_back (Name);
    }
  }
  if (M.contains ("image_security")) {
    const std::string Verdict = Text (M["image_security"], Path + ".image_security");
    if (Verdict != "accept" && Verdict != "refuse") {
      Fail (Path + ".image_security", "is \"accept\" or \"refuse\"");
    }
    S.machine.imageSecurity = Verdict == "refuse" ? ImageSecurity::kRefuse : ImageSecurity::kAccept;
  }
  if (M.contains ("ec")) {
    ParseEc (M["ec"], Path + ".ec", S.machine.ec);
  }
  if (M.contains ("pd")) {
    ParsePds (M["pd"], Path + ".pd", S.machine.pds, BaseDir);
  }
  if (M.contains ("pcie")) {
    ParsePci (M["pcie"], Path + ".pcie", S.machine.pcie);
  }
  ParseConnection (M, Path, S.machine);
  ParseSmmServices (M, Path, S.machine);
  if (M.contains ("display")) {
    ParseDisplay (M["display"], Path + ".display", S.machine.display);
  }
  if (M.contains ("flash")) {
    ParseFlash (M["flash"], Path + ".flash", S.machine.flash, BaseDir);
  }
  if (M.contains ("flash_tool")) {
    ParseFlashTool (M["flash_tool"], Path + ".flash_tool", S.machine.flashTool);
  }
  if (M.contains ("boot_mode")) {
    S.machine.bootMode = Narrow<EFI_BOOT_MODE> (M["boot_mode"], Path + ".boot_mode");
  }
  if (M.contains ("hob_list")) {
    S.machine.hobList = Flag (M["hob_list"], Path + ".hob_list");
  }
  if (M.contains ("secure_flash_info")) {
    const json &I = M["secure_flash_info"];
    const std::string P = Path + ".secure_flash_info";
    Known (I, P, { "image_size", "image_address", "update_pending", "image_compressed", "attributes" });
    SECURE_FLASH_INFO Info{};
    Info.ImageSize       = I.contains ("image_size") ? Narrow<UINT32> (I["image_size"], P + ".image_size") : 0;
    Info.ImageAddress    = I.contains ("image_address") ? Number (I["image_address"], P + ".image_address") : 0;
    Info.UpdatePending   = I.contains ("update_pending") ? Narrow<UINT8> (I["update_pending"], P + ".update_pending") : UINT8 (1);
    Info.ImageCompressed = I.contains ("image_compressed") ? Narrow<UINT8> (I["image_compressed"], P + ".image_compressed") : UINT8 (0);
    const uint32_t Attributes = I.contains ("attributes") ? Narrow<uint32_t> (I["attributes"], P + ".attributes") : 7u;
    const auto *Raw = reinterpret_cast<const uint8_t *>(&Info);
    S.variables.emplace_back (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo, Attributes, Bytes (Raw, Raw + sizeof (Info)));
  }
  if (M.contains ("variables")) {
    const json &List = M["variables"];
    if (!List.is_array ()) {
      Fail (Path + ".variables", "must be an array");
    }
    for (size_t I = 0; I < List.size (); I++) {
      const std::string P = Path + ".variables[" + std::to_string (I) + "]";
      Known (List[I], P, { "name", "guid", "attributes", "data", "file", "size", "fill" });
      if (!List[I].contains ("name") || !List[I].contains ("guid")) {
        Fail (P, "needs name and guid");
      }
      const uint32_t Attributes = List[I].contains ("attributes") ? Narrow<uint32_t> (List[I]["attributes"], P + ".attributes") : 7u;
      S.variables.emplace_back (Guid (List[I]["guid"], P + ".guid"), Utf8ToUtf16 (Text (List[I]["name"], P + ".name")), Attributes,
                                Payload (List[I], P, BaseDir));
    }
  }
  if (M.contains ("capsules")) {
    const json &List = M["capsules"];
    if (!List.is_array ()) {
      Fail (Path + ".capsules", "must be an array");
    }
    for (size_t I = 0; I < List.size (); I++) {
      const std::string P = Path + ".capsules[" + std::to_string (I) + "]";
      Known (List[I], P, { "address", "data", "file", "size", "fill", "sample_image", "length", "region_pages", "region_type" });
      CapsuleSpec C;
      if (!List[I].contains ("address")) {
        Fail (P + ".address", "is required");
      }
      C.address = Number (List[I]["address"], P + ".address");
      C.data    = Payload (List[I], P, BaseDir);
      if (List[I].contains ("length")) {
        C.length = Number (List[I]["length"], P + ".length");
      }
      if (List[I].contains ("region_pages")) {
        C.regionPages = Number (List[I]["region_pages"], P + ".region_pages");
      }
      if (List[I].contains ("region_type")) {
        C.regionType = MemoryType (List[I]["region_type"], P + ".region_type");
      }
      S.machine.capsules.push_back (std::move (C));
    }
  }
  if (M.contains ("smm")) {
    const json &Smm = M["smm"];
    const std::string P = Path + ".smm";
    Known (Smm, P, { "variable_protocol", "write_gate", "comm_buffer", "communication", "comm_buffer_size", "comm_buffer_null" });
    SmmSpec &T = S.machine.smm;
    if (Smm.contains ("variable_protocol")) T.variableProtocol = Flag (Smm["variable_protocol"], P + ".variable_protocol");
    if (Smm.contains ("write_gate")) T.writeGate = Flag (Smm["write_gate"], P + ".write_gate");
    if (Smm.contains ("comm_buffer")) T.commBuffer = Flag (Smm["comm_buffer"], P + ".comm_buffer");
    if (Smm.contains ("communication")) T.communication = Flag (Smm["communication"], P + ".communication");
    if (Smm.contains ("comm_buffer_null")) T.commBufferNull = Flag (Smm["comm_buffer_null"], P + ".comm_buffer_null");
    if (Smm.contains ("comm_buffer_size")) T.commBufferSize = Number (Smm["comm_buffer_size"], P + ".comm_buffer_size");
  }
  if (M.contains ("file_systems")) {
    const json &List = M["file_systems"];
    if (!List.is_array ()) {
      Fail (Path + ".file_systems", "must be an array");
    }
    for (size_t V = 0; V < List.size (); V++) {
      const std::string P = Path + ".file_systems[" + std::to_string (V) + "]";
      Known (List[V], P, { "files", "no_media", "refuse_set_info" });
      FileSystemSpec Volume;
      if (List[V].contains ("no_media")) Volume.noMedia = Flag (List[V]["no_media"], P + ".no_media");
      if (List[V].contains ("refuse_set_info")) Volume.refuseSetInfo = Flag (List[V]["refuse_set_info"], P + ".refuse_set_info");
      const json &Files = ArrayOf (List[V], "files", P);
      if (!Files.is_array ()) {
        Fail (P + ".files", "must be an array");
      }
      for (size_t F = 0; F < Files.size (); F++) {
        const std::string FP = P + ".files[" + std::to_string (F) + "]";
        Known (Files[F], FP, { "path", "data", "file", "size", "fill", "sample_image", "read_only", "attributes" });
        FileSpec File;
        if (!Files[F].contains ("path")) {
          Fail (FP + ".path", "is required");
        }
        File.path = Text (Files[F]["path"], FP + ".path");
        File.data = Payload (Files[F], FP, BaseDir);
        if (Files[F].contains ("attributes")) {
          File.attributes = Number (Files[F]["attributes"], FP + ".attributes");
        }
        if (Files[F].contains ("read_only") && Flag (Files[F]["read_only"], FP + ".read_only")) {
          File.attributes |= 1;  // EFI_FILE_READ_ONLY
        }
        Volume.files.push_back (std::move (File));
      }
      S.machine.fileSystems.push_back (std::move (Volume));
    }
  }
  if (M.contains ("firmware_volumes")) {
    const json &List = M["firmware_volumes"];
    if (!List.is_array ()) {
      Fail (Path + ".firmware_volumes", "must be an array");
    }
    for (size_t V = 0; V < List.size (); V++) {
      const std::string P = Path + ".firmware_volumes[" + std::to_string (V) + "]";
      Known (List[V], P, { "files" });
      FirmwareVolumeSpec Volume;
      const json &Files = ArrayOf (List[V], "files", P);
      for (size_t F = 0; F < Files.size (); F++) {
        const std::string FP = P + ".files[" + std::to_string (F) + "]";
        Known (Files[F], FP, { "guid", "sections" });
        FvFile File;
        File.name = Guid (Files[F].value ("guid", json ()), FP + ".guid");
        const json &Sections = ArrayOf (Files[F], "sections", FP);
        for (size_t Sx = 0; Sx < Sections.size (); Sx++) {
          const std::string SP = FP + ".sections[" + std::to_string (Sx) + "]";
          Known (Sections[Sx], SP, { "type", "data", "file", "size", "fill" });
          FvSection Section;
          Section.type = Sections[Sx].contains ("type") ? Narrow<EFI_SECTION_TYPE> (Sections[Sx]["type"], SP + ".type") : EFI_SECTION_TYPE (EFI_SECTION_RAW);
          Section.data = Payload (Sections[Sx], SP, BaseDir);
          File.sections.push_back (std::move (Section));
        }
        Volume.files.push_back (std::move (File));
      }
      S.machine.volumes.push_back (std::move (Volume));
    }
  }
}

BootPlan ParseBoot (const json &B, const std::string &Path)
{
  Known (B, Path, { "steps", "faults", "capsules", "power_cut_at_ms" });
  BootPlan Plan;
  if (B.contains ("power_cut_at_ms")) {
    Plan.powerCutAtNs = Scaled (B["power_cut_at_ms"], Path + ".power_cut_at_ms", 1000000);
  }
  if (B.contains ("capsules")) {
    Plan.capsules = Flag (B["capsules"], Path + ".capsules");
  }
  const json &Steps = ArrayOf (B, "steps", Path);
  for (size_t I = 0; I < Steps.size (); I++) {
    const std::string P = Path + ".steps[" + std::to_string (I) + "]";
    Known (Steps[I], P, { "trigger", "ready_to_lock", "exit_boot_services", "advance_ms", "boot_options" });
    BootStep Step;
    if (Steps[I].contains ("trigger")) {
      Step.kind = BootStep::Kind::kTrigger;
      Step.guid = Guid (Steps[I]["trigger"], P + ".trigger");
    } else if (Steps[I].contains ("ready_to_lock")) {
      Step.kind = BootStep::Kind::kReadyToLock;
    } else if (Steps[I].contains ("exit_boot_services")) {
      Step.kind = BootStep::Kind::kExitBootServices;
    } else if (Steps[I].contains ("advance_ms")) {
      Step.kind = BootStep::Kind::kAdvance;
      Step.ns   = Scaled (Steps[I]["advance_ms"], P + ".advance_ms", 1000000);
    } else if (Steps[I].contains ("boot_options")) {
      Step.kind = BootStep::Kind::kBootOptions;
    } else {
      Fail (P, "needs one of trigger, ready_to_lock, exit_boot_services, advance_ms, boot_options");
    }
    Plan.steps.push_back (Step);
  }
  const json &Faults = ArrayOf (B, "faults", Path);
  for (size_t I = 0; I < Faults.size (); I++) {
    const std::string P = Path + ".faults[" + std::to_string (I) + "]";
    Known (Faults[I], P, { "op", "calls", "size", "guid", "status", "power_cut" });
    FaultRule Rule;
    Rule.op = Text (Faults[I].value ("op", json ()), P + ".op");
    if (!IsFaultOp (Rule.op)) {
      Fail (P + ".op", "is no platform operation (" + FaultOpList () + ")");
    }
    Rule.calls = Calls (Faults[I], P);
    if (Faults[I].contains ("size")) {
      Rule.size = Number (Faults[I]["size"], P + ".size");
    }
    if (Faults[I].contains ("guid")) {
      Rule.guid = Guid (Faults[I]["guid"], P + ".guid");
    }
    if (Faults[I].contains ("status")) {
      Rule.status = Status (Faults[I]["status"], P + ".status");
    }
    if (Faults[I].contains ("power_cut")) {
      Rule.powerCut = Flag (Faults[I]["power_cut"], P + ".power_cut");
    }
    Plan.faults.Add (std::move (Rule));
  }
  return Plan;
}

}  // namespace

namespace {
Scenario ParseDocument (const json &Document, const std::string &BaseDir);
}  // namespace

json ParseScenarioText (const std::string &Text, const std::string &Source)
{
  // Where the parser is, as a field path: an object frame names its last
  // key, an array frame counts the elements it finished.
  struct Frame {
    bool         array;
    size_t       index;
    std::string  key;
  };
  std::vector<Frame> Frames;
  auto Finished = [&]() {
    if (!Frames.empty () && Frames.back ().array) {
      Frames.back ().index++;
    }
  };
  auto Where = [&]() {
    std::string Path;
    for (const Frame &F : Frames) {
      Path += F.array ? "[" + std::to_string (F.index) + "]" : (Path.empty () ? "" : ".") + F.key;
    }
    return Path.empty () ? Source : Path;
  };
  json::parser_callback_t Track = [&](int, json::parse_event_t Event, json &Parsed) {
    switch (Event) {
      case json::parse_event_t::object_start: Frames.push_back ({ false, 0, "" }); break;
      case json::parse_event_t::array_start:  Frames.push_back ({ true, 0, "" }); break;
      case json::parse_event_t::key:          Frames.back ().key = Parsed.get<std::string> (); break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:    Frames.pop_back (); Finished (); break;
      case json::parse_event_t::value:        Finished (); break;
    }
    return true;
  };
  try {
    return json::parse (Text, Track);
  } catch (const json::out_of_range &Error) {
    Fail (Where (), std::string ("number out of range (") + Error.what () + ")");
  } catch (const json::exception &Error) {
    Fail (Where (), std::string ("is not JSON: ") + Error.what ());
  }
}

json ReadScenarioFile (const std::string &Path)
{
  const Bytes Raw = ReadCapped (Path, Path, kMaxContent);
  return ParseScenarioText (std::string (Raw.begin (), Raw.end ()), Path);
}

Scenario ParseScenario (const json &Document, const std::string &BaseDir)
{
  try {
    return ParseDocument (Document, BaseDir);
  } catch (const json::exception &Error) {
    // Every field is checked before it is read; reaching here is a reader bug,
    // still refused as a bad scenario rather than ending the program.
    throw ScenarioReaderError (std::string ("scenario: unreadable field (") + Error.what () + ")");
  }
}

namespace {

Scenario ParseDocument (const json &Document, const std::string &BaseDir)
{
  Known (Document, "scenario", { "name", "description", "machine", "boots" });
  Scenario S;
  // A described machine is a whole laptop: its volumes and its graphics
  // output come with the connection of their controllers, as in firmware.
  S.machine.volumesOnConnect = true;
  S.machine.display.onConnect = true;
  S.name        = Document.contains ("name") ? Text (Document["name"], "name") : "scenario";
  S.description = Document.contains ("description") ? Text (Document["description"], "description") : "";
  if (Document.contains ("machine")) {
    ParseMachine (Document["machine"], "machine", S, BaseDir);
  }
  if (!Document.contains ("boots") || !Document["boots"].is_array () || Document["boots"].empty ()) {
    Fail ("boots", "must be a non-empty array");
  }
  for (size_t I = 0; I < Document["boots"].size (); I++) {
    S.boots.push_back (ParseBoot (Document["boots"][I], "boots[" + std::to_string (I) + "]"));
  }
  return S;
}

}  // namespace

nlohmann::json DefaultScenario ()
{
  return json::parse (R"({
    "name": "default-update",
    "description": "A requester left an update pending with the image on the EFI system partition. The platform reaches the second update checkpoint: the consoles are connected, the image is found and checked, the power is good, the flash tool runs and reports its progress, the result is shown and the machine shuts down. The next boot has nothing pending and makes its two TELSI calls.",
    "machine": {
      "secure_flash_info": { "update_pending": 1, "image_compressed": 0 },
      "file_systems": [ { "files": [ { "path": "EFI\\Velkor\\vkflash.bin",
                                       "sample_image": { "bios_version": "VK.01.00.0002", "ec_version": "VK-EC 1.4.2" } } ] } ],
      "ec": { "power_flags": 3, "battery_percent": 76 },
      "flash_tool": { "progress": [ 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100 ], "step_ms": 400 }
    },
    "boots": [
      { "steps": [ { "trigger": "update2" }, { "trigger": "update1" } ] },
      { "steps": [ { "ready_to_lock": true }, { "trigger": "update3" }, { "exit_boot_services": true } ] }
    ]
  })");
}

nlohmann::json RunScenario (const Scenario &S, const std::function<void (size_t, const nlohmann::json &)> &Progress)
{
  Machine M (S.machine);
  for (const auto &[Vendor, Name, Attributes, Data] : S.variables) {
    M.variables.Put (Vendor, Name, Attributes, Data);
  }
  json Report = { { "scenario", S.name }, { "boots", json::array () } };
  for (size_t I = 0; I < S.boots.size (); I++) {
    BootResult Result = M.RunBoot (S.boots[I]);
    Result.report["index"] = I;
    if (Progress) {
      Progress (I, Result.report);
    }
    Report["boots"].push_back (std::move (Result.report));
  }
  return Report;
}

}  // namespace vk::platform
