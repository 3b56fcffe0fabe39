// Writes each harness's seed corpus into OUT/<harness>/: update images from
// the sample-image builder and from the flash tools given on the command line
// (as `vkflash-image pack` wraps them), containers from EDK II's compressor,
// the standard flash map and part, console paths, a routed write and the
// example scenarios.
//
//   vkflash-fuzz-seeds OUT EXAMPLES_DIR [TOOL.efi ...]
#include <cstring>
#include <filesystem>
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
  // Each tool is seeded both bare and wrapped, so two tools make six images with the two samples.
  for (int I = 3; I < Argc; I++) {
    const Bytes Tool = ReadFile (Argv[I]);
    Images.push_back (Tool);
    Images.push_back (vk::image::WrapWithHeader (Tool));
  }
  for (size_t I = 0; I < Images.size (); I++) {
    Seed ("image_file", "image-" + std::to_string (I), Images[I]);
    Seed ("image_container", "container-" + std::to_string (I), vk::image::CompressImage (Images[I], 4096));
  }
  // The chunks expand to 300 and 200 bytes, which add up to the 500 given as the last argument.
  Seed ("image_container", "two-chunks", vk::image::MakeContainer ({ { vk::image::CompressStream (Bytes (300, 'A')), {} },
                                                                     { vk::image::CompressStream (Bytes (200, 'B')), {} } }, 500));

  // The 17 zero bytes are the harness's selector and the 16-byte region GUID it looks up. A
  // selector with bit 0 clear puts the map in the HOB; the next seed's 1 makes it the published
  // copy.
  Seed ("flash_map", "standard", Concat (Bytes (17, 0), vk::platform::StandardFlashMap ()));
  Seed ("flash_map", "published", Concat (Concat ({ 1 }, Bytes (16, 0)), vk::platform::StandardFlashMap ()));

  const vk::platform::FlashPartSpec Part = vk::platform::StandardFlashPart ();
  // A control byte of 0x00 means one part with the default token and no optional values after it.
  // The four fields must follow in the order in which the harness reads them.
  Seed ("flash_parts", "standard", Concat (Concat (Concat (Concat ({ 0x00 }, Field (Part.info)), Field (Part.typeData)),
                                                   Field (Part.text1)), Field (Part.text2)));

  // Answers left as the EC gives them, then some rewritten.
  Seed ("ec_answers", "as-given", Bytes (16, 0));
  // The first byte chooses the PD. The rest, when exchanges use it up in order, are control bytes:
  // 1 replaces the result with the byte after it (1, 3, then 0x10), and the 0s between them leave
  // the result alone.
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
      // A path ends in a four-byte end node, type, subtype and a two-byte length, so the subtype
      // is third from the end. Turning it into an instance end lets the next path follow; the last
      // path keeps its end of the whole path.
      Multi[Multi.size () - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    }
    Multi = Concat (Multi, One);
  }
  Seed ("console_paths", "multi", Concat ({ 1 }, Multi));

  // A routed write of "SecureFlashInfo", after the header's GUID.
  const std::u16string Name = vk::names::kSecureFlashInfo;
  // The terminating null is part of the name: 15 characters make 32 bytes.
  const Bytes NameBytes (reinterpret_cast<const uint8_t *>(Name.c_str ()),
                         reinterpret_cast<const uint8_t *>(Name.c_str () + Name.size () + 1));
  SECURE_FLASH_INFO Info{ 0x1000, 0x20000000, 1, 0 };
  const Bytes InfoBytes (reinterpret_cast<const uint8_t *>(&Info), reinterpret_cast<const uint8_t *>(&Info + 1));
  // The length counts the message structure, the name and the data, but not itself or the GUID,
  // which the harness puts in front.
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
  // Only the top level of the directory is read. Seeds keep their .json extension, so none can
  // replace "default".
  for (const auto &Entry : fs::directory_iterator (Argv[2])) {
    if (Entry.path ().extension () == ".json") {
      Seed ("scenario_reader", Entry.path ().filename ().string (), ReadFile (Entry.path ()));
    }
  }
  return 0;
}
