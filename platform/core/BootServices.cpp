// The boot-services table: each member is an EFIAPI function that enters the
// active boot, lets due timers fire, consults the fault plan and then does
// what the UEFI specification says.
#include <cstdarg>
#include <cstring>

#include "Boot.h"
#include "ImageLoader.h"
#include "NativeImage.h"
#include "Machine.h"
#include "Memory.h"
#include "devices/DevicePaths.h"

extern "C" {
#include <Protocol/DevicePath.h>
}

namespace vk::platform {

// The CRC32 of the UEFI tables (and of CalculateCrc32).
uint32_t Crc32Of (const void *Data, size_t Size)
{
  // Starts from all ones and inverts at the end, as the reflected CRC-32 requires; with Size 0 the
  // result is therefore 0. For a table that contains its own CRC field the caller has to zero that
  // field first, as UpdateSystemTableCrc does.
  uint32_t    Crc   = 0xFFFFFFFF;
  const auto *Bytes_ = static_cast<const uint8_t *>(Data);
  for (size_t I = 0; I < Size; I++) {
    Crc ^= Bytes_[I];
    for (int Bit = 0; Bit < 8; Bit++) {
      // 0 - (Crc & 1) is a mask without a branch: a low bit of 1 gives 0xFFFFFFFF and the
      // polynomial is applied, a low bit of 0 gives 0 and the step is a plain shift.
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}

namespace {

// The common entry of the services below. Enter may run notify functions of due timers or end the
// boot by an exception, so a service calls this before it reads or changes state of its own.
Boot &B ()
{
  Boot &Current = Boot::Active ();
  Current.Enter ();
  return Current;
}

// Goes to the active boot without Enter, as RestoreTpl does, so a change of level is not itself a
// point where the power is cut or the clock's timers are polled from here.
EFI_TPL EFIAPI RaiseTpl (EFI_TPL NewTpl)
{
  return Boot::Active ().events.Raise (NewTpl);
}

VOID EFIAPI RestoreTpl (EFI_TPL OldTpl)
{
  Boot::Active ().events.Restore (OldTpl);
}

// Memory handed out or given back never keeps what it held: a driver that
// reads pool or pages it freed, or counts on what re-allocated or re-typed
// pages contain, sees these bytes (the freed one is DebugClearMemory's).
constexpr uint8_t kFreedPoison = 0xAF;
constexpr uint8_t kFreshPoison = 0xC5;

// Writes straight through the address, since simulated physical addresses are host addresses. The
// range must therefore lie in the RAM arena; one outside it is left alone.
void PoisonPages (uint64_t Address, uint64_t Pages, uint8_t Value)
{
  if (!Boot::Active ().machine.config.poisonMemory) {
    return;
  }
  // The division keeps the product from wrapping. With 4 KiB pages, a count of 2^52 would multiply
  // to 2^64, which is 0 in 64 bits, and an empty range could pass the check.
  if (Pages <= UINT64_MAX / kPageSize && RamArena::Get ().Contains (Address, Pages * kPageSize)) {
    std::memset (reinterpret_cast<void *>(Address), Value, Pages * kPageSize);
  }
}

EFI_STATUS EFIAPI AllocatePages (EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory)
{
  Boot &Bt = B ();
  if (Memory == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A planned failure returns before the memory map is touched and before the call is recorded, so
  // page_calls lists just the calls that reached the map.
  if (auto Fail = Bt.faults.Check ("AllocatePages", Pages)) {
    return *Fail;
  }
  // The caller's value is an input as well, for the allocation types that name an address or a
  // limit. Working on a copy leaves it unchanged when the allocation fails.
  uint64_t Address = *Memory;
  const EFI_STATUS Status = Bt.memory.Allocate (Type, MemoryType, Pages, Address);
  if (!EFI_ERROR (Status)) {
    *Memory = Address;
    PoisonPages (Address, Pages, kFreshPoison);
    // The return address tells which code asked for the pages. It has to be taken in the service
    // function itself; in a helper it would point back into this one.
    Bt.held.PagesAllocated (Bt, __builtin_return_address (0), Address, Pages, MemoryType);
  }
  Bt.record.List ("page_calls").push_back ({ { "call", "AllocatePages" }, { "address", Address },
                                               { "pages", Pages }, { "type", MemoryTypeName (MemoryType) },
                                               { "status", StatusName (Status) } });
  return Status;
}

EFI_STATUS EFIAPI FreePages (EFI_PHYSICAL_ADDRESS Memory, UINTN Pages)
{
  Boot &Bt = B ();
  if (auto Fail = Bt.faults.Check ("FreePages", Pages)) {
    return *Fail;
  }
  const EFI_STATUS Status = Bt.memory.Free (Memory, Pages);
  // Poisoned after the map has accepted the request, so that a refused free leaves the contents as
  // they were.
  if (!EFI_ERROR (Status)) {
    PoisonPages (Memory, Pages, kFreedPoison);
    Bt.held.PagesFreed (Memory, Pages);
  }
  Bt.record.List ("page_calls").push_back ({ { "call", "FreePages" }, { "address", Memory }, { "pages", Pages },
                                               { "status", StatusName (Status) } });
  return Status;
}

EFI_STATUS EFIAPI GetMemoryMap (UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion)
{
  Boot &Bt = B ();
  if (MapSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto &Ranges = Bt.memory.Ranges ();
  // As the DXE core does, the descriptors are 8 bytes larger than the
  // structure, so that code stepping by sizeof instead of DescriptorSize
  // reads the wrong entries.
  constexpr UINTN kDescriptorSize = sizeof (EFI_MEMORY_DESCRIPTOR) + sizeof (UINT64);
  // The structure is 40 bytes, so an entry takes 48, and a map of 10 ranges needs 480.
  const UINTN Needed = Ranges.size () * kDescriptorSize;
  if (DescriptorSize != nullptr) {
    *DescriptorSize = kDescriptorSize;
  }
  if (DescriptorVersion != nullptr) {
    *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  }
  // The usual first call passes a size of 0 and a null Map. The size is tested before the pointer
  // so that this call gets EFI_BUFFER_TOO_SMALL and the needed size, not EFI_INVALID_PARAMETER.
  // DescriptorSize and the version are already filled in by then.
  if (*MapSize < Needed) {
    *MapSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (size_t Index = 0; Index < Ranges.size (); Index++) {
    const bool Mmio = Ranges[Index].type == EfiMemoryMappedIO || Ranges[Index].type == EfiMemoryMappedIOPortSpace;
    // Memory-mapped ranges are reported as uncached and needed at runtime, everything else as
    // write-back. The virtual start is 0, as no mapping has been set.
    const EFI_MEMORY_DESCRIPTOR Entry{ static_cast<UINT32>(Ranges[Index].type), Ranges[Index].start, 0, Ranges[Index].pages,
                                       Mmio ? EFI_MEMORY_UC | EFI_MEMORY_RUNTIME : EFI_MEMORY_WB };
    auto *At = reinterpret_cast<uint8_t *>(Map) + Index * kDescriptorSize;
    std::memcpy (At, &Entry, sizeof (Entry));
    // Clears the 8 extra bytes so that the caller's old buffer contents do not show up between
    // entries.
    std::memset (At + sizeof (Entry), 0, kDescriptorSize - sizeof (Entry));
  }
  *MapSize = Needed;
  if (MapKey != nullptr) {
    *MapKey = Ranges.size ();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AllocatePool (EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer)
{
  Boot &Bt = B ();
  // Free and persistent memory are not types a caller can allocate as pool. The last test rejects
  // the gap from EfiMaxMemoryType up to 0x6FFFFFFF; from 0x70000000 the type values belong to OEMs
  // and OS loaders.
  if (Buffer == nullptr || PoolType == EfiConventionalMemory || PoolType == EfiPersistentMemory
      || (PoolType >= EfiMaxMemoryType && PoolType < 0x70000000))
  {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("AllocatePool", Size)) {
    return *Fail;
  }
  *Buffer = Bt.pool.Allocate (Size, PoolType);
  // Here the caller's pointer has already become null, whereas a planned failure above leaves it
  // as it was.
  if (*Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (Bt.machine.config.poisonMemory) {
    std::memset (*Buffer, kFreshPoison, Size);
  }
  Bt.held.PoolAllocated (Bt, __builtin_return_address (0), *Buffer, Size, PoolType);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FreePool (VOID *Buffer)
{
  Boot &Bt = B ();
  // Size and contents can be reached only while the pool still owns the buffer, so poisoning and
  // the bookkeeping come before Free. A pointer the pool does not own is not written to.
  if (Bt.pool.Owns (Buffer)) {
    if (Bt.machine.config.poisonMemory) {
      std::memset (Buffer, kFreedPoison, Bt.pool.SizeOf (Buffer));
    }
    Bt.held.PoolFreed (Buffer);
  }
  if (!Bt.pool.Free (Buffer)) {
    // A driver that frees what it does not own has a bug worth failing for.
    Bt.record.List ("platform_errors").push_back ("FreePool of a buffer that is not pool");
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CreateEvent (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext, EFI_EVENT *Event)
{
  Boot &Bt = B ();
  // The fault plan is asked before the arguments are looked at, so a planned failure wins over an
  // invalid argument.
  if (auto Fail = Bt.faults.Check ("CreateEvent")) {
    return *Fail;
  }
  return Bt.events.Create (Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event);
}

EFI_STATUS EFIAPI CreateEventEx (UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event)
{
  Boot &Bt = B ();
  // Uses the same name as CreateEvent, so one entry in the fault plan covers both services; the
  // group GUID is passed along as well.
  if (auto Fail = Bt.faults.Check ("CreateEvent", 0, EventGroup)) {
    return *Fail;
  }
  // These two types already stand for a fixed event group, so naming a further group with them is
  // contradictory and refused.
  if (EventGroup != nullptr && (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE)) {
    return EFI_INVALID_PARAMETER;
  }
  return Bt.events.Create (Type, NotifyTpl, NotifyFunction, const_cast<VOID *>(NotifyContext), EventGroup, Event);
}

EFI_STATUS EFIAPI SetTimer (EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime)
{
  Boot &Bt = B ();
  if (auto Fail = Bt.faults.Check ("SetTimer")) {
    return *Fail;
  }
  const EFI_STATUS Status = Bt.events.SetTimer (Event, Type, TriggerTime);
  // TriggerTime is in units of 100 ns: 10000 means 1 ms. The call is recorded with its status, so
  // refused timers appear too.
  Bt.record.List ("timers").push_back ({ { "at_ns", Bt.clock.Now () }, { "type", static_cast<int>(Type) },
                                          { "period_100ns", TriggerTime }, { "status", StatusName (Status) } });
  return Status;
}

EFI_STATUS EFIAPI WaitForEvent (UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index)
{
  Boot &Bt = B ();
  if (NumberOfEvents == 0 || Event == nullptr || Index == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Waiting is allowed at TPL_APPLICATION only, since at a higher level the notifications that
  // would end the wait could be held back.
  if (Bt.events.Tpl () != TPL_APPLICATION) {
    return EFI_UNSUPPORTED;
  }
  for (;;) {
    for (UINTN I = 0; I < NumberOfEvents; I++) {
      const EFI_STATUS Status = Bt.events.Check (Event[I]);
      // The events are tried in order, so the lowest index wins when several are ready. An error
      // status also ends the wait, with Index naming the event that caused it.
      if (Status != EFI_NOT_READY) {
        *Index = I;
        return Status;
      }
    }
    // No other code runs during the wait, so just a timer can change anything. UINT64_MAX means
    // that none is pending: the wait could not finish, and the boot ends as a hang instead of
    // looping for ever.
    const uint64_t Next = Bt.events.NextDue ();
    if (Next == UINT64_MAX) {
      Bt.End (BootEnd::kHang, "WaitForEvent on events that nothing signals");
    }
    // Jumps straight to the next timer instead of spinning. At 1000 ns with a timer due at 5000
    // the step is 4000 ns; for a timer that is already due it is 1 ns, so the clock moves on in
    // each round.
    Bt.Advance (Next > Bt.clock.Now () ? Next - Bt.clock.Now () : 1);
  }
}

EFI_STATUS EFIAPI SignalEvent (EFI_EVENT Event)
{
  return B ().events.Signal (Event);
}

EFI_STATUS EFIAPI CloseEvent (EFI_EVENT Event)
{
  Boot &Bt = B ();
  const EFI_STATUS Status = Bt.events.Close (Event);
  // A closed event must also leave the protocol registrations, or a later install would signal an
  // event that no longer exists.
  if (!EFI_ERROR (Status)) {
    Bt.protocols.DropEvent (Event);
  }
  return Status;
}

EFI_STATUS EFIAPI CheckEvent (EFI_EVENT Event)
{
  return B ().events.Check (Event);
}

EFI_STATUS EFIAPI InstallProtocolInterface (EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType, VOID *Interface)
{
  Boot &Bt = B ();
  if (Protocol == nullptr || InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("InstallProtocolInterface", 0, Protocol)) {
    return *Fail;
  }
  // A successful install also signals the events registered for this GUID, through the onInstall
  // hook the boot sets. Failed installs are recorded too, but not those the fault plan stopped.
  const EFI_STATUS Status = Bt.protocols.Install (Handle, *Protocol, Interface);
  Bt.record.List ("protocol_calls").push_back ({ { "call", "install" }, { "guid", GuidToString (*Protocol) },
                                                   { "status", StatusName (Status) } });
  return Status;
}

EFI_STATUS EFIAPI ReinstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface, VOID *NewInterface)
{
  Boot &Bt = B ();
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Consults no fault plan and leaves no protocol_calls entry, unlike install and uninstall.
  return Bt.protocols.Reinstall (Handle, *Protocol, OldInterface, NewInterface);
}

EFI_STATUS EFIAPI UninstallProtocolInterface (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface)
{
  Boot &Bt = B ();
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("UninstallProtocolInterface", 0, Protocol)) {
    return *Fail;
  }
  const EFI_STATUS Status = Bt.protocols.Uninstall (Handle, *Protocol, Interface);
  Bt.record.List ("protocol_calls").push_back ({ { "call", "uninstall" }, { "guid", GuidToString (*Protocol) },
                                                   { "status", StatusName (Status) } });
  return Status;
}

EFI_STATUS EFIAPI HandleProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface)
{
  Boot &Bt = B ();
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("HandleProtocol", 0, Protocol)) {
    return *Fail;
  }
  *Interface = nullptr;
  // The output was cleared first, so after a failed lookup the check below sees null and lets it
  // pass instead of judging a stale pointer of the caller's.
  const EFI_STATUS Status = Bt.protocols.Get (Handle, *Protocol, Interface);
  Bt.RequireLoaded (*Interface, "the interface HandleProtocol hands out for " + GuidToString (*Protocol));
  return Status;
}

EFI_STATUS EFIAPI RegisterProtocolNotify (EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration)
{
  Boot &Bt = B ();
  // The event has to exist already, because installs will signal it. The returned registration is
  // the key that LocateHandle and LocateProtocol later take to fetch the new handles.
  if (Protocol == nullptr || Registration == nullptr || !Bt.events.IsEvent (Event)) {
    return EFI_INVALID_PARAMETER;
  }
  *Registration = Bt.protocols.Register (*Protocol, Event);
  return EFI_SUCCESS;
}

// The search shared by LocateHandle and LocateHandleBuffer. It neither enters the boot nor asks
// the fault plan, as both callers have done so. Success means at least one handle in Found; an
// empty result becomes EFI_NOT_FOUND.
EFI_STATUS LocateHandles (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, std::vector<EFI_HANDLE> &Found)
{
  Boot &Bt = Boot::Active ();
  switch (SearchType) {
    case AllHandles:
      Found = Bt.protocols.HandlesWith (nullptr);
      break;
    case ByProtocol:
      if (Protocol == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      Found = Bt.protocols.HandlesWith (Protocol);
      break;
    case ByRegisterNotify: {
      NotifyRegistration *Notify = Bt.protocols.Registration (SearchKey);
      if (Notify == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      // One new handle per call, as the DXE core gives them.
      if (!Notify->pending.empty ()) {
        // Taking the handle out of the pending list is what makes the next call return the
        // following one, and EFI_NOT_FOUND once the list is used up.
        Found.push_back (Notify->pending.front ());
        Notify->pending.erase (Notify->pending.begin ());
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return Found.empty () ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandle (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer)
{
  Boot &Bt = B ();
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("LocateHandle", 0, Protocol)) {
    return *Fail;
  }
  std::vector<EFI_HANDLE> Found;
  const EFI_STATUS Status = LocateHandles (SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // BufferSize counts bytes, not handles: 3 handles of 8 bytes need 24. As in GetMemoryMap, the
  // size is tested before the pointer, so a null Buffer with size 0 is a valid way to ask.
  const UINTN Needed = Found.size () * sizeof (EFI_HANDLE);
  if (*BufferSize < Needed) {
    *BufferSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::memcpy (Buffer, Found.data (), Needed);
  *BufferSize = Needed;
  return EFI_SUCCESS;
}

// The handle carrying Protocol whose device path is the longest leading part
// of the caller's path (up to its first end node). Only whole nodes of the
// caller's path are read: a candidate longer than that part is not compared.
EFI_STATUS EFIAPI LocateDevicePath (EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device)
{
  Boot &Bt = B ();
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto  *Wanted     = reinterpret_cast<const uint8_t *>(*DevicePath);
  const size_t WantedSize = DevicePathInstanceSize (Wanted);
  // A size of 0 means there is no usable path. It also has to be ruled out before the end node's
  // length is subtracted, as the unsigned result would wrap.
  if (WantedSize == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const size_t WantedLength = WantedSize - kEndNodeLength;
  EFI_HANDLE   Best         = nullptr;
  size_t       BestLength   = 0;
  for (EFI_HANDLE Handle : Bt.protocols.HandlesWith (Protocol)) {
    void *Path = nullptr;
    // A handle that carries the protocol but no device path cannot match and is passed over.
    if (EFI_ERROR (Bt.protocols.Get (Handle, gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr) {
      continue;
    }
    const size_t Size = DevicePathInstanceSize (Path);
    if (Size == 0) {
      continue;
    }
    const size_t Length = Size - kEndNodeLength;
    // The length test comes first, so memcmp stays inside the caller's path. With 30 bytes of
    // wanted nodes and matching candidates of 12 and 18 bytes, the 18 wins. The null test on Best
    // admits a candidate that is just an end node, with length 0; on equal lengths the first
    // handle stays.
    if (Length <= WantedLength && std::memcmp (Path, Wanted, Length) == 0 && (Best == nullptr || Length > BestLength)) {
      Best       = Handle;
      BestLength = Length;
    }
  }
  // Both outputs are still untouched here. On success DevicePath moves past the matched nodes: 18
  // of 30 bytes matched leaves the last 12 and the end node for the caller.
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Device     = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(Wanted + BestLength));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallConfigurationTable (EFI_GUID *Guid, VOID *Table)
{
  Boot &Bt = B ();
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return Bt.InstallConfigurationTable (*Guid, Table);
}

EFI_STATUS EFIAPI LoadImage (BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *Source,
                            UINTN SourceSize, EFI_HANDLE *ImageHandle)
{
  // The image services are handed on whole, including the entry into the boot, which is not made
  // here.
  return LoadImageService (BootPolicy, Parent, DevicePath, Source, SourceSize, ImageHandle);
}

EFI_STATUS EFIAPI StartImage (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData)
{
  return StartImageService (ImageHandle, ExitDataSize, ExitData);
}

EFI_STATUS EFIAPI Exit (EFI_HANDLE ImageHandle, EFI_STATUS Status, UINTN, CHAR16 *)
{
  B ();
  // Only the image whose code runs can leave; its exit data are not kept,
  // as no caller of StartImage here collects them.
  if (ImageHandle != nullptr && ImageHandle == RunningNativeImage ()) {
    ExitNativeImage (ImageHandle, Status);
  }
  // The answer for a null handle or for one that is not the running image.
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI UnloadImage (EFI_HANDLE ImageHandle)
{
  return UnloadImageService (ImageHandle);
}

EFI_STATUS EFIAPI ExitBootServicesFn (EFI_HANDLE, UINTN)
{
  Boot &Bt = B ();
  // The image handle and the map key are not looked at, so the call succeeds whichever key is
  // passed.
  Bt.ExitBootServices ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetNextMonotonicCount (UINT64 *Count)
{
  Boot &Bt = B ();
  // Raised only after the null check below, so a refused call uses up no number. Twice the clock
  // is added to it: at 100 ns a first call gives 1 + 200 = 201 and a second one at the same time
  // 202. The count rises within a boot as long as the clock does not go back.
  static uint64_t Counter = 0;
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = ++Counter + (Bt.clock.Now () << 1);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Stall (UINTN Microseconds)
{
  Boot &Bt = B ();
  // Microseconds become nanoseconds, so 50 turns into 50000. Wait is used rather than Advance so
  // that the onWait hooks hear of the pause.
  Bt.Wait (static_cast<uint64_t>(Microseconds) * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetWatchdogTimer (UINTN, UINT64, UINTN, CHAR16 *)
{
  // Accepts any setting and arms nothing; the call still counts as a service entry, where timers
  // fire and a power cut can strike.
  B ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConnectController (EFI_HANDLE ControllerHandle, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *Remaining, BOOLEAN Recursive)
{
  Boot &Bt = B ();
  // The status if no driver-binding model is set: there was nothing to connect. A planned failure
  // replaces it without returning, so these calls are recorded as well.
  EFI_STATUS Status = EFI_NOT_FOUND;
  void *Path = nullptr;
  if (!Bt.protocols.IsHandle (ControllerHandle)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (auto Fail = Bt.faults.Check ("ConnectController")) {
    Status = *Fail;
  } else if (Bt.connectController) {
    Status = Bt.connectController (ControllerHandle, Remaining, Recursive != FALSE);
  }
  // Asked again because the connection itself may have removed the handle; the path is needed for
  // the hooks and for the record.
  if (Bt.protocols.IsHandle (ControllerHandle)) {
    (void)Bt.protocols.Get (ControllerHandle, gEfiDevicePathProtocolGuid, &Path);
  }
  // Devices come up when the controller is connected as a whole, and EFI_NOT_FOUND still allows
  // that, since a hook may supply what the model did not. Other errors, planned ones included,
  // keep the hooks from running.
  if (Remaining == nullptr && Path != nullptr && (Status == EFI_SUCCESS || Status == EFI_NOT_FOUND)) {
    const std::string Text = DevicePathToText (Path);
    for (auto &Hook : Bt.onConnect) {
      // The loop goes on after a hook reports success, so several devices can appear from one
      // connection.
      if (Hook (Text)) {
        Status = EFI_SUCCESS;
      }
    }
  }
  // A missing path is recorded as JSON null, which keeps it apart from a path whose text is empty.
  Bt.record.List ("connect_calls").push_back ({ { "handle", Path != nullptr ? nlohmann::json (DevicePathToText (Path)) : nlohmann::json () },
                                                  { "remaining", Remaining != nullptr ? nlohmann::json (DevicePathToText (Remaining)) : nlohmann::json () },
                                                  { "recursive", Recursive != FALSE },
                                                  { "status", StatusName (Status) }, { "at_ns", Bt.clock.Now () } });
  return Status;
}

EFI_STATUS EFIAPI DisconnectController (EFI_HANDLE ControllerHandle, EFI_HANDLE, EFI_HANDLE)
{
  Boot &Bt = B ();
  // Checks the handle and changes nothing else; devices brought up by a connection stay.
  return Bt.protocols.IsHandle (ControllerHandle) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI OpenProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE, EFI_HANDLE, UINT32 Attributes)
{
  Boot &Bt = B ();
  // A test open asks just whether the protocol is there, so it may come without an Interface
  // pointer, and the code below does not write one for it.
  if (Protocol == nullptr || (Interface == nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("OpenProtocol", 0, Protocol)) {
    return *Fail;
  }
  void *Found = nullptr;
  const EFI_STATUS Status = Bt.protocols.Get (Handle, *Protocol, &Found);
  // Runs for a test open too: an interface inside an unloaded image ends the run even if the
  // caller would not receive it.
  Bt.RequireLoaded (Found, "the interface OpenProtocol hands out for " + GuidToString (*Protocol));
  if (Interface != nullptr && Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Interface = EFI_ERROR (Status) ? nullptr : Found;
  }
  return Status;
}

EFI_STATUS EFIAPI CloseProtocol (EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE, EFI_HANDLE)
{
  Boot &Bt = B ();
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Opens are not tracked, so closing comes down to asking whether the handle carries the
  // protocol.
  return EFI_ERROR (Bt.protocols.Get (Handle, *Protocol, nullptr)) ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS EFIAPI OpenProtocolInformation (EFI_HANDLE, EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer, UINTN *EntryCount)
{
  B ();
  if (EntryBuffer == nullptr || EntryCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *EntryBuffer = nullptr;
  *EntryCount  = 0;
  // With no opens tracked there are no entries to give; the outputs are set to an empty list so
  // that a caller who ignores the status reads nothing stale.
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI ProtocolsPerHandle (EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount)
{
  Boot &Bt = B ();
  const HandleRecord *Record = Bt.protocols.Record (Handle);
  if (Record == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The array is pool memory that the caller gives back with FreePool. It comes directly from the
  // pool, not through the AllocatePool service, so the fault plan is not asked.
  auto **Buffer = static_cast<EFI_GUID **>(Bt.pool.Allocate (Record->protocols.size () * sizeof (EFI_GUID *), EfiBootServicesData));
  for (size_t I = 0; I < Record->protocols.size (); I++) {
    // These pointers lead into the handle's own record and are not copies, so they hold only as
    // long as that record's protocol list is unchanged.
    Buffer[I] = const_cast<EFI_GUID *>(&Record->protocols[I].first);
  }
  *ProtocolBuffer      = Buffer;
  *ProtocolBufferCount = Record->protocols.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandleBuffer (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer)
{
  Boot &Bt = B ();
  if (NoHandles == nullptr || Buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("LocateHandleBuffer", 0, Protocol)) {
    return *Fail;
  }
  *NoHandles = 0;
  *Buffer    = nullptr;
  std::vector<EFI_HANDLE> Found;
  const EFI_STATUS Status = LocateHandles (SearchType, Protocol, SearchKey, Found);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // In firmware this buffer is a pool allocation, so a plan that fails AllocatePool has to be able
  // to fail it here too. It is asked after the search, so a search without a result does not count
  // as an allocation.
  if (auto Fail = Bt.faults.Check ("AllocatePool", Found.size () * sizeof (EFI_HANDLE))) {
    return *Fail;
  }
  // The caller owns this array and frees it with FreePool.
  auto *Handles = static_cast<EFI_HANDLE *>(Bt.pool.Allocate (Found.size () * sizeof (EFI_HANDLE), EfiBootServicesData));
  std::memcpy (Handles, Found.data (), Found.size () * sizeof (EFI_HANDLE));
  *NoHandles = Found.size ();
  *Buffer    = Handles;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateProtocol (EFI_GUID *Protocol, VOID *Registration, VOID **Interface)
{
  Boot &Bt = B ();
  if (Protocol == nullptr || Interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  if (auto Fail = Bt.faults.Check ("LocateProtocol", 0, Protocol)) {
    return *Fail;
  }
  std::vector<EFI_HANDLE> Found;
  if (Registration != nullptr) {
    NotifyRegistration *Notify = Bt.protocols.Registration (Registration);
    // With a registration the next pending handle is taken and used up, as in LocateHandles. An
    // unknown registration is treated like one with nothing pending.
    if (Notify == nullptr || Notify->pending.empty ()) {
      return EFI_NOT_FOUND;
    }
    Found.push_back (Notify->pending.front ());
    Notify->pending.erase (Notify->pending.begin ());
  } else {
    Found = Bt.protocols.HandlesWith (Protocol);
  }
  if (Found.empty ()) {
    return EFI_NOT_FOUND;
  }
  // Without a registration this is the first handle in the database's order; further handles with
  // the same protocol are not considered.
  const EFI_STATUS Status = Bt.protocols.Get (Found.front (), *Protocol, Interface);
  Bt.RequireLoaded (*Interface, "the interface LocateProtocol hands out for " + GuidToString (*Protocol));
  return Status;
}

// The GUID/interface pairs of an ms_abi variable argument list, up to the
// NULL GUID that ends it.
std::vector<std::pair<EFI_GUID *, void *>> ProtocolPairs (__builtin_ms_va_list &Args)
{
  std::vector<std::pair<EFI_GUID *, void *>> Pairs;
  for (;;) {
    EFI_GUID *Guid = __builtin_va_arg (Args, EFI_GUID *);
    if (Guid == nullptr) {
      return Pairs;
    }
    // Only a null in the GUID position ends the list; a null interface is kept as an ordinary
    // value.
    Pairs.emplace_back (Guid, __builtin_va_arg (Args, void *));
  }
}

// Walks the GUID/interface pairs of the ms_abi variable argument list.
EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces (EFI_HANDLE *Handle, ...)
{
  Boot &Bt = B ();
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // EFIAPI functions use the Microsoft calling convention, so the plain va_list of the host would
  // read the arguments from the wrong places.
  __builtin_ms_va_list Args;
  __builtin_ms_va_start (Args, Handle);
  const std::vector<std::pair<EFI_GUID *, void *>> Pairs = ProtocolPairs (Args);
  __builtin_ms_va_end (Args);
  // Kept for the way back: when the caller passes a null handle, the first install creates one,
  // which must not remain visible after a failure.
  const EFI_HANDLE Original = *Handle;
  for (size_t I = 0; I < Pairs.size (); I++) {
    // Goes through the single-interface service, so each pair gets its own fault check and its own
    // record, and a plan can make the second or third one fail.
    const EFI_STATUS Status = InstallProtocolInterface (Handle, Pairs[I].first, EFI_NATIVE_INTERFACE, Pairs[I].second);
    if (EFI_ERROR (Status)) {
      // Undoes the installs in reverse. If the pair at index 2 failed, the loop removes 1, then 0,
      // and stops. It works on the database directly, so a planned uninstall failure cannot
      // disturb it, and it needs the handle the installs used, which is why that is put back
      // afterwards.
      while (I-- > 0) {
        (void)Bt.protocols.Uninstall (*Handle, *Pairs[I].first, Pairs[I].second);
      }
      *Handle = Original;
      return Status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces (EFI_HANDLE Handle, ...)
{
  Boot &Bt = B ();
  __builtin_ms_va_list Args;
  __builtin_ms_va_start (Args, Handle);
  const std::vector<std::pair<EFI_GUID *, void *>> Pairs = ProtocolPairs (Args);
  __builtin_ms_va_end (Args);
  for (auto &Pair : Pairs) {
    // Goes to the database directly, so the uninstalls made here are neither offered to the fault
    // plan nor recorded.
    if (EFI_ERROR (Bt.protocols.Uninstall (Handle, *Pair.first, Pair.second))) {
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CalculateCrc32 (VOID *Data, UINTN DataSize, UINT32 *Crc32)
{
  B ();
  // An empty range is an error for the service, although Crc32Of itself would return 0 for it.
  if (Data == nullptr || DataSize == 0 || Crc32 == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Crc32 = Crc32Of (Data, DataSize);
  return EFI_SUCCESS;
}

VOID EFIAPI CopyMemFn (VOID *Destination, VOID *Source, UINTN Length)
{
  // The service permits overlapping ranges, hence memmove and not memcpy. Like SetMemFn it does
  // not enter the boot, so copying lets no timer fire.
  std::memmove (Destination, Source, Length);
}

VOID EFIAPI SetMemFn (VOID *Buffer, UINTN Size, UINT8 Value)
{
  // The service takes the size before the value, the reverse of memset.
  std::memset (Buffer, Value, Size);
}

}  // namespace

// Called while the boot builds its tables. A member that gets no function here keeps the null of
// its initialisation, and a driver calling it would jump to address 0, so a new service has to be
// added to this list as well.
void FillBootServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.Hdr.Signature                        = EFI_BOOT_SERVICES_SIGNATURE;
  Bs.Hdr.Revision                         = EFI_BOOT_SERVICES_REVISION;
  Bs.Hdr.HeaderSize                       = sizeof (EFI_BOOT_SERVICES);
  Bs.RaiseTPL                             = RaiseTpl;
  Bs.RestoreTPL                           = RestoreTpl;
  Bs.AllocatePages                        = AllocatePages;
  Bs.FreePages                            = FreePages;
  Bs.GetMemoryMap                         = GetMemoryMap;
  Bs.AllocatePool                         = AllocatePool;
  Bs.FreePool                             = FreePool;
  Bs.CreateEvent                          = CreateEvent;
  Bs.SetTimer                             = SetTimer;
  Bs.WaitForEvent                         = WaitForEvent;
  Bs.SignalEvent                          = SignalEvent;
  Bs.CloseEvent                           = CloseEvent;
  Bs.CheckEvent                           = CheckEvent;
  Bs.InstallProtocolInterface             = InstallProtocolInterface;
  Bs.ReinstallProtocolInterface           = ReinstallProtocolInterface;
  Bs.UninstallProtocolInterface           = UninstallProtocolInterface;
  Bs.HandleProtocol                       = HandleProtocol;
  Bs.RegisterProtocolNotify               = RegisterProtocolNotify;
  Bs.LocateHandle                         = LocateHandle;
  Bs.LocateDevicePath                     = LocateDevicePath;
  Bs.InstallConfigurationTable            = InstallConfigurationTable;
  Bs.LoadImage                            = LoadImage;
  Bs.StartImage                           = StartImage;
  Bs.Exit                                 = Exit;
  Bs.UnloadImage                          = UnloadImage;
  Bs.ExitBootServices                     = ExitBootServicesFn;
  Bs.GetNextMonotonicCount                = GetNextMonotonicCount;
  Bs.Stall                                = Stall;
  Bs.SetWatchdogTimer                     = SetWatchdogTimer;
  Bs.ConnectController                    = ConnectController;
  Bs.DisconnectController                 = DisconnectController;
  Bs.OpenProtocol                         = OpenProtocol;
  Bs.CloseProtocol                        = CloseProtocol;
  Bs.OpenProtocolInformation              = OpenProtocolInformation;
  Bs.ProtocolsPerHandle                   = ProtocolsPerHandle;
  Bs.LocateHandleBuffer                   = LocateHandleBuffer;
  Bs.LocateProtocol                       = LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces    = InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces  = UninstallMultipleProtocolInterfaces;
  Bs.CalculateCrc32                       = CalculateCrc32;
  Bs.CopyMem                              = CopyMemFn;
  Bs.SetMem                               = SetMemFn;
  Bs.CreateEventEx                        = CreateEventEx;
}

}  // namespace vk::platform
