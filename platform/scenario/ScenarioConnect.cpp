// machine.consoles, machine.pci, machine.dispatch, machine.telsi and
// machine.lock_box (docs/scenario-connect.md). Each replaces the default
// laptop's part when given.
#include "ScenarioReader.h"

namespace vk::platform::reader {

namespace {

constexpr Field<UsbIdentity> kUsbFields[] = {
  { "vendor", Int<&UsbIdentity::vendor> },
  { "product", Int<&UsbIdentity::product> },
  { "class", Int<&UsbIdentity::deviceClass> },
  { "subclass", Int<&UsbIdentity::subclass> },
  { "protocol", Int<&UsbIdentity::protocol> },
};

constexpr Field<ConsoleDeviceSpec> kConsoleDeviceFields[] = {
  { "path",
    [](const json &Value, const std::string &Path, ConsoleDeviceSpec &D, const Context &) { D.path = DevicePathText (Value, Path); },
    Absent::kRequired },
  { "protocols",
    [](const json &Value, const std::string &Path, ConsoleDeviceSpec &D, const Context &) {
      // The whole list is read as strings before the names are compared, so an element that is not
      // a string is refused ahead of a wrong name earlier in the list. The index goes into the
      // path, as in protocols[1]. An empty array passes and leaves the device with no protocols.
      D.protocols = TextList (Value, Path);
      for (size_t J = 0; J < D.protocols.size (); J++) {
        if (D.protocols[J] != "text_in" && D.protocols[J] != "text_out") {
          Fail (Path + "[" + std::to_string (J) + "]", "must be text_in or text_out");
        }
      }
    } },
  { "present", Bool<&ConsoleDeviceSpec::present> },
  { "after_dispatch", Int<&ConsoleDeviceSpec::afterDispatch> },
  { "connect_status", StatusOf<&ConsoleDeviceSpec::connectStatus> },
  { "usb", Into<Walked<UsbIdentity, kUsbFields>, &ConsoleDeviceSpec::usb> },
};

// Known does two jobs here: it limits the names to the three console variables, and it makes sure
// Value is an object before its items are walked.
void ConsoleVariables (const json &Value, const std::string &VP, ConsoleSpec &Consoles, const Context &)
{
  Known (Value, VP, { "ConIn", "ConOut", "ErrOut" });
  // The given object replaces the whole set instead of being merged into it. A scenario that names
  // only ConOut ends up with no ConIn and no ErrOut entry.
  Consoles.variables.clear ();
  for (auto &[Name, List] : Value.items ()) {
    // TextList must come before the loop below, since it proves that List is an array of strings.
    // The texts are stored as written; the loop parses each one only to refuse a bad device path
    // under its own index, and drops the parsed bytes.
    Consoles.variables[Name] = TextList (List, VP + "." + Name);
    for (size_t I = 0; I < List.size (); I++) {
      (void)DevicePathText (List[I], VP + "." + Name + "[" + std::to_string (I) + "]");
    }
  }
}

constexpr Field<ConsoleSpec> kConsoleFields[] = {
  { "variables", ConsoleVariables },
  { "devices", List<Walked<ConsoleDeviceSpec, kConsoleDeviceFields>, &ConsoleSpec::devices> },
};

constexpr Field<PciFunctionSpec> kPciFunctionFields[] = {
  { "path",
    [](const json &Value, const std::string &Path, PciFunctionSpec &F, const Context &) {
      F.path = DevicePathText (Value, Path);
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. PciRoot(0x0)/Pci(0x2,0x0) gives 0 and passes, while Pci(0x2,0x0) alone is a valid
      // device path but gives npos and is refused.
      if (F.path.rfind ("PciRoot(", 0) != 0) {
        Fail (Path, "must start with a PciRoot node");
      }
    },
    Absent::kRequired },
  { "vendor", Int<&PciFunctionSpec::vendor> },
  { "device", Int<&PciFunctionSpec::device> },
  { "class_code", Int<&PciFunctionSpec::classCode> },
  { "config",
    [](const json &Value, const std::string &Path, PciFunctionSpec &F, const Context &) {
      // The limit is the size of conventional PCI configuration space. Fewer bytes are accepted
      // and kept at the length given, with no padding added here.
      if (!FromHex (Text (Value, Path), F.config) || F.config.size () > 256) {
        Fail (Path, "must be at most 256 hex bytes");
      }
    } },
};

constexpr Field<DispatchSpec> kDispatchFields[] = {
  { "count", Int<&DispatchSpec::count> },
};

// The refusal text handed to Pick below spells these names out again, so a name added here has to
// be added there too.
constexpr std::pair<const char *, TelsiSpec::Variable> kParamBuffers[] = {
  { "present", TelsiSpec::Variable::kPresent },
  { "absent", TelsiSpec::Variable::kAbsent },
  { "short", TelsiSpec::Variable::kShort },
};

constexpr Field<TelsiSpec> kTelsiFields[] = {
  { "param_buffer",
    [](const json &Value, const std::string &Path, TelsiSpec &T, const Context &) {
      T.variable = Pick (Value, Path, kParamBuffers, "must be present, absent or short");
    } },
  { "status",
    [](const json &Value, const std::string &Path, TelsiSpec &T, const Context &) {
      // The value is held in 64 bits until the range check has passed. Narrowing first would turn
      // 256 into 0 and let it through.
      const uint64_t Status = Number (Value, Path);
      if (Status > 0xFF) {
        Fail (Path, "must be a byte");
      }
      T.status = static_cast<uint8_t>(Status);
    } },
};

constexpr Field<LockBoxSpec> kLockBoxFields[] = {
  { "region_table", Bool<&LockBoxSpec::regionTable> },
  { "replace_on_save", Bool<&LockBoxSpec::replaceOnSave> },
  { "locks_at_ready_to_lock", Bool<&LockBoxSpec::locksAtReadyToLock> },
};

}  // namespace

void ReadConsoles (const json &Value, const std::string &Path, ConsoleSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kConsoleFields);
}

void ReadPciFunctions (const json &Value, const std::string &Path, std::vector<PciFunctionSpec> &Target, const Context &Ctx)
{
  // This part is an array, so the field table is applied to each element, where the neighbouring
  // readers walk a single object.
  Elements<Walked<PciFunctionSpec, kPciFunctionFields>> (Value, Path, Target, Ctx);
}

void ReadDispatch (const json &Value, const std::string &Path, DispatchSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kDispatchFields);
}

void ReadTelsi (const json &Value, const std::string &Path, TelsiSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kTelsiFields);
}

void ReadLockBox (const json &Value, const std::string &Path, LockBoxSpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kLockBoxFields);
}

}  // namespace vk::platform::reader
