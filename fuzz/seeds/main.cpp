// Writes each harness's seed corpus into OUT/<harness>/: update images from
// the sample-image builder and from the flash tools given on the command line
// (as `vkflash-image pack` wraps them), containers from EDK II's compressor,
// the standard flash map and part, console paths, a routed write and the
// example scenarios. The loader harness also gets, in
// OUT/image_loader/regressions/, X64 tools changed into the PE/COFF forms
// that EDK II's loader mishandles.
//
//   vkflash-fuzz-seeds OUT EXAMPLES_DIR [TOOL.efi ...]
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <iostream>
#include <string>

#include "devices/DevicePaths.h"
#include "devices/FlashPart.h"
#include "image/ImageBuild.h"
#include "scenario/SampleImage.h"
#include "scenario/Scenario.h"
#include <VkFlashNames.h>

extern "C" {
#include <Guid/SecureFlashInfo.h>
#include <Guid/SecureSetVariableMessage.h>
}

namespace fs = std::filesystem;
using vk::platform::Bytes;

namespace {

// Set once in main, before the first Seed call.
fs::path gOut;

// An existing file of the same name is replaced, so names must be unique within a harness.
void Seed (const std::string &Harness, const std::string &Name, const Bytes &Data)
{
  const fs::path Dir = gOut / Harness;
  fs::create_directories (Dir);
  std::ofstream (Dir / Name, std::ios::binary).write (reinterpret_cast<const char *>(Data.data ()),
                                                      static_cast<std::streamsize>(Data.size ()));
}

// A is taken by value, so the caller's buffer stays as it was, and assigning the result back to
// the same variable appends to it.
Bytes Concat (Bytes A, const Bytes &B)
{
  A.insert (A.end (), B.begin (), B.end ());
  return A;
}

Bytes ReadFile (const fs::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return Bytes (std::istreambuf_iterator<char> (In), {});
}

// Copies the value as it lies in memory, which is little-endian on a little-endian host. The
// template argument fixes the field's width: Le<uint32_t> (7) gives 07 00 00 00.
template <typename T>
Bytes Le (T Value)
{
  Bytes Out (sizeof (T));
  std::memcpy (Out.data (), &Value, sizeof (T));
  return Out;
}

uint32_t Get32 (const Bytes &Data, size_t At)
{
  uint32_t Value = 0;
  if (At + 4 <= Data.size ()) {
    std::memcpy (&Value, Data.data () + At, 4);
  }
  return Value;
}

void Put32 (Bytes &Data, size_t At, uint32_t Value)
{
  if (At + 4 <= Data.size ()) {
    std::memcpy (Data.data () + At, &Value, 4);
  }
}

// Where the fields of a PE32+ image lie, as EDK II's PeImage.h lays them out.
struct PePlus {
  size_t    optional = 0;   // the optional header
  size_t    sections = 0;   // the section table
  unsigned  count = 0;      // its entries
  static constexpr size_t kEntryPoint = 16, kSizeOfImage = 56, kSizeOfHeaders = 60, kDirectories = 112;
  static constexpr size_t kSectionSize = 40, kVirtualSize = 8, kVirtualAddress = 12, kSizeOfRawData = 16,
                          kPointerToRawData = 20;
  size_t Directory (unsigned Index) const { return optional + kDirectories + 8 * Index; }
  size_t Section (unsigned Index) const { return sections + kSectionSize * Index; }
};

// The layout of an X64 PE32+ image, or nothing for any other file.
std::optional<PePlus> X64Layout (const Bytes &Tool)
{
  const uint32_t Pe = Get32 (Tool, 0x3C);
  if (Tool.size () < 2 || Tool[0] != 'M' || Tool[1] != 'Z' || Get32 (Tool, Pe) != 0x00004550
      || static_cast<uint16_t>(Get32 (Tool, Pe + 4)) != 0x8664 || static_cast<uint16_t>(Get32 (Tool, Pe + 24)) != 0x20B) {
    return std::nullopt;
  }
  PePlus L;
  L.optional = Pe + 24;
  L.count    = static_cast<uint16_t>(Get32 (Tool, Pe + 6));
  L.sections = L.optional + static_cast<uint16_t>(Get32 (Tool, Pe + 20));
  if (L.count == 0 || L.Section (L.count) > Tool.size ()) {
    return std::nullopt;
  }
  return L;
}

// Signed X64 tools changed into the PE/COFF forms that EDK II 2022.11's
// BasePeCoffLib loads out of bounds or takes for something else, one per
// form: what a form check in front of LoadImage has to refuse.
std::vector<std::pair<std::string, Bytes>> LoaderRegressions (const Bytes &Tool)
{
  const std::optional<PePlus> Found = X64Layout (Tool);
  if (!Found) {
    return {};
  }
  const PePlus &L = *Found;
  const uint32_t ImageSize = Get32 (Tool, L.optional + PePlus::kSizeOfImage);
  std::vector<std::pair<std::string, Bytes>> Out;

  // VirtualAddress + VirtualSize wraps to an address inside the image, so the
  // section's end passes the bound; the loader then zeroes VirtualSize bytes.
  Bytes Wraps = Tool;
  const size_t First = L.Section (0);
  Put32 (Wraps, First + PePlus::kVirtualSize, 0x1000u - Get32 (Tool, First + PePlus::kVirtualAddress));
  Out.emplace_back ("section-end-wraps", Wraps);

  // The last section with VirtualSize 0 takes SizeOfRawData as its size:
  // raw data that runs on past the image's pages (the file grows to hold it).
  Bytes PastImage = Tool;
  const size_t Last = L.Section (L.count - 1);
  const uint32_t RawAt = Get32 (Tool, Last + PePlus::kPointerToRawData);
  const uint32_t RawSize = ImageSize - Get32 (Tool, Last + PePlus::kVirtualAddress) + 0x3000;
  PastImage.resize (std::max<size_t> (PastImage.size (), size_t{ RawAt } + RawSize), 0);
  Put32 (PastImage, Last + PePlus::kVirtualSize, 0);
  Put32 (PastImage, Last + PePlus::kSizeOfRawData, RawSize);
  Out.emplace_back ("empty-section-raw-past-image", PastImage);

  // A section with no raw data whose VirtualAddress lies outside the image:
  // its base resolves to null and the loader zeroes VirtualSize bytes there.
  Bytes Outside = Tool;
  Put32 (Outside, Last + PePlus::kVirtualAddress, ImageSize + 0x1000);
  Put32 (Outside, Last + PePlus::kSizeOfRawData, 0);
  Put32 (Outside, Last + PePlus::kVirtualSize, 0x1000);
  Out.emplace_back ("empty-section-outside-image", Outside);

  // The resource directory's Size is 0xFFFFF000, which every offset inside it
  // is checked against: a directory in the headers' slack whose named entry
  // points 2 GiB on.
  Bytes Resources = Tool;
  const uint32_t Directory = (static_cast<uint32_t>(L.Section (L.count)) + 15) & ~15u;
  if (Directory + 24 <= Get32 (Tool, L.optional + PePlus::kSizeOfHeaders)) {
    Put32 (Resources, Directory + 12, 1);                        // one named entry, no ID entries
    Put32 (Resources, Directory + 16, 0x80000000u | 0x7FFFFFF0u);  // its name: a string at 0x7FFFFFF0
    Put32 (Resources, Directory + 20, 0);
  }
  Put32 (Resources, L.Directory (2), Directory);
  Put32 (Resources, L.Directory (2) + 4, 0xFFFFF000u);
  Out.emplace_back ("resource-size-outside-image", Resources);

  // The entry point past the end of the image: the loader records 0.
  Bytes Entry = Tool;
  Put32 (Entry, L.optional + PePlus::kEntryPoint, ImageSize + 0x100);
  Out.emplace_back ("entry-outside-image", Entry);

  // The file cut off 8 bytes into its certificate table, whose directory
  // entry still claims all of it.
  const uint32_t CertAt = Get32 (Tool, L.Directory (4));
  if (CertAt != 0 && CertAt + 8 < Tool.size ()) {
    Out.emplace_back ("certificate-table-cut", Bytes (Tool.begin (), Tool.begin () + CertAt + 8));
  }
  return Out;
}

// A PCD field of the flash-part harness: its length, then its bytes.
Bytes Field (const std::optional<Bytes> &Value)
{
  // The harness's reader takes a length of 0xFF as "no entry", which differs from a present but
  // empty field, written as a single 00.
  if (!Value) {
    return { 0xFF };
  }
  return Concat ({ static_cast<uint8_t>(std::min<size_t> (Value->size (), 0xFE)) }, *Value);
}

}  // namespace

int main (int Argc, char **Argv)
{
  if (Argc < 3) {
    std::cerr << "usage: vkflash-fuzz-seeds OUT EXAMPLES_DIR [TOOL.efi ...]\n";
    return 2;
  }
  gOut = Argv[1];

  std::vector<Bytes> Images;
  vk::platform::SampleImageSpec Sample;
  Images.push_back (vk::platform::BuildSampleImage (Sample));
  Sample.header = true;
  Images.push_back (vk::platform::BuildSampleImage (Sample));
  for (int I = 3; I < Argc; I++) {
    const Bytes Tool = ReadFile (Argv[I]);
    Images.push_back (Tool);
    Images.push_back (vk::image::WrapWithHeader (Tool));
  }
  for (size_t I = 0; I < Images.size (); I++) {
    Seed ("image_file", "image-" + std::to_string (I), Images[I]);
    Seed ("image_container", "container-" + std::to_string (I), vk::image::CompressImage (Images[I], 4096));
  }

  // The loader harness: its first byte picks the way in (0: the file, 1: in
  // memory, 3: in memory, compressed). The sample image is larger than the
  // fuzzer's inputs; the tools alone, and wrapped, are what reaches LoadImage.
  auto LoaderSeeds = [](const std::string &Harness, const std::string &Name, const Bytes &Image) {
    Seed (Harness, Name + "-file", Concat ({ 0 }, Image));
    Seed (Harness, Name + "-memory", Concat ({ 1 }, Image));
    Seed (Harness, Name + "-compressed", Concat ({ 3 }, vk::image::CompressImage (Image, 4096)));
  };
  for (int I = 3; I < Argc; I++) {
    const Bytes Tool = ReadFile (Argv[I]);
    const std::string Name = fs::path (Argv[I]).stem ().stem ().string ();
    LoaderSeeds ("image_loader", Name, Tool);
    LoaderSeeds ("image_loader", Name + "-header", vk::image::WrapWithHeader (Tool));
    for (const auto &[Form, Image] : LoaderRegressions (Tool)) {
      LoaderSeeds ("image_loader/regressions", Name + "-" + Form, Image);
    }
  }
  Seed ("image_container", "two-chunks", vk::image::MakeContainer ({ { vk::image::CompressStream (Bytes (300, 'A')), {} },
                                                                     { vk::image::CompressStream (Bytes (200, 'B')), {} } }, 500));

  Seed ("flash_map", "standard", Concat (Bytes (17, 0), vk::platform::StandardFlashMap ()));
  Seed ("flash_map", "published", Concat (Concat ({ 1 }, Bytes (16, 0)), vk::platform::StandardFlashMap ()));

  const vk::platform::FlashPartSpec Part = vk::platform::StandardFlashPart ();
  Seed ("flash_parts", "standard", Concat (Concat (Concat (Concat ({ 0x00 }, Field (Part.info)), Field (Part.typeData)),
                                                   Field (Part.text1)), Field (Part.text2)));

  // Answers left as the EC gives them, then some rewritten.
  Seed ("ec_answers", "as-given", Bytes (16, 0));
  Seed ("ec_answers", "result-bytes", { 0, 1, 1, 0, 1, 3, 0, 1, 0x10 });

  const char *Paths[] = { "PciRoot(0x0)/Pci(0x1,0x0)/AcpiAdr(0x80010100)",
                          "PciRoot(0x0)/Pci(0x14,0x3)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenPcAnsi()",
                          "UsbClass(0xFFFF,0xFFFF,0x3,0x1,0x1)" };
  Bytes Multi;
  for (size_t I = 0; I < 3; I++) {
    Bytes One;
    (void)vk::platform::DevicePathFromText (Paths[I], One);
    Seed ("console_paths", "path-" + std::to_string (I), Concat ({ static_cast<uint8_t>(I) }, One));
    if (!Multi.empty ()) {
      Multi[Multi.size () - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    }
    Multi = Concat (Multi, One);
  }
  Seed ("console_paths", "multi", Concat ({ 1 }, Multi));

  // A routed write of "SecureFlashInfo", after the header's GUID.
  const std::u16string Name = vk::names::kSecureFlashInfo;
  const Bytes NameBytes (reinterpret_cast<const uint8_t *>(Name.c_str ()),
                         reinterpret_cast<const uint8_t *>(Name.c_str () + Name.size () + 1));
  SECURE_FLASH_INFO Info{ 0x1000, 0x20000000, 1, 0 };
  const Bytes InfoBytes (reinterpret_cast<const uint8_t *>(&Info), reinterpret_cast<const uint8_t *>(&Info + 1));
  Bytes Message = Le<uint64_t> (sizeof (SECURE_SET_VARIABLE_MESSAGE) + NameBytes.size () + InfoBytes.size ());
  Message = Concat (Message, Le<uint64_t> (0));
  Message = Concat (Message, Le<uint32_t> (SECURE_SET_VARIABLE_SIGNATURE));
  Message = Concat (Message, Le<uint32_t> (SECURE_SET_VARIABLE_FUNCTION));
  Message = Concat (Message, Le (gSecureFlashInfoGuid));
  Message = Concat (Message, Le<uint32_t> (7));
  Message = Concat (Message, Le<uint64_t> (NameBytes.size ()));
  Message = Concat (Message, Le<uint64_t> (InfoBytes.size ()));
  Message = Concat (Message, Le<uint16_t> (0));
  Seed ("smm_routed_write", "secure-flash-info", Concat (Concat (Message, NameBytes), InfoBytes));

  const std::string Default = vk::platform::DefaultScenario ().dump ();
  Seed ("scenario_reader", "default", Bytes (Default.begin (), Default.end ()));
  for (const auto &Entry : fs::directory_iterator (Argv[2])) {
    if (Entry.path ().extension () == ".json") {
      Seed ("scenario_reader", Entry.path ().filename ().string (), ReadFile (Entry.path ()));
    }
  }
  return 0;
}
