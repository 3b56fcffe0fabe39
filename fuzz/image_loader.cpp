// What reaches the firmware's loader: each input is an update image, and one
// whole update run on a fresh boot (RunPendingUpdate at the update
// checkpoint) takes it from the driver's search to LoadImage, where the
// platform's loader checks, loads and relocates it with EDK II's
// BasePeCoffLib. The first byte picks the way in:
//   bit 0 clear: the image file on the ESP (ReadUpdateImageFile: the header
//                strip and the form check), then the launch;
//   bit 0 set:   the image the requester left in memory, behind a capsule
//                HOB, with an image file on the ESP that the search refuses;
//   bit 1:       (memory) the bytes are a compressed container, as the
//                request's ImageCompressed flag says.
// The flash tool the firmware starts is the machine's scripted behaviour: no
// byte of the input ever runs as code.
#include <sanitizer/asan_interface.h>

#include <optional>
#include <random>

#include "FuzzBoot.h"
#include <VkFlashNames.h>

extern "C" {
#include <Guid/UpdateCheckpoints.h>
#include <Protocol/DevicePath.h>
}

using namespace vk::fuzz;

namespace {

constexpr uint8_t  kMemoryPath = 1;
constexpr uint8_t  kCompressed = 2;
// Where the requester left the image: inside the RAM arena, far below what
// the boot allocates top-down.
constexpr uint64_t kCapsuleAddress = 0x30000000;

Bytes InfoBytes (uint8_t Compressed)
{
  // The driver's entry fills the address and size from the capsule HOB.
  const SECURE_FLASH_INFO Info{ 0, 0, 1, Compressed };
  const auto *Raw = reinterpret_cast<const uint8_t *>(&Info);
  return Bytes (Raw, Raw + sizeof (Info));
}

FileSystemSpec EspWith (Bytes Data)
{
  FileSpec File;
  File.path = vk::names::kImagePathUtf8;
  File.data = std::move (Data);
  FileSystemSpec Volume;
  Volume.files.push_back (std::move (File));
  return Volume;
}

// The loader writes the image into pages of the RAM arena, which
// AddressSanitizer knows nothing of: a section copied or zeroed past the
// image's pages would land silently in memory the boot handed out before.
// While LoadImage runs, every range of the arena that is allocated (all but
// the one the image is read from) is poisoned, so such a write stops in the
// loader. Free memory stays open: the loader's own pages come from there,
// top-down, so what lies right above them is always a poisoned range or the
// end of the arena.
EFI_IMAGE_LOAD gLoadImage = nullptr;

std::vector<MemoryRange> RangesToGuard (Boot &Bt, EFI_DEVICE_PATH_PROTOCOL *DevicePath)
{
  uint64_t SourceFirst = 0;
  uint64_t SourceLast  = 0;
  if (DevicePath != nullptr && DevicePath->Type == HARDWARE_DEVICE_PATH && DevicePath->SubType == HW_MEMMAP_DP) {
    MEMMAP_DEVICE_PATH Node;
    std::memcpy (&Node, DevicePath, sizeof (Node));
    SourceFirst = Node.StartingAddress;
    SourceLast  = Node.EndingAddress;
  }
  const RamArena &Arena = RamArena::Get ();
  std::vector<MemoryRange> Guarded;
  for (const MemoryRange &Range : Bt.memory.Ranges ()) {
    const uint64_t Size = Range.pages * kPageSize;
    if (Range.type == EfiConventionalMemory || !Arena.Contains (Range.start, Size)) {
      continue;
    }
    if (SourceFirst <= Range.start + Size - 1 && Range.start <= SourceLast) {
      continue;
    }
    Guarded.push_back (Range);
  }
  return Guarded;
}

EFI_STATUS EFIAPI GuardedLoadImage (IN BOOLEAN BootPolicy, IN EFI_HANDLE ParentImageHandle, IN EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                    IN VOID *SourceBuffer OPTIONAL, IN UINTN SourceSize, OUT EFI_HANDLE *ImageHandle)
{
  const std::vector<MemoryRange> Guarded = RangesToGuard (Boot::Active (), DevicePath);
  for (const MemoryRange &Range : Guarded) {
    ASAN_POISON_MEMORY_REGION (reinterpret_cast<void *>(Range.start), Range.pages * kPageSize);
  }
  const EFI_STATUS Status = gLoadImage (BootPolicy, ParentImageHandle, DevicePath, SourceBuffer, SourceSize, ImageHandle);
  for (const MemoryRange &Range : Guarded) {
    ASAN_UNPOISON_MEMORY_REGION (reinterpret_cast<void *>(Range.start), Range.pages * kPageSize);
  }
  return Status;
}

void GuardLoadImage (Boot &Bt)
{
  gLoadImage = Bt.BootServices ()->LoadImage;
  Bt.BootServices ()->LoadImage = GuardedLoadImage;
}

uint32_t Load32 (const uint8_t *Data, size_t Size, size_t At)
{
  uint32_t Value = 0;
  if (At <= Size && Size - At >= 4) {
    std::memcpy (&Value, Data + At, 4);
  }
  return Value;
}

// Where the PE image starts in an input, when it is not compressed.
std::optional<size_t> PeImageAt (const uint8_t *Data, size_t Size)
{
  if (Size < 2 || (Data[0] & (kMemoryPath | kCompressed)) == (kMemoryPath | kCompressed)) {
    return std::nullopt;
  }
  size_t At = 1;
  if (Size - At >= sizeof (UPDATE_IMAGE_HEADER) && std::memcmp (Data + At, &gUpdateImageSignatureGuid, sizeof (EFI_GUID)) == 0) {
    At += Load32 (Data, Size, At + OFFSET_OF (UPDATE_IMAGE_HEADER, HeaderSize));
  }
  if (At >= Size || Size - At < 0x40 || Data[At] != 'M' || Data[At + 1] != 'Z') {
    return std::nullopt;
  }
  return At;
}

struct Field {
  size_t  at;
  size_t  width;
};

// The header fields that bound what the loader reads and writes, in three
// groups: the image's sizes and counts, the data directories, the sections.
struct LoaderFields {
  std::vector<Field> groups[3];
};

LoaderFields FieldsOf (const uint8_t *Data, size_t Size, size_t Image)
{
  LoaderFields Found;
  const size_t Pe = Image + Load32 (Data, Size, Image + 0x3C);
  if (Load32 (Data, Size, Pe) != 0x00004550) {
    return Found;
  }
  const size_t Optional    = Pe + 24;
  const bool   Plus        = (Load32 (Data, Size, Optional) & 0xFFFF) == 0x20B;
  const size_t Directories = Optional + (Plus ? 112 : 96);
  auto &[Header, Directory, Section] = Found.groups;
  Header.push_back ({ Pe + 6, 2 });                          // NumberOfSections
  Header.push_back ({ Pe + 20, 2 });                         // SizeOfOptionalHeader
  for (size_t At : { 16, 32, 36, 56, 60 }) {                 // entry, alignments, SizeOfImage, SizeOfHeaders
    Header.push_back ({ Optional + At, 4 });
  }
  Header.push_back ({ Optional + (Plus ? 108 : 92), 4 });    // NumberOfRvaAndSizes
  for (size_t Index = 0; Index < 16; Index++) {              // each directory's address and size
    Directory.push_back ({ Directories + 8 * Index, 4 });
    Directory.push_back ({ Directories + 8 * Index + 4, 4 });
  }
  const size_t Sections = Optional + (Load32 (Data, Size, Pe + 20) & 0xFFFF);
  const size_t Count    = std::min<size_t> (Load32 (Data, Size, Pe + 6) & 0xFFFF, 16);
  for (size_t Index = 0; Index < Count; Index++) {
    for (size_t At : { 8, 12, 16, 20 }) {                    // VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData
      Section.push_back ({ Sections + 40 * Index + At, 4 });
    }
  }
  for (std::vector<Field> &Group : Found.groups) {
    std::erase_if (Group, [&](const Field &F) { return F.at > Size || Size - F.at < F.width; });
  }
  return Found;
}

}  // namespace

extern "C" size_t LLVMFuzzerMutate (uint8_t *Data, size_t Size, size_t MaxSize);

// The mutations the loader's bounds need: libFuzzer's own changes only now
// and then land on a section's sizes or a directory entry, and an update run
// per input leaves few tries. Half of the mutations set one PE/COFF field of
// the image (behind the header, when it has one) to a value at an edge of
// what the loader checks; the other half are libFuzzer's.

extern "C" size_t LLVMFuzzerCustomMutator (uint8_t *Data, size_t Size, size_t MaxSize, unsigned int Seed)
{
  std::minstd_rand Random (Seed);
  const std::optional<size_t> Image = Random () % 2 == 0 ? std::nullopt : PeImageAt (Data, Size);
  const LoaderFields Fields = Image ? FieldsOf (Data, Size, *Image) : LoaderFields{};
  // Sections half of the time, directories and the rest a quarter each.
  const unsigned Pick = Random () % 4;
  const std::vector<Field> &Group = Fields.groups[Pick < 2 ? 2 : Pick - 2];
  if (Group.empty ()) {
    return LLVMFuzzerMutate (Data, Size, MaxSize);
  }
  const Field    F          = Group[Random () % Group.size ()];
  const uint32_t Old        = Load32 (Data, Size, F.at);
  const uint32_t ImageSize  = Load32 (Data, Size, *Image + Load32 (Data, Size, *Image + 0x3C) + 24 + 56);
  // The section's own VirtualAddress, for a VirtualSize that wraps past it.
  const uint32_t Before     = Load32 (Data, Size, F.at + 4);
  const uint32_t Values[]   = { 0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFF000, ImageSize, ImageSize - 1, ImageSize + 0x1000,
                                static_cast<uint32_t>(Size - *Image), 0x1000u - Before, Old + 0x1000, Old - 1,
                                static_cast<uint32_t>(Random ()) };
  const uint32_t Value = Values[Random () % std::size (Values)];
  std::memcpy (Data + F.at, &Value, F.width);
  return Size;
}

int main (int Argc, char **Argv)
{
  MachineConfig Config = QuietMachine ();
  // A short scripted run that leaves the boot going: the tool's status, not
  // a shutdown, ends each input.
  Config.flashTool.native     = false;
  Config.flashTool.progress   = { 0, 100 };
  Config.flashTool.actionByte = 0;
  // What reaches the loader does not depend on the screens or the consoles
  // the run connects (other harnesses' ground); drawing them would cost five
  // times the rest of the boot.
  Config.display.present = false;
  Config.consoles        = {};
  Config.pci             = {};
  // The fill of pages given back would write the 34 MiB capsule region the
  // driver frees and reserves again in every boot with an image in memory:
  // a quarter of the time. Pool buffers are AddressSanitizer's anyway.
  Config.poisonMemory = false;
  return FuzzBoots (Argc, Argv, Config, [](Machine &M, const uint8_t *Data, size_t Size) {
    if (M.onBootStart.empty ()) {
      M.onBootStart.push_back (GuardLoadImage);
    }
    Input In (Data, Size);
    const uint8_t Route = In.Take<uint8_t> ();
    Bytes Image = In.Rest ();
    // Each input starts from the machine as it was before its first boot:
    // no variables but the request, the image file the last run deleted back
    // (the flash comes back by itself: the run erases the record it wrote).
    M.variables              = VariableStore ();
    M.consoleVariablesSeeded = false;
    M.config.capsules.clear ();
    const bool Memory = (Route & kMemoryPath) != 0;
    if (Memory) {
      // A file that is not a signed PE image: the search refuses it (it is
      // not missing), and the run falls back to the image in memory.
      M.config.fileSystems = { EspWith (Bytes (64, 0x5A)) };
      CapsuleSpec Capsule;
      Capsule.address = kCapsuleAddress;
      Capsule.data    = std::move (Image);
      M.config.capsules.push_back (std::move (Capsule));
    } else {
      M.config.fileSystems = { EspWith (std::move (Image)) };
    }
    M.fileSystems = M.config.fileSystems;
    M.variables.Put (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo, SECURE_FLASH_INFO_ATTRIBUTES,
                     InfoBytes (Memory && (Route & kCompressed) != 0 ? 1 : 0));
    BootPlan Plan;
    BootStep Update;
    Update.kind = BootStep::Kind::kTrigger;
    Update.guid = gUpdateCheckpoint2Guid;
    Plan.steps  = { Update };
    return Plan;
  });
}
