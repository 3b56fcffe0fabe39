// The simple-file-system volumes of the virtual platform behave as UEFI and
// EDK II's FAT driver do where the driver depends on it.
#include "support/Harness.h"

#include "devices/DevicePaths.h"
#include "devices/FileSystem.h"
#include "scenario/Scenario.h"
#include <VkFlashNames.h>
#include "support/Scenarios.h"

extern "C" {
#include <Guid/FileInfo.h>
#include <Protocol/SimpleFileSystem.h>
}

namespace vk::test {
namespace {

// Boots machines whose volumes hold known files, drives those volumes through the firmware's own
// file protocol and compares the statuses with what is left in the machine and in the boot report.
// A path goes from plain text through Name to CHAR16, and Open passes it to the directory that
// Root obtained from a volume's protocol. The files belong to the Machine, so a test can look at
// them after RunBoot has returned. The last two tests reach the same volumes from a scenario
// document and from behind a controller that must be connected first.
std::vector<CHAR16> Name (const char *Text)
{
  // The + 1 takes the terminating NUL along, so "EFI" gives four CHAR16. Each char is widened by
  // itself, which is right for ASCII paths only.
  return std::vector<CHAR16> (Text, Text + std::strlen (Text) + 1);
}

EFI_FILE_PROTOCOL *Root (Boot &Bt, size_t Volume = 0)
{
  void *Interface = nullptr;
  // Volume counts the handles in the order HandlesWith lists them. With too few volumes at()
  // throws, so the test stops here and not on a null interface.
  Bt.protocols.Get (Bt.protocols.HandlesWith (&gEfiSimpleFileSystemProtocolGuid).at (Volume), gEfiSimpleFileSystemProtocolGuid, &Interface);
  auto *Fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(Interface);
  EFI_FILE_PROTOCOL *Dir = nullptr;
  EXPECT_EQ (Fs->OpenVolume (Fs, &Dir), EFI_SUCCESS);
  return Dir;
}

EFI_STATUS Open (EFI_FILE_PROTOCOL *Dir, const char *Path, UINT64 Mode, EFI_FILE_PROTOCOL **File)
{
  // The protocol takes a non-const CHAR16 pointer, so the path needs a writable copy that lives
  // until the call returns.
  auto Text = Name (Path);
  return Dir->Open (Dir, File, Text.data (), Mode, 0);
}

MachineConfig OneVolume (uint64_t Attributes)
{
  MachineConfig Config;
  FileSystemSpec V;
  // The length of five bytes is what the tests expect as FileSize and as the count read. The
  // attributes go in unchanged, so a caller wanting a read-only file passes that bit itself.
  V.files.push_back (FileSpec{ vk::names::kImagePathUtf8, Bytes{ 1, 2, 3, 4, 5 }, Attributes, std::nullopt });
  Config.fileSystems.push_back (V);
  return Config;
}

TEST (FileSystem, OpenModesAndPaths)
{
  constexpr UINT64 R = EFI_FILE_MODE_READ, RW = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  // Each row opens one path from the root directory. The lookup ignores case, a missing leading
  // backslash and a "." component, and a directory opens like a file. Writing needs the read bit
  // as well: write alone is an invalid parameter even on a writable file, while read and write
  // together are denied only by the file's read-only attribute. From the root ".." leads nowhere,
  // so "..\EFI" is not found although "EFI" exists.
  struct Case {
    const char  *path;
    UINT64      mode;
    uint64_t    attributes;
    EFI_STATUS  status;
  } Cases[] = {
    { vk::names::kImagePathUtf8, R, EFI_FILE_ARCHIVE, EFI_SUCCESS },
    { "efi\\VELKOR\\VkFlash.BIN", R, EFI_FILE_ARCHIVE, EFI_SUCCESS },
    { "\\EFI\\Velkor\\.\\vkflash.bin", R, EFI_FILE_ARCHIVE, EFI_SUCCESS },
    { "EFI\\Velkor", R, EFI_FILE_ARCHIVE, EFI_SUCCESS },
    { vk::names::kImagePathUtf8, RW, EFI_FILE_ARCHIVE, EFI_SUCCESS },
    { vk::names::kImagePathUtf8, RW, EFI_FILE_READ_ONLY, EFI_ACCESS_DENIED },
    { vk::names::kImagePathUtf8, EFI_FILE_MODE_WRITE, EFI_FILE_ARCHIVE, EFI_INVALID_PARAMETER },
    { "EFI\\Velkor\\other.bin", R, EFI_FILE_ARCHIVE, EFI_NOT_FOUND },
    { "..\\EFI", R, EFI_FILE_ARCHIVE, EFI_NOT_FOUND },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.path);
    // The attributes differ between rows and are fixed when the machine is built, hence one
    // machine for each row.
    Machine M (OneVolume (C.attributes));
    M.RunBoot ({}, [&](Boot &Bt) {
      EFI_FILE_PROTOCOL *File = nullptr;
      EXPECT_EQ (Open (Root (Bt), C.path, C.mode, &File), C.status);
    });
  }
}

// The steps depend on their order. The file starts read-only, SetInfo clears that bit through a
// read handle, and only then can the file be opened for writing and deleted.
TEST (FileSystem, ReadGetInfoSetInfoAndDelete)
{
  Machine M (OneVolume (EFI_FILE_ARCHIVE | EFI_FILE_READ_ONLY));
  BootResult Result = M.RunBoot ({}, [&](Boot &Bt) {
    EFI_FILE_PROTOCOL *Dir = Root (Bt);
    EFI_FILE_PROTOCOL *File = nullptr;
    ASSERT_EQ (Open (Dir, vk::names::kImagePathUtf8, EFI_FILE_MODE_READ, &File), EFI_SUCCESS);
    // A size of zero with no buffer asks for the length: the call fails but leaves the needed size
    // in Size. The record ends in the file name, so its length is not known beforehand.
    UINTN Size = 0;
    ASSERT_EQ (File->GetInfo (File, &gEfiFileInfoGuid, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
    std::vector<uint8_t> Buffer (Size);
    auto *Info = reinterpret_cast<EFI_FILE_INFO *>(Buffer.data ());
    ASSERT_EQ (File->GetInfo (File, &gEfiFileInfoGuid, &Size, Info), EFI_SUCCESS);
    EXPECT_EQ (Info->FileSize, 5u);
    EXPECT_EQ (Utf16ToUtf8 (Info->FileName), "vkflash.bin");
    // Through a handle opened for reading: the attributes may change, the size may not.
    Info->FileSize = 2;
    EXPECT_EQ (File->SetInfo (File, &gEfiFileInfoGuid, Size, Info), EFI_ACCESS_DENIED);
    // The true size goes back in, so this call changes the attributes alone. Leaving 2 here would
    // have it denied again.
    Info->FileSize  = 5;
    Info->Attribute = EFI_FILE_ARCHIVE;
    EXPECT_EQ (File->SetInfo (File, &gEfiFileInfoGuid, Size, Info), EFI_SUCCESS);
    uint8_t Data[8] = {};
    // Count goes in as the room in Data, 8, and comes out as the bytes read, 5. Reading past the
    // end is a short read and not an error.
    UINTN Count = sizeof (Data);
    EXPECT_EQ (File->Read (File, &Count, Data), EFI_SUCCESS);
    EXPECT_EQ (Count, 5u);
    // Delete through a read handle fails and closes the handle.
    EXPECT_EQ (File->Delete (File), EFI_WARN_DELETE_FAILURE);
    // The handle is gone although the delete only warned, so closing it is refused and recorded as
    // a platform error.
    EXPECT_EQ (File->Close (File), EFI_INVALID_PARAMETER);
    // With EFI_FILE_READ_ONLY still set this open would be denied, as in the table of
    // OpenModesAndPaths, so it also shows that SetInfo took effect.
    ASSERT_EQ (Open (Dir, vk::names::kImagePathUtf8, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, &File), EFI_SUCCESS);
    EXPECT_EQ (File->Delete (File), EFI_SUCCESS);
    EXPECT_EQ (Open (Dir, vk::names::kImagePathUtf8, EFI_FILE_MODE_READ, &File), EFI_NOT_FOUND);
  });
  // Read after the boot has ended: the delete has to reach the machine's own volume, not just the
  // view the boot had of it.
  EXPECT_TRUE (M.fileSystems[0].files.empty ());
  EXPECT_EQ (Result.report["platform_errors"].size (), 1u);  // the Close after Delete
  // The failed delete is logged as well as the successful one.
  EXPECT_EQ (CountWhere (Result.report, "file_calls", "call", "Delete"), 2u);
  EXPECT_TRUE (Result.report["file_systems"][0]["files"].empty ());
}

TEST (FileSystem, ScenarioPlacesFilesAndReportsThem)
{
  // The doubled backslashes are JSON escapes inside a raw string, so the path has single ones. The
  // data is hexadecimal: "4d5a" is two bytes, the size expected in the report. The volume without
  // media still takes index 0, which puts the files at index 1.
  const auto Document = nlohmann::json::parse (R"({
    "machine": { "file_systems": [
      { "no_media": true },
      { "files": [ { "path": "EFI\\Velkor\\vkflash.bin", "data": "4d5a", "read_only": true } ] } ] },
    "boots": [ {} ] })");
  const Scenario S = ParseScenario (Document);
  ASSERT_EQ (S.machine.fileSystems.size (), 2u);
  EXPECT_TRUE (S.machine.fileSystems[0].noMedia);
  // "read_only" adds its bit to the archive attribute and does not replace it.
  EXPECT_EQ (S.machine.fileSystems[1].files[0].attributes, EFI_FILE_ARCHIVE | EFI_FILE_READ_ONLY);
  const auto Report = RunScenario (S);
  EXPECT_EQ (Report["boots"][0]["file_systems"][1]["files"][0]["size"], 2);

  // A key the parser does not know is refused, and the message must give its full path with both
  // indexes, so that the author of a scenario can find it.
  auto Bad = Document;
  Bad["machine"]["file_systems"][1]["files"][0]["colour"] = "red";
  const std::string Message = ScenarioRefusal (Bad);
  EXPECT_NE (Message.find ("machine.file_systems[1].files[0].colour"), std::string::npos) << Message;
}

// With the volumes behind their controller, they appear only when it is
// connected as a whole; a connection aimed at one child (a keyboard) or at
// another controller creates none.
TEST (FileSystem, VolumesAppearWhenTheirControllerIsConnected)
{
  MachineConfig Config = OneVolume (EFI_FILE_ARCHIVE);
  Config.volumesOnConnect = true;
  Machine M{ Config };
  M.RunBoot ({}, [](Boot &Bt) {
    // Finds a handle by the text of its device path. It gives null when none matches, which the
    // assertions below catch before the handle is used.
    auto HandleOf = [&Bt](const std::string &Path) -> EFI_HANDLE {
      for (EFI_HANDLE H : Bt.protocols.HandlesWith (&gEfiDevicePathProtocolGuid)) {
        void *P = nullptr;
        if (!EFI_ERROR (Bt.protocols.Get (H, gEfiDevicePathProtocolGuid, &P)) && DevicePathToText (P) == Path) {
          return H;
        }
      }
      return nullptr;
    };
    EFI_BOOT_SERVICES *Bs = Bt.BootServices ();
    // The baseline: without it, a volume present from the start would pass for one the connection
    // created.
    EXPECT_TRUE (Bt.protocols.HandlesWith (&gEfiSimpleFileSystemProtocolGuid).empty ());
    EFI_HANDLE Graphics = HandleOf ("PciRoot(0x0)/Pci(0x1,0x0)");
    EFI_HANDLE Usb      = HandleOf (kVolumesController);
    ASSERT_NE (Graphics, nullptr);
    ASSERT_NE (Usb, nullptr);
    (void)Bs->ConnectController (Graphics, nullptr, nullptr, TRUE);
    EXPECT_TRUE (Bt.protocols.HandlesWith (&gEfiSimpleFileSystemProtocolGuid).empty ());
    EXPECT_EQ (Bs->ConnectController (Usb, nullptr, nullptr, TRUE), EFI_SUCCESS);
    EXPECT_EQ (Bt.protocols.HandlesWith (&gEfiSimpleFileSystemProtocolGuid).size (), 1u);
    // A second connection adds nothing.
    (void)Bs->ConnectController (Usb, nullptr, nullptr, TRUE);
    EXPECT_EQ (Bt.protocols.HandlesWith (&gEfiSimpleFileSystemProtocolGuid).size (), 1u);
    EFI_FILE_PROTOCOL *File = nullptr;
    // The volume created by the connection must also work, not just be counted.
    EXPECT_EQ (Open (Root (Bt), vk::names::kImagePathUtf8, EFI_FILE_MODE_READ, &File), EFI_SUCCESS);
  });
}

}  // namespace
}  // namespace vk::test
