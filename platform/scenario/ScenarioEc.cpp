// machine.ec, machine.pd and machine.pcie (docs/scenario-ec.md).
#include "ScenarioReader.h"

namespace vk::platform::reader {

namespace {

// The message in kEcFaultFields lists these same names by hand, so the two have to change
// together.
constexpr std::pair<const char *, EcFault::Kind> kEcFaultKinds[] = {
  { "idle_after_ns", EcFault::Kind::kIdleAfterNs }, { "never_idle", EcFault::Kind::kNeverIdle },
  { "result_byte", EcFault::Kind::kResultByte }, { "struct_version", EcFault::Kind::kStructVersion },
  { "reserved", EcFault::Kind::kReserved }, { "data_len", EcFault::Kind::kDataLen },
  { "bad_checksum", EcFault::Kind::kBadChecksum }, { "result_field", EcFault::Kind::kResultField },
};

constexpr Field<EcFault> kEcFaultFields[] = {
  { "kind",
    [](const json &Value, const std::string &Path, EcFault &F, const Context &) {
      F.kind = Pick (Value, Path, kEcFaultKinds,
                     "must be one of idle_after_ns, never_idle, result_byte, struct_version, reserved, data_len, bad_checksum, result_field");
    },
    Absent::kEmptyText },
  { "value", Int<&EcFault::value> },
  { "command", Int<&EcFault::command> },
  { "calls", CallsOf<&EcFault::calls> },
};

// never_idle is a flag on the controller as a whole here, and also the name of a fault kind. The
// fault form sits in a rule that carries its own command and calls, so the two are stored in
// different places and neither sets the other.
constexpr Field<EcSpec> kEcFields[] = {
  { "power_flags", Int<&EcSpec::powerFlags> },
  { "battery_percent", Int<&EcSpec::batteryPercent> },
  { "version_ro", String<&EcSpec::versionRo> },
  { "version_rw", String<&EcSpec::versionRw> },
  { "busy_ns", Int<&EcSpec::busyNs> },
  { "never_idle", Bool<&EcSpec::neverIdle> },
  { "answer_3e11", Hex<&EcSpec::answer3E11> },
  { "faults", List<Walked<EcFault, kEcFaultFields>, &EcSpec::faults> },
};

// As with the EC kinds, the names are repeated in the refusal text given to Pick.
constexpr std::pair<const char *, PdFault::Kind> kPdFaultKinds[] = {
  { "nak", PdFault::Kind::kNak },
  { "timeout", PdFault::Kind::kTimeout },
  { "short_read", PdFault::Kind::kShortRead },
  { "ec_error", PdFault::Kind::kEcError },
};

constexpr Field<PdFault> kPdFaultFields[] = {
  { "kind",
    [](const json &Value, const std::string &Path, PdFault &F, const Context &) {
      F.kind = Pick (Value, Path, kPdFaultKinds, "must be one of nak, timeout, short_read, ec_error");
    },
    Absent::kEmptyText },
  { "calls", CallsOf<&PdFault::calls> },
};

// An entry with no name is handed the whole object instead of one field's value. The first one
// stands at the top so that a missing port or address is reported before either is read. The bare
// names data, file, size and fill have no reader of their own: they are listed as permitted keys,
// and the unnamed Contents entry after them fills registers from the object.
constexpr Field<PdSpec> kPdFields[] = {
  { nullptr,
    [](const json &Object, const std::string &Path, PdSpec &, const Context &) {
      // Both keys are needed, so giving only one is refused, and the error names the controller
      // and not a single field.
      if (!Object.contains ("port") || !Object.contains ("address")) {
        Fail (Path, "needs port and address (7-bit)");
      }
    } },
  { "port", Int<&PdSpec::port> },
  { "address", Int<&PdSpec::address> },
  { "mode", Int<&PdSpec::mode> },
  { "data" }, { "file" }, { "size" }, { "fill" },
  { nullptr, Contents<&PdSpec::registers> },
  { "faults", List<Walked<PdFault, kPdFaultFields>, &PdSpec::faults> },
};

constexpr Field<PciSpec> kPcieFields[] = {
  { "bridge", Bool<&PciSpec::bridge> },
  { "bridge_id", Int<&PciSpec::bridgeId> },
  { "secondary_bus", Int<&PciSpec::secondaryBus> },
  { "device", Int<&PciSpec::device> },
};

}  // namespace

void ReadEc (const json &Value, const std::string &Path, EcSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kEcFields);
}

void ReadPds (const json &Value, const std::string &Path, std::vector<PdSpec> &Target, const Context &Ctx)
{
  // Checked here so that the refusal says what the array should hold. Elements then applies
  // kPdFields to each controller.
  if (!Value.is_array ()) {
    Fail (Path, "must be an array of PD controllers");
  }
  Elements<Walked<PdSpec, kPdFields>> (Value, Path, Target, Ctx);
}

void ReadPcie (const json &Value, const std::string &Path, PciSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kPcieFields);
}

}  // namespace vk::platform::reader
