// The flash part: memory mapped read-only at the flash window (what the
// driver reads), made writable only for the moment the platform's flash
// drivers change a range of it, so a stray store into the window faults.
#include "FlashPart.h"

#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "FlashMapImage.h"
#include "FlashProtocols.h"
#include "Pcd.h"
#include "Psp.h"
#include "core/Boot.h"
#include "core/Machine.h"

extern "C" {
#include <Guid/FlashDeviceMap.h>
}

extern "C" {
#include <Library/CapsuleFileRecordLib.h>
#include <Library/FlashDeviceLib.h>
}

namespace vk::platform {

namespace {

//
// The flash window: read-only memory at the window's address, so that a
// stray store by the driver faults. The platform's flash operations open
// only the range they change for the time they change it (everything here
// runs on one thread). Huge pages, where the host has them, spare a first
// boot some sixteen thousand page faults.
//
class Window {
public:
  static Window &Get ()
  {
    static Window W;
    return W;
  }
  uint8_t *bytes = nullptr;
  // The machine whose flash the window holds unchanged since the end of its
  // boot number ownerBoot; none while a boot runs or after a boot that did
  // not end normally. The next boot of that machine then skips the copy.
  const Machine *owner = nullptr;
  size_t         ownerBoot = 0;

  // Runs Change on the window's bytes Offset to Offset + Size, writable meanwhile.
  void Write (uint64_t Offset, uint64_t Size, const std::function<void (uint8_t *)> &Change)
  {
    const uint64_t First = Offset & ~(kPage - 1);
    const uint64_t Last  = (Offset + Size + kPage - 1) & ~(kPage - 1);
    if (mprotect (bytes + First, Last - First, PROT_READ | PROT_WRITE) != 0) {
      throw PlatformError ("cannot open the flash window for a write");
    }
    Change (bytes + Offset);
    if (mprotect (bytes + First, Last - First, PROT_READ) != 0) {
      throw PlatformError ("cannot close the flash window after a write");
    }
  }

private:
  static constexpr uint64_t kPage = 4096;

  Window ()
  {
    void *Ro = mmap (reinterpret_cast<void *>(kFlashWindowBase), kFlashSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                     -1, 0);
    if (Ro != reinterpret_cast<void *>(kFlashWindowBase)) {
      throw PlatformError ("cannot map the flash window at 0x60000000");
    }
    (void)madvise (Ro, kFlashSize, MADV_HUGEPAGE);
    bytes = static_cast<uint8_t *>(Ro);
  }
};

struct FlashBootState {
  bool      present = false;
  bool      dirty = false;
  Bytes     map;         // the map this boot handed out, for the record area
  std::vector<std::pair<uint64_t, uint64_t>> written;   // (offset, size) of each erase and write
};

FlashBootState *gFlash = nullptr;

template <typename T>
void Put (Bytes &Data, size_t Offset, T Value)
{
  std::memcpy (Data.data () + Offset, &Value, sizeof (T));
}

Bytes InitialContents (const FlashSpec &Desc)
{
  // Huge pages for the whole-part copy too, where the host has them.
  Bytes Data;
  Data.reserve (kFlashSize);
  const uintptr_t Start = (reinterpret_cast<uintptr_t>(Data.data ()) + (2u << 20) - 1) & ~uintptr_t ((2u << 20) - 1);
  const uintptr_t End   = (reinterpret_cast<uintptr_t>(Data.data ()) + kFlashSize) & ~uintptr_t ((2u << 20) - 1);
  if (End > Start) {
    (void)madvise (reinterpret_cast<void *>(Start), End - Start, MADV_HUGEPAGE);
  }
  Data.assign (kFlashSize, 0xFF);
  // The BVDT region: the tag, then the version at offset 14.
  Bytes Bvdt (14, 0);
  std::memcpy (Bvdt.data (), "$BVDT", 5);
  Bvdt.insert (Bvdt.end (), Desc.biosVersion.begin (), Desc.biosVersion.end ());
  Bvdt.push_back (0);
  std::copy (Bvdt.begin (), Bvdt.end (), Data.begin () + kBvdtOffset);
  const Bytes Map = Desc.map.value_or (StandardFlashMap ());
  std::copy (Map.begin (), Map.begin () + std::min<size_t> (Map.size (), 0x10000), Data.begin () + kMapOffset);
  for (const auto &[Offset, Bytes_] : Desc.contents) {
    if (Offset > kFlashSize || Bytes_.size () > kFlashSize - Offset) {
      throw PlatformError ("flash contents at " + std::to_string (Offset) + " lie outside the part");
    }
    std::copy (Bytes_.begin (), Bytes_.end (), Data.begin () + Offset);
  }
  return Data;
}

Bytes U64Bytes (uint64_t Value)
{
  Bytes Data (8);
  std::memcpy (Data.data (), &Value, 8);
  return Data;
}

PcdDatabase BuildPcd (const FlashSpec &Desc)
{
  PcdDatabase Db;
  for (const FlashPartSpec &Part : Desc.parts) {
    if (Part.info) Db[gFlashDeviceInfoTokenSpaceGuid][Part.token] = *Part.info;
    if (Part.typeData) Db[gFlashDeviceTypeDataTokenSpaceGuid][Part.token] = *Part.typeData;
    if (Part.text1) Db[gFlashDeviceText1TokenSpaceGuid][Part.token] = *Part.text1;
    if (Part.text2) Db[gFlashDeviceText2TokenSpaceGuid][Part.token] = *Part.text2;
  }
  if (Desc.lastChosen) {
    Bytes Value (4);
    std::memcpy (Value.data (), &*Desc.lastChosen, 4);
    Db[gFlashDeviceInfoTokenSpaceGuid][kLastChosenToken] = Value;
  }
  if (Desc.pspSwitch) {
    Db[gChipVendorTokenSpaceGuid][kPspSwitchToken] = Bytes{ *Desc.pspSwitch };
  }
  return Db;
}

// Where the record area of the map lies in the window, as the map's own
// flash base and AUTOPAD entries place it; 0 without one.
uint64_t RecordAreaAddress (const Bytes &Map)
{
  if (Map.size () < sizeof (FLASH_DEVICE_MAP_HEADER)) {
    return 0;
  }
  FLASH_DEVICE_MAP_HEADER Header;
  std::memcpy (&Header, Map.data (), sizeof (Header));
  if (Header.EntrySize == 0 || Header.MapLength > Map.size ()) {
    return 0;
  }
  std::vector<FLASH_DEVICE_MAP_ENTRY> Entries;
  for (uint64_t At = Header.EntriesOffset; At + sizeof (FLASH_DEVICE_MAP_ENTRY) <= Header.MapLength; At += Header.EntrySize) {
    FLASH_DEVICE_MAP_ENTRY Entry;
    std::memcpy (&Entry, Map.data () + At, sizeof (Entry));
    Entries.push_back (Entry);
  }
  for (const auto &Entry : Entries) {
    if (SameGuid (Entry.RegionType, gCapsuleFileRecordAreaGuid) && (Entry.Attributes & FLASH_DEVICE_MAP_ENTRY_SKIPPED) == 0) {
      uint64_t Address = Header.FlashBase + Entry.RegionOffset;
      for (const auto &Pad : Entries) {
        if (SameGuid (Pad.RegionType, gAutoPadRegionTypeGuid) && Pad.RegionOffset > Entry.RegionOffset) {
          Address -= Pad.RegionSize;
        }
      }
      return Address;
    }
  }
  return 0;
}

}  // namespace

FlashPartSpec StandardFlashPart (uint32_t Token, uint32_t DeviceId, uint16_t BlockSize, uint16_t BlockCount, uint8_t Type)
{
  FlashPartSpec Part;
  Part.token = Token;
  Bytes Info (16, 0);
  Info[0] = Type;
  Put (Info, 4, DeviceId);
  Put (Info, 8, uint32_t{ 0 });
  Put (Info, 12, BlockSize);
  Put (Info, 14, BlockCount);
  Part.info = Info;
  Bytes Data (40, 0);
  for (size_t I = 4; I < 16; I++) {
    Data[I] = static_cast<uint8_t>(0x10 + I);   // command opcodes
  }
  Data[16] = 1;
  Data[20] = 3;
  Data[21] = 2;
  Put (Data, 24, uint32_t{ 0x00000020 });
  Put (Data, 32, uint32_t{ 0x00001000 });
  Put (Data, 36, uint32_t{ 0x00010000 });
  Part.typeData = Data;
  const char Vendor[] = "Winbond";
  const char Model[]  = "W25Q256JV";
  Part.text1 = Bytes (Vendor, Vendor + sizeof (Vendor) - 1);
  Part.text2 = Bytes (Model, Model + sizeof (Model) - 1);
  return Part;
}

Bytes StandardFlashMap (uint64_t FlashBase)
{
  FlashMapImage Map;
  Map.flashBase = FlashBase;
  Map.entries   = {
    FlashMapEntry{ gCapsuleFileRecordAreaGuid, {}, kRecordAreaOffset, kRecordAreaSize, 0 },
    FlashMapEntry{ gBvdtRegionTypeGuid, {}, kBvdtOffset, kBvdtSize, 0 },
  };
  return Map.Build ();
}

void AttachFlash (Boot &Bt)
{
  const FlashSpec &Desc = Bt.machine.config.flash;
  Window &W = Window::Get ();
  auto State = std::make_shared<FlashBootState> ();
  gFlash = State.get ();
  Bt.owned.push_back (State);
  Bt.atEnd.push_back ([]() { gFlash = nullptr; });
  Bt.record.List ("flash_ops");
  // The window is memory-mapped I/O in the map, as on real firmware; it is
  // not memory an image could have been left in.
  Bt.memory.SetType (kFlashWindowBase, kFlashSize / kPageSize, EfiMemoryMappedIO);
  const bool InSync = !Bt.machine.flash.empty () && W.owner == &Bt.machine && W.ownerBoot + 1 == Bt.machine.bootsStarted;
  W.owner = nullptr;
  if (!Desc.present) {
    W.Write (0, kFlashSize, [](uint8_t *At) { std::memset (At, 0xFF, kFlashSize); });
    return;
  }
  State->present = true;
  if (Bt.machine.flash.empty ()) {
    Bt.machine.flash = InitialContents (Desc);
  }
  if (!InSync) {
    W.Write (0, kFlashSize, [&](uint8_t *At) { std::memcpy (At, Bt.machine.flash.data (), kFlashSize); });
  }

  State->map = Desc.map.value_or (StandardFlashMap ());
  for (const Bytes &Earlier : Desc.earlierMapHobs) {
    Bt.guidHobs.emplace_back (gFlashDeviceMapHobGuid, Earlier);
  }
  const uint64_t MapAddress = Desc.mapAddress.value_or (kFlashWindowBase + kMapOffset);
  PcdDatabase Db = BuildPcd (Desc);
  switch (Desc.mapVia) {
    case FlashSpec::MapVia::kGuidHob:
      Bt.guidHobs.emplace_back (gFlashDeviceMapHobGuid, State->map);
      break;
    case FlashSpec::MapVia::kPointerHob:
      Bt.guidHobs.emplace_back (gFlashDeviceMapPointerHobGuid, U64Bytes (MapAddress));
      break;
    case FlashSpec::MapVia::kPcd:
      Db[gFlashDeviceMapTokenSpaceGuid][FLASH_DEVICE_MAP_PCD_TOKEN] = U64Bytes (MapAddress);
      break;
    case FlashSpec::MapVia::kNone:
      break;
  }
  if (Desc.pcd) {
    AttachPcd (Bt, std::move (Db));
  }
  AttachPsp (Bt, Desc.psp, !(Desc.pspSwitch && (*Desc.pspSwitch == 2 || *Desc.pspSwitch == 3)));
  if (Desc.publishedMap) {
    auto Copy = std::make_shared<Bytes> (*Desc.publishedMap);
    Bt.owned.push_back (Copy);
    EFI_HANDLE Handle = nullptr;
    Bt.protocols.Install (&Handle, gFlashDeviceMapProtocolGuid, Copy->data ());
  }
  AttachFlashProtocols (Bt, Desc);
}

bool CapsuleFileRecordInFlash ()
{
  if (gFlash == nullptr || !gFlash->present) {
    return false;
  }
  const uint64_t Address = RecordAreaAddress (gFlash->map);
  if (Address < kFlashWindowBase || Address - kFlashWindowBase > kFlashSize - sizeof (EFI_GUID)) {
    return false;
  }
  return std::memcmp (Window::Get ().bytes + (Address - kFlashWindowBase), &gCapsuleFileRecordGuid, sizeof (EFI_GUID)) == 0;
}

void FinishFlash (Boot &Bt)
{
  if (gFlash == nullptr) {
    return;
  }
  nlohmann::json Area;
  const uint64_t Address = gFlash->present ? RecordAreaAddress (gFlash->map) : 0;
  if (Address >= kFlashWindowBase && Address - kFlashWindowBase <= kFlashSize - 256) {
    Area = ToHex (Window::Get ().bytes + (Address - kFlashWindowBase), 256);
  }
  Bt.record.extra["record_area"] = Area;
  Window &W = Window::Get ();
  if (gFlash->present) {
    // Only what the boot erased or wrote differs from the machine's copy.
    for (const auto &[Offset, Size] : gFlash->written) {
      std::memcpy (Bt.machine.flash.data () + Offset, W.bytes + Offset, Size);
    }
    W.owner     = &Bt.machine;
    W.ownerBoot = Bt.machine.bootsStarted;
  }
}

namespace {

EFI_STATUS FlashOp (Boot &Bt, const char *Op, uint64_t Address, uint64_t Size, const std::function<void (uint8_t *)> &Apply)
{
  const bool Guarded = FlashAccessGuarded ();
  nlohmann::json Entry = { { "op", Op }, { "address", Address }, { "size", Size }, { "guarded", Guarded }, { "at_ns", Bt.clock.Now () } };
  auto Finish = [&](EFI_STATUS Status) {
    Entry["status"] = StatusName (Status);
    Bt.record.List ("flash_ops").push_back (Entry);
    return Status;
  };
  if (gFlash == nullptr || !gFlash->present) {
    return Finish (EFI_DEVICE_ERROR);
  }
  if (Address < kFlashWindowBase || Size > kFlashSize || Address - kFlashWindowBase > kFlashSize - Size) {
    return Finish (EFI_INVALID_PARAMETER);
  }
  const auto Fail = Bt.faults.Check (std::string ("Flash") + (Op[0] == 'e' ? "Erase" : "Write"), Size);
  // Which platform call of the boot this was, for sweeps that cut the power there.
  Bt.record.List ("flash_op_calls").push_back ({ { "op", Op }, { "address", Address }, { "call", Bt.faults.TotalCalls () } });
  if (Fail) {
    return Finish (*Fail);
  }
  if (!Guarded) {
    Finish (EFI_ACCESS_DENIED);
    throw PlatformError (std::string ("flash ") + Op + " at " + std::to_string (Address)
                         + " outside the PSP handshake with SMI generation off");
  }
  Window::Get ().Write (Address - kFlashWindowBase, Size, Apply);
  gFlash->dirty = true;
  gFlash->written.emplace_back (Address - kFlashWindowBase, Size);
  return Finish (EFI_SUCCESS);
}

}  // namespace

EFI_STATUS FlashErase (Boot &Bt, uint64_t Address, uint64_t Size)
{
  if (Address % kFlashBlockSize != 0 || Size % kFlashBlockSize != 0) {
    // A NOR part erases whole blocks only.
    Bt.record.List ("flash_ops").push_back ({ { "op", "erase" }, { "address", Address }, { "size", Size },
                                              { "guarded", FlashAccessGuarded () }, { "status", "EFI_INVALID_PARAMETER" } });
    return EFI_INVALID_PARAMETER;
  }
  return FlashOp (Bt, "erase", Address, Size, [Size](uint8_t *At) { std::memset (At, 0xFF, Size); });
}

EFI_STATUS FlashWrite (Boot &Bt, uint64_t Address, const void *Data, uint64_t Size)
{
  const auto *Source = static_cast<const uint8_t *>(Data);
  return FlashOp (Bt, "write", Address, Size, [Source, Size](uint8_t *At) {
    // Programming only clears bits; setting one back takes an erase.
    for (uint64_t I = 0; I < Size; I++) {
      At[I] &= Source[I];
    }
  });
}

void ToolWritesFlash (Boot &, uint64_t Offset, const Bytes &Data)
{
  if (gFlash == nullptr || !gFlash->present || Offset > kFlashSize || Data.size () > kFlashSize - Offset) {
    return;
  }
  Window::Get ().Write (Offset, Data.size (), [&](uint8_t *At) { std::memcpy (At, Data.data (), Data.size ()); });
  gFlash->dirty = true;
  gFlash->written.emplace_back (Offset, Data.size ());
}

const uint8_t *FlashBytes ()
{
  return Window::Get ().bytes;
}

}  // namespace vk::platform
