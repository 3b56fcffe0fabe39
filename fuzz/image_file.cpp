// The file path: the image file read from a volume by the driver (header
// strip, the signed-PE check), then the tag readers and the PD rows over the
// same bytes, as the update run reads them.
#include "FuzzBoot.h"
#include <VkFlashNames.h>

using namespace vk::fuzz;

namespace {

static constexpr const auto &kPath = vk::names::kImagePathUtf8;

FileSystemSpec VolumeWith (const uint8_t *Data, size_t Size)
{
  FileSpec File;
  File.path = kPath;
  File.data.assign (Data, Data + Size);
  FileSystemSpec Volume;
  Volume.files.push_back (std::move (File));
  return Volume;
}

}  // namespace

int main (int Argc, char **Argv)
{
  MachineConfig Config = QuietMachine ();
  Config.fileSystems.push_back (VolumeWith (nullptr, 0));
  return FuzzInOneBoot (Argc, Argv, Config, [](Boot &Bt, const uint8_t *Data, size_t Size) {
    // The volume reads the machine's files live: each input is the file.
    Bt.machine.fileSystems.at (0) = VolumeWith (Data, Size);
    CHAR16 Name[sizeof (kPath)];
    for (size_t I = 0; I < sizeof (kPath); I++) {
      Name[I] = static_cast<CHAR16>(kPath[I]);
    }
    SECURE_FLASH_INFO Info{ 0, 0, 1, 0 };
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
    void *Image = nullptr;
    if (!EFI_ERROR (Driver (Bt, seam::ReadUpdateImageFile) (&Info, &FileSystem, Name))) {
      Image = reinterpret_cast<void *>(static_cast<UINTN>(Info.ImageAddress));
    } else {
      // Refused as a tool, the bytes still reach the tag readers through
      // the memory path.
      Image = InPool (Bt, Bytes (Data, Data + Size));
      Info  = SECURE_FLASH_INFO{ static_cast<UINT32>(Size), reinterpret_cast<UINTN>(Image), 1, 0 };
    }
    (void)Driver (Bt, seam::CheckUpdateImagePayload) (Image, Info.ImageSize, nullptr);
    UPDATE_VERSIONS Versions{};
    (void)Driver (Bt, seam::ReadBiosVersionTag) (&Info, &Versions);
    (void)Driver (Bt, seam::ReadEcVersionTag) (&Info, &Versions);
    (void)Driver (Bt, seam::ReadPdVersionsFromImage) (&Info, &Versions);
    (void)Bt.pool.Free (Image);
  });
}
