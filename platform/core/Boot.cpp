/*
 * Sets up one simulated firmware boot, runs modules in it and tears it down again. The constructor
 * makes the boot the active one, resets memory and fills the service tables; LoadAndStart then
 * hands a module those tables, and its calls come back through Boot::Active. Time moves through
 * Advance and Wait, which let due timers fire, while Enter is the point where a planned power cut
 * takes effect. A boot ends early by an exception from End, so the destructor has to work from
 * whatever state the boot had reached.
 */
#include "Boot.h"

#include <cstdio>
#include <cstring>

#include "FirmwareVolume.h"
#include "Machine.h"
#include "Module.h"
#include "Smm.h"

extern "C" {
#include <Guid/DxeServices.h>
#include <Guid/EventGroup.h>
#include <Guid/HobList.h>
#include <Protocol/LoadedImage.h>
}

namespace vk::platform {

// Defined beside the tables they fill and declared here by hand, so a changed signature has to be
// changed in both places.
void FillBootServices (EFI_BOOT_SERVICES &Bs);
uint32_t Crc32Of (const void *Data, size_t Size);
void FillRuntimeServices (EFI_RUNTIME_SERVICES &Rt);
void FillDxeServices (DXE_SERVICES &Ds);

namespace {

constexpr uint64_t kReservedLowPages = 0x100;   // 1 MiB

// The service functions take no context argument, so this pointer is how they find their boot. The
// constructor sets it and the destructor clears it.
Boot *gActive = nullptr;

// The HOB list the PEI phase hands over: the hand-off HOB first, then one
// UEFI capsule HOB per capsule, then the devices' GUID HOBs, then the end.
std::shared_ptr<Bytes> BuildHobList (const MachineConfig &Config, bool WithCapsules, uint64_t RamBase, uint64_t RamSize,
                                     const std::vector<std::pair<EFI_GUID, Bytes>> &GuidHobs)
{
  auto List = std::make_shared<Bytes> ();
  // resize and copy: GCC 12 misreads vector::insert of raw bytes at -O3 as an overflow.
  auto Append = [&](const void *Data, size_t Size) {
    const size_t Old = List->size ();
    List->resize (Old + Size);
    if (Size != 0) {  // an empty GUID HOB's data may have no address at all
      std::memcpy (List->data () + Old, Data, Size);
    }
  };
  EFI_HOB_HANDOFF_INFO_TABLE Handoff{};
  Handoff.Header.HobType    = EFI_HOB_TYPE_HANDOFF;
  Handoff.Header.HobLength  = sizeof (Handoff);
  Handoff.Version           = EFI_HOB_HANDOFF_TABLE_VERSION;
  Handoff.BootMode          = Config.bootMode;
  Handoff.EfiMemoryTop      = RamBase + RamSize;
  Handoff.EfiMemoryBottom   = RamBase;
  Append (&Handoff, sizeof (Handoff));
  if (WithCapsules) {
    for (const CapsuleSpec &Capsule : Config.capsules) {
      // A capsule spec may state its own length, which then goes into the HOB in place of the
      // data's size; the two need not agree.
      EFI_HOB_UEFI_CAPSULE Hob{};
      Hob.Header.HobType   = EFI_HOB_TYPE_UEFI_CAPSULE;
      Hob.Header.HobLength = sizeof (Hob);
      Hob.BaseAddress      = Capsule.address;
      Hob.Length           = Capsule.length.value_or (Capsule.data.size ());
      Append (&Hob, sizeof (Hob));
    }
  }
  for (const auto &[Name, Data] : GuidHobs) {
    EFI_HOB_GUID_TYPE Hob{};
    Hob.Header.HobType   = EFI_HOB_TYPE_GUID_EXTENSION;
    // HOB lengths are multiples of 8, because a reader steps from one HOB to the next by
    // HobLength. With a 24-byte header and 5 bytes of data, (24 + 5 + 7) & ~7 gives 32, and the
    // resize below adds the 3 zero bytes that fill the gap.
    Hob.Header.HobLength = static_cast<UINT16>((sizeof (Hob) + Data.size () + 7) & ~size_t{ 7 });
    Hob.Name             = Name;
    Append (&Hob, sizeof (Hob));
    Append (Data.data (), Data.size ());
    List->resize (List->size () + (Hob.Header.HobLength - sizeof (Hob) - Data.size ()), 0);
  }
  EFI_HOB_GENERIC_HEADER End{};
  End.HobType   = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End.HobLength = sizeof (End);
  Append (&End, sizeof (End));
  return List;
}

}  // namespace

Boot &Boot::Active ()
{
  if (gActive == nullptr) {
    throw PlatformError ("a platform service was called outside a boot");
  }
  return *gActive;
}

Boot *Boot::ActiveOrNull ()
{
  return gActive;
}

Boot::Boot (Machine &M, const FaultPlan &Faults) : machine (M), variables (M.variables), faults (Faults)
{
  // Tested before gActive is touched: a throwing constructor runs no destructor, so the first boot
  // stays the active one.
  if (gActive != nullptr) {
    throw PlatformError ("two boots at once");
  }
  gActive = this;
  RamArena &Ram = RamArena::Get ();
  Ram.Clear ();
  memory.Reset (Ram.Base (), Ram.Size ());
  // A real map does not start with free memory: firmware keeps reserved
  // pages (legacy areas, tables) below everything the driver may use.
  memory.SetType (Ram.Base (), kReservedLowPages, EfiReservedMemoryType);
  BuildTables ();
  // An install signals the events registered for its protocol, as the DXE
  // core does; their notify functions run at the next chance.
  protocols.onInstall = [this](const EFI_GUID &Protocol, EFI_HANDLE) {
    // Signal's result is dropped on purpose, as an install does not fail because of its listeners.
    for (EFI_EVENT Event : protocols.NotifyEvents (Protocol)) {
      (void)events.Signal (Event);
    }
  };
}

Boot::~Boot ()
{
  // The hooks run first, while protocols, pool, modules and the active pointer are all still in
  // place for them.
  for (auto &Hook : atEnd) {
    Hook ();
  }
  // Modules go last: interfaces and events may point into them.
  events.Clear ();
  protocols.Clear ();
  pool.ReleaseAll ();
  mModules.clear ();
  owned.clear ();
  // Cleared last, so code that runs during the teardown above can still reach this boot through
  // Active.
  gActive = nullptr;
}

void Boot::BuildTables ()
{
  FillBootServices (mBootServices);
  FillRuntimeServices (mRuntimeServices);
  FillDxeServices (mDxeServices);
  const char16_t Vendor[] = u"vkflash platform";
  // Copies 30 of the array's 32 bytes; the last CHAR16 keeps its initial zero and ends the string.
  std::memcpy (mVendor, Vendor, sizeof (mVendor) - 2);
  mSystemTable.Hdr.Signature  = EFI_SYSTEM_TABLE_SIGNATURE;
  mSystemTable.Hdr.Revision   = EFI_SYSTEM_TABLE_REVISION;
  mSystemTable.Hdr.HeaderSize = sizeof (EFI_SYSTEM_TABLE);
  mSystemTable.FirmwareVendor   = mVendor;
  mSystemTable.FirmwareRevision = 0x00010000;
  mSystemTable.BootServices     = &mBootServices;
  mSystemTable.RuntimeServices  = &mRuntimeServices;
  // Room for 16 entries up front keeps the array at one address while it grows to that size, which
  // helps code that holds on to the table pointer.
  mConfigTables.reserve (16);
  InstallConfigurationTable (gEfiDxeServicesTableGuid, &mDxeServices);
}

void Boot::UpdateSystemTableCrc ()
{
  mSystemTable.Hdr.CRC32 = 0;
  mSystemTable.Hdr.CRC32 = Crc32Of (&mSystemTable, mSystemTable.Hdr.HeaderSize);
}

// Adds, replaces or removes the entry for Guid: a null Table removes it, or gives EFI_NOT_FOUND
// when there is none. The system table holds a raw pointer and a count, so both are set again
// after each change, and the CRC after them because it covers those two fields.
EFI_STATUS Boot::InstallConfigurationTable (const EFI_GUID &Guid, void *Table)
{
  for (auto It = mConfigTables.begin (); It != mConfigTables.end (); ++It) {
    if (SameGuid (It->VendorGuid, Guid)) {
      if (Table == nullptr) {
        mConfigTables.erase (It);
      } else {
        It->VendorTable = Table;
      }
      mSystemTable.ConfigurationTable    = mConfigTables.data ();
      mSystemTable.NumberOfTableEntries  = mConfigTables.size ();
      UpdateSystemTableCrc ();
      return EFI_SUCCESS;
    }
  }
  if (Table == nullptr) {
    return EFI_NOT_FOUND;
  }
  mConfigTables.push_back (EFI_CONFIGURATION_TABLE{ Guid, Table });
  mSystemTable.ConfigurationTable   = mConfigTables.data ();
  mSystemTable.NumberOfTableEntries = mConfigTables.size ();
  UpdateSystemTableCrc ();
  return EFI_SUCCESS;
}

void Boot::InstallHobList (bool WithCapsules)
{
  const RamArena &Ram = RamArena::Get ();
  auto List = BuildHobList (machine.config, WithCapsules, Ram.Base (), Ram.Size (), guidHobs);
  // The configuration table stores just an address; this reference keeps the list's bytes alive
  // until the boot ends, even if a later call installs another list.
  owned.push_back (List);
  InstallConfigurationTable (gEfiHobListGuid, List->data ());
}

void *Boot::ConfigurationTable (const EFI_GUID &Guid) const
{
  for (const auto &Entry : mConfigTables) {
    if (SameGuid (Entry.VendorGuid, Guid)) {
      return Entry.VendorTable;
    }
  }
  return nullptr;
}

EFI_STATUS Boot::LoadAndStart (const std::string &ModulePath, const std::string &Name, Module **Loaded)
{
  auto Image = std::make_unique<Module> (ModulePath, Name);
  Module *Raw = Image.get ();
  // The module is listed before its entry runs, so that ModuleOfImage finds it during the entry
  // and it stays owned if the entry ends the boot by an exception. For the same reason the
  // caller's pointer is set before the entry and is valid even when the entry fails.
  mModules.push_back (std::move (Image));
  Raw->loadedImage.Revision     = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Raw->loadedImage.SystemTable  = &mSystemTable;
  Raw->loadedImage.ImageCodeType = EfiBootServicesCode;
  Raw->loadedImage.ImageDataType = EfiBootServicesData;
  protocols.Install (&Raw->imageHandle, gEfiLoadedImageProtocolGuid, &Raw->loadedImage);
  if (Loaded != nullptr) {
    *Loaded = Raw;
  }
  using EntryPoint = EFI_STATUS EFIAPI (EFI_HANDLE, EFI_SYSTEM_TABLE *);
  auto *Entry = Raw->Function<EntryPoint> ("_ModuleEntryPoint");
  const EFI_STATUS Status = Entry (Raw->imageHandle, &mSystemTable);
  if (EFI_ERROR (Status)) {
    // The DXE core unloads a driver whose entry returns an error; whatever
    // the module left behind that points into it is now dangling.
    Raw->unloaded = true;
    (void)protocols.Uninstall (Raw->imageHandle, gEfiLoadedImageProtocolGuid, &Raw->loadedImage);
    // The image stays in mModules with its flag set: RequireLoaded needs its address range to
    // recognise pointers left over from it.
    record.List ("modules_unloaded").push_back ({ { "name", Name }, { "status", StatusName (Status) } });
  }
  return Status;
}

// Skips unloaded images, unlike FindModule, which still returns them by name.
Module *Boot::ModuleOfImage (EFI_HANDLE ImageHandle)
{
  for (auto &Image : mModules) {
    if (Image->imageHandle == ImageHandle && !Image->unloaded) {
      return Image.get ();
    }
  }
  return nullptr;
}

// Throws when Address lies in an image marked unloaded. Null passes, so callers can hand in the
// result of a failed lookup unchecked.
void Boot::RequireLoaded (const void *Address, const std::string &What) const
{
  if (Address == nullptr) {
    return;
  }
  for (const auto &Image : mModules) {
    if (Image->unloaded && Image->Contains (Address)) {
      char Text[24];
      std::snprintf (Text, sizeof (Text), "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Address)));
      throw PlatformError (What + " at " + Text + " lies in " + Image->Name ()
                           + ", which the firmware unloaded when its entry failed");
    }
  }
}

Module *Boot::FindModule (const std::string &Name)
{
  for (auto &Image : mModules) {
    if (Image->Name () == Name) {
      return Image.get ();
    }
  }
  return nullptr;
}

void Boot::Advance (uint64_t Ns)
{
  clock.Advance (Ns);
  events.Poll ();
}

void Boot::Wait (uint64_t Ns)
{
  // The hooks run before the clock moves, so they see the state at the start of the wait.
  for (auto &Hook : onWait) {
    Hook (Ns);
  }
  Advance (Ns);
}

void Boot::Enter ()
{
  // The cut is noticed at a service entry and not while time passes, so the clock may already be
  // beyond the set time; the message gives the clock's reading. The value is reset first so that
  // the cut happens once.
  if (powerCutAtNs && clock.Now () >= *powerCutAtNs) {
    powerCutAtNs.reset ();
    End (BootEnd::kPowerCut, "power cut at " + std::to_string (clock.Now ()) + " ns");
  }
  events.Poll ();
}

void Boot::ExitBootServices ()
{
  if (exitedBootServices) {
    return;
  }
  events.SignalGroup (gEfiEventExitBootServicesGuid);
  // The group's notifications run before ExitBootServices returns.
  const EFI_TPL Old = events.Raise (TPL_HIGH_LEVEL);
  // Lowering the level from TPL_HIGH_LEVEL is what lets the queued notifications run.
  events.Restore (Old);
  // Set after the notifications, which therefore still run with boot-time variable access. The
  // flag also makes a second call return without signalling the group again.
  exitedBootServices    = true;
  variables.runtimeOnly = true;
}

void Boot::End (BootEnd How, const std::string &Why)
{
  // Thrown rather than returned, so that it unwinds through the module code that made the call.
  throw BootEnded{ How, Why };
}

}  // namespace vk::platform
