// boots: the steps of each boot and the platform operations that fail in it
// (docs/scenario.md).
#include <filesystem>

#include "ScenarioReader.h"

namespace vk::platform::reader {

namespace {

// Each step becomes one kind, chosen by which key is present, and the keys are tested in the order
// written here. A step with both trigger and advance_ms is therefore a trigger, and its advance_ms
// is not read. For ready_to_lock, exit_boot_services and boot_options the presence of the key
// decides and its value is not looked at.
void Step (const json &Value, const std::string &P, BootStep &Out, const Context &)
{
  Known (Value, P, { "trigger", "ready_to_lock", "exit_boot_services", "advance_ms", "boot_options" });
  if (Value.contains ("trigger")) {
    Out.kind = BootStep::Kind::kTrigger;
    Out.guid = Guid (Value["trigger"], P + ".trigger");
  } else if (Value.contains ("ready_to_lock")) {
    Out.kind = BootStep::Kind::kReadyToLock;
  } else if (Value.contains ("exit_boot_services")) {
    Out.kind = BootStep::Kind::kExitBootServices;
  } else if (Value.contains ("advance_ms")) {
    Out.kind = BootStep::Kind::kAdvance;
    // Milliseconds become nanoseconds, so 250 is stored as 250000000. Scaled refuses a count whose
    // product would not fit in 64 bits.
    Out.ns   = Scaled (Value["advance_ms"], P + ".advance_ms", 1000000);
  } else if (Value.contains ("boot_options")) {
    Out.kind = BootStep::Kind::kBootOptions;
  } else {
    Fail (P, "needs one of trigger, ready_to_lock, exit_boot_services, advance_ms, boot_options");
  }
}

constexpr Field<FaultRule> kFaultFields[] = {
  { "op",
    [](const json &Value, const std::string &Path, FaultRule &Rule, const Context &) {
      Rule.op = Text (Value, Path);
      if (!IsFaultOp (Rule.op)) {
        Fail (Path, "is no platform operation (" + FaultOpList () + ")");
      }
    },
    Absent::kNull },
  { "calls", CallsOf<&FaultRule::calls> },
  { "size", Int<&FaultRule::size> },
  { "guid", GuidOf<&FaultRule::guid> },
  { "status", StatusOf<&FaultRule::status> },
  { "power_cut", Bool<&FaultRule::powerCut> },
};

// The rules are collected in a local vector first because Plan.faults takes them through Add, one
// at a time. A bad rule throws while the vector is being filled, before anything has been added to
// the plan.
void Faults (const json &Value, const std::string &Path, BootPlan &Plan, const Context &Ctx)
{
  std::vector<FaultRule> Rules;
  Elements<Walked<FaultRule, kFaultFields>> (Value, Path, Rules, Ctx);
  for (FaultRule &Rule : Rules) {
    Plan.faults.Add (std::move (Rule));
  }
}

void Request (const json &Value, const std::string &P, OsRequest &Out, const Context &Ctx)
{
  Known (Value, P, { "request", "image" });
  if (!Value.contains ("request")) {
    Fail (P + ".request", "is required");
  }
  Out.command = Text (Value["request"], P + ".request");
  if (Out.command != "stage" && Out.command != "status" && Out.command != "cancel") {
    Fail (P + ".request", "must be stage, status or cancel");
  }
  if (Out.command != "stage") {
    if (Value.contains ("image")) {
      Fail (P + ".image", "only stage takes an image");
    }
    return;
  }
  if (!Value.contains ("image")) {
    Fail (P + ".image", "is required for stage");
  }
  const json &Image = Value["image"];
  if (!Image.is_object ()) {
    Fail (P + ".image", "must be an object");
  }
  Known (Image, P + ".image", { "data", "file", "size", "fill", "sample_image" });
  Out.image     = Payload (Image, P + ".image", Ctx.baseDir);
  Out.imageName = Image.contains ("file") ? std::filesystem::path (Text (Image["file"], P + ".image.file")).filename ().string () : "update-image.bin";
}

constexpr Field<BootPlan> kBootFields[] = {
  { "power_cut_at_ms", ScaledBy<1000000, &BootPlan::powerCutAtNs> },
  { "capsules", Bool<&BootPlan::capsules> },
  { "steps", List<Step, &BootPlan::steps> },
  { "faults", Faults },
  { "os", List<Request, &BootPlan::os> },
};

}  // namespace

BootPlan ReadBoot (const json &Value, const std::string &Path, const Context &Ctx)
{
  BootPlan Plan;
  Walk (Value, Path, Plan, Ctx, kBootFields);
  return Plan;
}

}  // namespace vk::platform::reader
