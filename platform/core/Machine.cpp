/*
 * Plays one boot of the machine from a plan and turns what happened into a JSON report. RunBoot
 * builds a Boot, attaches the devices, installs the architectural protocols in configured order,
 * starts the driver once its dependency expression holds and then runs the plan's steps. A
 * BootEnded exception cuts this short, and control passes to the reporting half, which runs either
 * way. The helpers read the checkpoint registry and update status straight from the boot's memory,
 * so they need the Boot alive. Variables and file systems belong to the Machine and are reported
 * after the Boot is destroyed.
 */
#include "Machine.h"

#include <cstdio>
#include <cstring>

#include "FirmwareVolume.h"
#include "ImageLoader.h"
#include "devices/EmbeddedController.h"
#include "devices/PciExpress.h"
#include "devices/FileSystem.h"
#include "Module.h"
#include "devices/Display.h"
#include "Smm.h"
#include "devices/Consoles.h"
#include "devices/LockBox.h"
#include "devices/PostCodes.h"
#include "devices/Telsi.h"

extern "C" {
#include <Guid/CheckpointRegistry.h>
#include <Protocol/DxeSmmReadyToLock.h>
#include <Protocol/UpdateRunMarkers.h>
}

#ifndef VK_DRIVER_MODULE_PATH
#error "the build names the driver module image"
#endif

namespace vk::platform {

namespace {

// The registrations in the shared registry, read through its fixed layout.
nlohmann::json SnapshotRegistry (Boot &Bt)
{
  // Both arrays exist even when no registry is installed, so RunBoot can index "headers" and
  // "registered" unconditionally.
  nlohmann::json Result = { { "registered", nlohmann::json::array () }, { "headers", nlohmann::json::array () } };
  const auto Handles = Bt.protocols.HandlesWith (&gCheckpointRegistryProtocolGuid);
  if (Handles.empty ()) {
    return Result;
  }
  void *Head = nullptr;
  Bt.protocols.Get (Handles.front (), gCheckpointRegistryProtocolGuid, &Head);
  // The protocol interface is the list head itself. The list is circular, so a walk ends on
  // returning to the head, and an empty list gives no iterations.
  auto *List = static_cast<LIST_ENTRY *>(Head);
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    auto *Header = reinterpret_cast<CHECKPOINT_HEADER *>(reinterpret_cast<uint8_t *>(Link) - OFFSET_OF (CHECKPOINT_HEADER, Link));
    Result["headers"].push_back ({ { "guid", GuidToString (Header->CheckpointGuid) }, { "trigger_count", Header->TriggerCount } });
    for (LIST_ENTRY &Handlers : Header->HandlerList) {
      for (LIST_ENTRY *H = Handlers.ForwardLink; H != &Handlers; H = H->ForwardLink) {
        auto *Record = reinterpret_cast<CHECKPOINT_HANDLER *>(reinterpret_cast<uint8_t *>(H) - OFFSET_OF (CHECKPOINT_HANDLER, Link));
        // A removed handler stays linked with Removed set, so it has to be filtered out here; its
        // checkpoint header is still listed.
        if (Record->Removed == 0) {
          Result["registered"].push_back ({ { "guid", GuidToString (Record->CheckpointGuid) }, { "priority", Record->Priority } });
        }
      }
    }
  }
  return Result;
}

}  // namespace

// Walks the registry as SnapshotRegistry does, but checks each record before reading its fields,
// since a record may lie in an image that is gone. Removed handlers are checked too, because the
// walk passes through their links; their function address is not, as Removed excludes them from
// the registrations.
void RequireRegistryLoaded (Boot &Bt)
{
  const auto Handles = Bt.protocols.HandlesWith (&gCheckpointRegistryProtocolGuid);
  if (Handles.empty ()) {
    return;
  }
  void *Head = nullptr;
  Bt.protocols.Get (Handles.front (), gCheckpointRegistryProtocolGuid, &Head);
  auto *List = static_cast<LIST_ENTRY *>(Head);
  if (List == nullptr) {
    return;
  }
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    Bt.RequireLoaded (Link, "a checkpoint record of the registry");
    auto *Header = reinterpret_cast<CHECKPOINT_HEADER *>(reinterpret_cast<uint8_t *>(Link) - OFFSET_OF (CHECKPOINT_HEADER, Link));
    for (LIST_ENTRY &Handlers : Header->HandlerList) {
      for (LIST_ENTRY *H = Handlers.ForwardLink; H != &Handlers; H = H->ForwardLink) {
        Bt.RequireLoaded (H, "a handler record of the checkpoint registry");
        auto *Record = reinterpret_cast<CHECKPOINT_HANDLER *>(reinterpret_cast<uint8_t *>(H) - OFFSET_OF (CHECKPOINT_HANDLER, Link));
        if (Record->Removed == 0) {
          Bt.RequireLoaded (reinterpret_cast<const void *>(Record->Handler),
                            "the handler registered on checkpoint " + GuidToString (Record->CheckpointGuid));
        }
      }
    }
  }
}

namespace {

nlohmann::json VariablesJson (const VariableStore &Store)
{
  nlohmann::json Result = nlohmann::json::array ();
  for (const auto &[Key, Value] : Store.All ()) {
    std::string Name;
    for (char16_t C : Key.second) {
      Name.push_back (C < 0x80 ? static_cast<char>(C) : '?');
    }
    Result.push_back ({ { "name", Name }, { "guid", GuidToString (Key.first) }, { "attributes", Value.attributes },
                        { "data", ToHex (Value.data) } });
  }
  return Result;
}

// Runs before RunBoot's try block, so a capsule outside RAM makes RunBoot itself throw instead of
// being reported as a way the boot ended.
void PlaceCapsules (Boot &Bt)
{
  for (const CapsuleSpec &Capsule : Bt.machine.config.capsules) {
    if (!RamArena::Get ().Contains (Capsule.address, Capsule.data.size ())) {
      throw PlatformError ("capsule at " + std::to_string (Capsule.address) + " lies outside RAM");
    }
    if (Capsule.regionPages != 0) {
      // The address is rounded down to its page: with 4 KiB pages, 0x12345 gives 0x12000.
      // regionPages counts from there, not from the capsule's first byte.
      Bt.memory.SetType (Capsule.address & ~(kPageSize - 1), Capsule.regionPages, Capsule.regionType);
    }
    if (!Capsule.data.empty ()) {
      std::memcpy (reinterpret_cast<void *>(Capsule.address), Capsule.data.data (), Capsule.data.size ());
    }
  }
}

// The driver's mUpdateStatus once an update run has started in this boot
// (the run marks its start with a protocol), else null. The run publishes
// the variable's address at its end; a run cut short by a reset never does,
// so the image's own symbol is read then.
nlohmann::json UpdateStatusOf (Boot &Bt)
{
  if (Bt.protocols.HandlesWith (&gUpdateRunStartedProtocolGuid).empty ()) {
    return nullptr;
  }
  const EFI_STATUS *Status = nullptr;
  // There is no early exit, so with several result handles the last non-null interface wins.
  for (EFI_HANDLE Handle : Bt.protocols.HandlesWith (&gUpdateResultProtocolGuid)) {
    void *Interface = nullptr;
    if (!EFI_ERROR (Bt.protocols.Get (Handle, gUpdateResultProtocolGuid, &Interface)) && Interface != nullptr) {
      Status = static_cast<const EFI_STATUS *>(Interface);
    }
  }
  if (Status == nullptr) {
    if (Module *Driver = Bt.FindModule ("SecureFlashDxe")) {
      Status = static_cast<const EFI_STATUS *>(Driver->Symbol ("mUpdateStatus"));
    }
  }
  if (Status == nullptr) {
    return nullptr;
  }
  // "0x", 16 digits and the terminator take 19 of the 24 bytes; EFI_ABORTED prints as
  // 0x8000000000000015. The returned JSON value holds its own copy of the text.
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%016llX", static_cast<unsigned long long>(*Status));
  return Text;
}

using TriggerFn = EFI_STATUS EFIAPI (const EFI_GUID *);

}  // namespace

// fileSystems reads the member config, because the parameter has already been moved from. That
// requires config to be declared before fileSystems in the class, as members are initialised in
// declaration order.
Machine::Machine (MachineConfig Config) : config (std::move (Config)), fileSystems (config.fileSystems) {}
Machine::~Machine () = default;

// The environment is read on each call, and a variable that is set but empty still overrides the
// built-in path.
std::string Machine::DriverModulePath ()
{
  const char *Override = std::getenv ("VKFLASH_DRIVER_MODULE");
  return Override != nullptr ? Override : VK_DRIVER_MODULE_PATH;
}

// RunBoot takes the dependency expression from this INF but the code from DriverModulePath, so the
// two overrides should describe the same driver.
std::string Machine::DriverInfPath ()
{
  const char *Override = std::getenv ("VKFLASH_DRIVER_INF");
  return Override != nullptr ? Override : VK_DRIVER_INF_PATH;
}

std::string Machine::TriggerModulePath ()
{
  const char *Override = std::getenv ("VKFLASH_TRIGGER_MODULE");
  return Override != nullptr ? Override : VK_TRIGGER_MODULE_PATH;
}

// Inspect sees the live Boot after the last step and is skipped when the boot ends early.
// Exceptions other than BootEnded leave this method without a result.
BootResult Machine::RunBoot (const BootPlan &Plan, const std::function<void (Boot &)> &Inspect)
{
  // A boot starts from what a power cycle leaves: non-volatile state only.
  variables.DropVolatile ();
  variables.runtimeOnly = false;

  bootsStarted++;
  BootResult Result;
  nlohmann::json Report;
  {
    // Bt lives only inside this block; whatever is read from its memory, protocols or record must
    // be in Report or Result before the closing brace.
    Boot Bt (*this, Plan.faults);
    Bt.powerCutAtNs = Plan.powerCutAtNs;
    PlaceCapsules (Bt);
    // Firmware that ran before the driver: what it took is in the map the
    // driver starts from.
    AttachTelsi (Bt);
    AttachLockBox (Bt);
    AttachConsoles (Bt);
    AttachPostCodes (Bt);
    // This copy is the baseline for "memory_changes". Capsules and the devices attached above are
    // left out of that list, while memory taken from AttachFlash onwards counts, so moving an
    // attach call across this line changes the report.
    const MemoryMap Before = Bt.memory;
    AttachFlash (Bt);
    if (config.hobList) {
      Bt.InstallHobList (Plan.capsules);
    }
    AttachSmm (Bt);
    AttachFirmwareVolumes (Bt);
    AttachDisplay (Bt);
    AttachEmbeddedController (Bt);
    AttachPciExpress (Bt);
    AttachFileSystems (Bt);
    for (auto &Attach : onBootStart) {
      Attach (Bt);
    }
    // The devices set the system table's consoles.
    Bt.UpdateSystemTableCrc ();

    nlohmann::json Triggered = nlohmann::json::array ();
    nlohmann::json Registry;
    try {
      // Run dereferences Trigger, so LoadTrigger has to come before the first step, early or not.
      Module *Trigger = nullptr;
      auto LoadTrigger = [&]() { Bt.LoadAndStart (TriggerModulePath (), "CheckpointTriggerDxe", &Trigger); };
      auto Run = [&](const BootStep &Step) {
        switch (Step.kind) {
          case BootStep::Kind::kTrigger:
            // Recorded before the call, so a trigger that ends the boot still appears in the
            // report.
            Triggered.push_back ({ { "guid", GuidToString (Step.guid) } });
            // The registry calls whatever is registered; a handler left in
            // an unloaded image would run freed code.
            RequireRegistryLoaded (Bt);
            Trigger->Function<TriggerFn> ("VkTriggerCheckpoint") (&Step.guid);
            break;
          case BootStep::Kind::kReadyToLock: {
            // Must be read before the install below, after which the handle list is no longer
            // empty.
            const bool FirstLock = Bt.protocols.HandlesWith (&gEfiDxeSmmReadyToLockProtocolGuid).empty ();
            EFI_HANDLE Handle = nullptr;
            Bt.protocols.Install (&Handle, gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
            // SecurityStubDxe's notification is registered before any
            // driver's, so it runs first, and only at the first install.
            if (FirstLock && config.defersThirdPartyImages && Bt.thirdPartyLoadedAfterEndOfDxe) {
              // DeferThirdPartyImage sets the flag when such an image is loaded with endOfDxe
              // already true; during the early steps it refuses the image instead.
              Bt.End (BootEnd::kHang, "ASSERT in Defer3rdPartyImageLoad at SMM ready-to-lock: an image from outside the firmware volumes was loaded after End of DXE");
            }
            Bt.Enter ();
            break;
          }
          case BootStep::Kind::kExitBootServices:
            Bt.ExitBootServices ();
            break;
          case BootStep::Kind::kAdvance:
            Bt.Advance (Step.ns);
            break;
          case BootStep::Kind::kBootOptions:
            // The trigger's handle serves as the parent image, since LoadImageService rejects a
            // parent without a loaded-image protocol.
            BootTheBootOptions (Bt, Trigger->imageHandle);
            break;
        }
      };
      // The DXE dispatcher: the architectural protocols arrive in the
      // machine's order, and the driver is dispatched as soon as its
      // dependency expression holds, from its place in that order on.
      const std::vector<std::string> &Order = config.archProtocolOrder;
      // With an order of A, B, driver, C, the first loop installs A and B and stops at 2; the
      // second resumes at 3 with C. Without the driver's marker the first loop installs
      // everything, and the driver gets a single try.
      size_t Next = 0;
      for (; Next < Order.size () && Order[Next] != kDriverInOrder; Next++) {
        InstallArchProtocol (Bt, Order[Next]);
      }
      if (!Plan.early.empty ()) {
        LoadTrigger ();
        for (const BootStep &Step : Plan.early) {
          Run (Step);
        }
      }
      const std::vector<std::string> Depex = ReadDepex (DriverInfPath ());
      nlohmann::json &Dispatch = Bt.record.extra["driver_dispatch"];
      Dispatch = { { "dispatched", false } };
      auto TryDispatch = [&]() {
        if (Dispatch["dispatched"].get<bool> () || !DepexSatisfied (Depex, Bt.protocols)) {
          return;
        }
        // Set before the driver starts, so a boot that ends inside its entry point still reports
        // it as dispatched, with a null entry_status. The flag also keeps later tries from
        // starting it twice.
        Dispatch["dispatched"]      = true;
        // A copy of the list as it stands now; protocols that arrive later do not show in it.
        Dispatch["arch_protocols"]  = Bt.record.List ("arch_protocols");
        const EFI_STATUS EntryStatus = Bt.LoadAndStart (DriverModulePath (), "SecureFlashDxe");
        Bt.record.entryStatus = StatusName (EntryStatus);
        Registry = SnapshotRegistry (Bt);
      };
      TryDispatch ();
      for (Next = Next < Order.size () ? Next + 1 : Next; Next < Order.size (); Next++) {
        InstallArchProtocol (Bt, Order[Next]);
        TryDispatch ();
      }
      if (Trigger == nullptr) {
        LoadTrigger ();
      }
      // Set only after the early steps, which therefore run under the rules from before End of
      // DXE.
      Bt.endOfDxe = true;
      for (const BootStep &Step : Plan.steps) {
        Run (Step);
      }
      if (Inspect) {
        Inspect (Bt);
      }
    } catch (const BootEnded &Ended) {
      Bt.record.endedBy   = Ended.how;
      Bt.record.endReason = Ended.why;
    }

    FinishFlash (Bt);
    // Adds its lists to record.extra, so it has to run before extra is copied into Report.
    FinishImages (Bt);
    // Still null if the driver was never dispatched or its entry point did not return; the state
    // at the end then stands in.
    if (Registry.is_null ()) {
      Registry = SnapshotRegistry (Bt);
    }
    Registry["triggered"] = Triggered;
    const nlohmann::json AtEnd = SnapshotRegistry (Bt);
    // Headers come from the end so that trigger counts include the plan's steps, while
    // "registered" keeps the state after driver entry for comparison with "registered_at_end".
    Registry["headers"]           = AtEnd["headers"];
    Registry["registered_at_end"] = AtEnd["registered"];

    nlohmann::json Changes = nlohmann::json::array ();
    for (const auto &[Range, To] : MemoryMap::Changes (Before, Bt.memory)) {
      Changes.push_back ({ { "start", Range.start }, { "pages", Range.pages }, { "from", MemoryTypeName (Range.type) },
                           { "to", MemoryTypeName (To) } });
    }
    Report["entry_status"] = Bt.record.entryStatus.empty () ? nlohmann::json () : nlohmann::json (Bt.record.entryStatus);
    Report["ended_by"]     = BootEndName (Bt.record.endedBy);
    if (!Bt.record.endReason.empty ()) {
      Report["end_reason"] = Bt.record.endReason;
    }
    Report["checkpoints"]     = Registry;
    Report["update_status"]   = UpdateStatusOf (Bt);
    Report["memory_changes"]  = Changes;
    Report["driver_memory_held"] = Bt.held.Report (Bt);
    Report["faults_fired"]    = Bt.faults.Fired ();
    Report["platform_calls"]  = Bt.faults.Calls ();
    Report["virtual_time_ns"] = Bt.clock.Now ();
    // A key in extra replaces an equal one set above; "log", "variables" and "file_systems" are
    // written later and win over it.
    for (auto &[Key, Value] : Bt.record.extra.items ()) {
      Report[Key] = Value;
    }
    if (!Bt.record.log.empty ()) {
      Report["log"] = Bt.record.log;
    }
    Result.record = Bt.record;
  }
  // What survives the boot is known only once it is over.
  Report["variables"] = VariablesJson (variables);
  if (!fileSystems.empty ()) {
    Report["file_systems"] = FileSystemsJson (fileSystems);
  }
  Result.report = std::move (Report);
  return Result;
}

}  // namespace vk::platform
