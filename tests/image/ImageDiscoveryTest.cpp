// The search for EFI\Velkor\vkflash.bin on the volumes, on real signed and
// unsigned images, with the file-system faults of the virtual platform.
#include "support/ImageFixtures.h"
#include <VkFlashNames.h>

extern "C" {
#include <Guid/FileInfo.h>
}

namespace vk::test {
namespace {

// Placed in the record before each search. They are recognisable leftovers that RecordUnchanged
// looks for, and no test reads memory at this address.
constexpr uint64_t kRecordAddress = 0x30000000;
constexpr uint32_t kRecordSize    = 0x1234;

struct Search {
  EFI_STATUS      status = EFI_SUCCESS;
  SECURE_FLASH_INFO info{};
  Bytes           image;           // what ImageAddress holds, ImageSize bytes
  // Stays SIZE_MAX when no volume is handed back, so it cannot be mistaken for index 0.
  size_t          volume = SIZE_MAX;  // index of the volume handed back
  bool            imageIsPool = false;
  size_t          leakedBuffers = 0;  // pool buffers left besides the image
  PoolCost        cost;
  nlohmann::json  report;
};

Search RunSearch (Machine &M, const FaultPlan &Faults = {})
{
  Search Result;
  BootPlan Plan;
  Plan.faults = Faults;
  BootResult Boot = M.RunBoot (Plan, [&](vk::platform::Boot &Bt) {
    Result.info = SECURE_FLASH_INFO{ kRecordSize, kRecordAddress, 1, 0 };
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
    std::vector<CHAR16> Name = ImagePathName ();
    Result.cost = MeasureCall (Bt, [&] {
      Result.status = Driver (Bt, seam::ReadUpdateImageFile) (&Result.info, &FileSystem, Name.data ());
    });
    const size_t Live = Result.cost.liveBefore;
    const auto Handles = Bt.protocols.HandlesWith (&gEfiSimpleFileSystemProtocolGuid);
    for (size_t I = 0; I < Handles.size (); I++) {
      void *Interface = nullptr;
      Bt.protocols.Get (Handles[I], gEfiSimpleFileSystemProtocolGuid, &Interface);
      if (Interface == FileSystem && FileSystem != nullptr) {
        Result.volume = I;
      }
    }
    if (!EFI_ERROR (Result.status)) {
      const void *Image = reinterpret_cast<const void *>(static_cast<uintptr_t>(Result.info.ImageAddress));
      Result.imageIsPool = Bt.pool.Owns (Image) && Bt.pool.SizeOf (Image) >= Result.info.ImageSize;
      Result.image = BytesAt (Result.info.ImageAddress, Result.info.ImageSize);
      Result.leakedBuffers = Bt.pool.LiveCount () - Live - 1;
    } else {
      EXPECT_EQ (FileSystem, nullptr);
      Result.leakedBuffers = Bt.pool.LiveCount () - Live;
    }
  });
  Result.report = Boot.report;
  return Result;
}

// A search on a machine with these volumes alone.
Search RunSearch (std::vector<FileSystemSpec> Volumes)
{
  MachineConfig Config;
  Config.fileSystems = std::move (Volumes);
  // This machine is gone when the function returns. A test that wants to look at the files
  // afterwards builds its own Machine and uses the other overload.
  Machine M (Config);
  return RunSearch (M);
}

// File calls of the report that match Call (and the volume, when given).
size_t Calls (const Search &S, const std::string &Call, std::optional<size_t> Volume = std::nullopt)
{
  size_t Count = 0;
  // The default array makes a report without file calls count as 0 instead of throwing.
  for (const auto &Entry : S.report.value ("file_calls", nlohmann::json::array ())) {
    Count += Entry["call"] == Call && (!Volume || Entry["volume"] == *Volume);
  }
  return Count;
}

// Every handle the search opened is closed again.
void ExpectAllClosed (const Search &S)
{
  size_t Opened = 0;
  for (const auto &Entry : S.report.value ("file_calls", nlohmann::json::array ())) {
    // A successful OpenVolume or Open yields one handle, and a failed one yields none to close.
    // The totals are compared, not the individual handles, so the check does not tell which one
    // was left open.
    Opened += (Entry["call"] == "OpenVolume" || Entry["call"] == "Open") && Entry["status"] == "EFI_SUCCESS";
  }
  EXPECT_EQ (Opened, Calls (S, "Close"));
}

// Bytes the Read calls handed back, all together.
uint64_t BytesRead (const Search &S)
{
  uint64_t Total = 0;
  for (const auto &Entry : S.report.value ("file_calls", nlohmann::json::array ())) {
    // The byte count is looked up only where the entry has one, so a Read reported without it adds
    // nothing.
    if (Entry["call"] == "Read" && Entry.contains ("bytes")) {
      Total += Entry["bytes"].get<uint64_t> ();
    }
  }
  return Total;
}

// Looks at size and address only; the record's other two fields are not compared.
bool RecordUnchanged (const Search &S)
{
  return S.info.ImageSize == kRecordSize && S.info.ImageAddress == kRecordAddress;
}

TEST (ImageDiscovery, AcceptedImages)
{
  struct Case {
    const char  *name;
    Bytes       file;
    Bytes       image;
  } Cases[] = {
    { "signed PE32+ without header", SignedX64 (), SignedX64 () },
    { "signed PE32 without header", SignedIa32 (), SignedIa32 () },
    { "signed PE32+ with header", WrapWithHeader (SignedX64 (), 32), SignedX64 () },
    { "signed PE32 with a long header", WrapWithHeader (SignedIa32 (), 4096), SignedIa32 () },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.fileSystems.push_back (VolumeWith ({ ImageFile (C.file) }));
    Machine M (Config);
    const Search S = RunSearch (M);
    ASSERT_EQ (S.status, EFI_SUCCESS);
    EXPECT_EQ (S.info.ImageSize, C.image.size ());
    EXPECT_EQ (S.image, C.image);
    EXPECT_TRUE (S.imageIsPool);
    EXPECT_EQ (S.volume, 0u);
    EXPECT_EQ (S.leakedBuffers, 0u);
    // The header's fixed part, then the payload (or the rest of the file):
    // every byte of the payload read once, the header's padding not at all.
    EXPECT_EQ (Calls (S, "Read"), 2u);
    // For the 32-byte header this is 20 bytes of fixed part plus the payload, so 12 header bytes
    // are never read; for the 4096-byte header it is 4076. Without a header the first 20 bytes are
    // already image data, and the two reads together cover the file exactly.
    EXPECT_EQ (BytesRead (S), C.file.size () == C.image.size () ? C.file.size () : 20 + C.image.size ());
    EXPECT_EQ (Calls (S, "SetInfo"), 0u);
    ExpectAllClosed (S);
    // The file stays where it was; deleting it is the flow's business.
    EXPECT_EQ (M.fileSystems[0].files.size (), 1u);
  }
}

TEST (ImageDiscovery, RefusedAndFailedSearches)
{
  Bytes ShortHeader = WrapWithHeader (SignedX64 (), 32);
  // Offset 16 holds the header size, the last four bytes of the 20-byte fixed part. One more than
  // the file's length is the smallest value beyond the end.
  Put32At (ShortHeader, 16, static_cast<uint32_t>(ShortHeader.size () + 1));
  FileSpec Huge = ImageFile (SignedX64 ());
  // The reported size is 2^32 while the real content stays small. Cut to 32 bits it would become
  // 0.
  Huge.reportedSize = 0x100000000ull;
  struct Case {
    const char                   *name;
    std::vector<FileSystemSpec>  volumes;
    EFI_STATUS                   status;
  } Cases[] = {
    { "no volume at all", {}, EFI_NOT_FOUND },
    { "no volume holds the file", { VolumeWith ({}), VolumeWith ({ FileSpec{ "EFI\\other.bin", Pattern (10), EFI_FILE_ARCHIVE, {} } }) },
      EFI_NOT_FOUND },
    { "failing volume as the last handle", { VolumeWith ({}), VolumeWith ({ ImageFile (SignedX64 ()) }, true) }, EFI_NO_MEDIA },
    { "unsigned PE32+", { VolumeWith ({ ImageFile (UnsignedX64 ()) }) }, EFI_ACCESS_DENIED },
    { "unsigned PE32 with header", { VolumeWith ({ ImageFile (WrapWithHeader (UnsignedIa32 ())) }) }, EFI_ACCESS_DENIED },
    { "empty file", { VolumeWith ({ ImageFile ({}) }) }, EFI_ACCESS_DENIED },
    { "header size equals the file size", { VolumeWith ({ ImageFile (WrapWithHeader ({}, 64)) }) }, EFI_ACCESS_DENIED },
    { "header size beyond the file size", { VolumeWith ({ ImageFile (ShortHeader) }) }, EFI_ACCESS_DENIED },
    { "not a PE image", { VolumeWith ({ ImageFile (Pattern (4096)) }) }, EFI_ACCESS_DENIED },
    { "a file of 4 GiB", { VolumeWith ({ Huge }) }, EFI_ACCESS_DENIED },
    // The first volume's refusal ends the search: the second is never opened.
    { "refused image on the first volume", { VolumeWith ({ ImageFile (UnsignedX64 ()) }), VolumeWith ({ ImageFile (SignedX64 ()) }) },
      EFI_ACCESS_DENIED },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const Search S = RunSearch (C.volumes);
    // While the file has not opened anywhere, the last volume's failure is the result:
    // EFI_NO_MEDIA when the last handle has no medium, although the volume before it merely lacked
    // the file.
    EXPECT_EQ (S.status, C.status);
    EXPECT_TRUE (RecordUnchanged (S));
    EXPECT_EQ (S.leakedBuffers, 0u);
    // One read for the header's fixed part and one for the rest is the upper limit; a refusal may
    // come before either.
    EXPECT_LE (Calls (S, "Read"), 2u);
    // The second volume is looked at only while the file has not opened.
    EXPECT_EQ (Calls (S, "OpenVolume", 1), C.volumes.size () > 1 && C.status != EFI_ACCESS_DENIED ? 1u : 0u);
    ExpectAllClosed (S);
  }
}

TEST (ImageDiscovery, FourGiBFileIsRefusedWithoutReadOrChange)
{
  FileSpec Huge = ImageFile (SignedX64 (), EFI_FILE_ARCHIVE | EFI_FILE_READ_ONLY);
  // Cut to 32 bits, this size equals the true length of a validly signed image, so a check on the
  // truncated value would accept the file. Only a comparison in 64 bits refuses it.
  Huge.reportedSize = 0x100000000ull + SignedX64 ().size ();
  MachineConfig Config;
  Config.fileSystems.push_back (VolumeWith ({ Huge }));
  Machine M (Config);
  const Search S = RunSearch (M);
  EXPECT_EQ (S.status, EFI_ACCESS_DENIED);
  EXPECT_EQ (Calls (S, "Read"), 0u);
  EXPECT_EQ (Calls (S, "SetInfo"), 0u);
  // The size has to be judged before the read-only attribute is cleared: a refused file must stay
  // exactly as it was.
  EXPECT_EQ (M.fileSystems[0].files[0].attributes & EFI_FILE_READ_ONLY, EFI_FILE_READ_ONLY);
}

TEST (ImageDiscovery, FirstVolumeInHandleOrderWins)
{
  // A different image from the one on the other volume, so the content also shows which volume was
  // used.
  const Bytes Other = WrapWithHeader (SignedIa32 ());
  struct Case {
    const char                   *name;
    std::vector<FileSystemSpec>  volumes;
    size_t                       volume;
    Bytes                        image;
  } Cases[] = {
    { "two volumes hold the file", { VolumeWith ({ ImageFile (SignedX64 ()) }), VolumeWith ({ ImageFile (Other) }) }, 0, SignedX64 () },
    { "a volume without media is skipped", { VolumeWith ({ ImageFile (Other) }, true), VolumeWith ({ ImageFile (SignedX64 ()) }) }, 1,
      SignedX64 () },
    { "a volume without the file is skipped", { VolumeWith ({}), VolumeWith ({ ImageFile (Other) }) }, 1, SignedIa32 () },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const Search S = RunSearch (C.volumes);
    ASSERT_EQ (S.status, EFI_SUCCESS);
    EXPECT_EQ (S.volume, C.volume);
    EXPECT_EQ (S.image, C.image);
    // Once an image is accepted, the volumes behind it are not even opened.
    for (size_t Later = C.volume + 1; Later < C.volumes.size (); Later++) {
      EXPECT_EQ (Calls (S, "OpenVolume", Later), 0u);
    }
    ExpectAllClosed (S);
  }
}

TEST (ImageDiscovery, ReadOnlyFileIsMadeDeletable)
{
  MachineConfig Config;
  Config.fileSystems.push_back (VolumeWith ({ ImageFile (SignedX64 (), EFI_FILE_ARCHIVE | EFI_FILE_READ_ONLY) }));
  Machine M (Config);
  const Search S = RunSearch (M);
  ASSERT_EQ (S.status, EFI_SUCCESS);
  EXPECT_EQ (Calls (S, "SetInfo"), 1u);
  // Only the read-only bit is cleared; the archive bit must survive the SetInfo call.
  EXPECT_EQ (M.fileSystems[0].files[0].attributes, EFI_FILE_ARCHIVE);
  EXPECT_EQ (S.image, SignedX64 ());
}

TEST (ImageDiscovery, ReadOnlyFileOnVolumeRefusingSetInfoEndsTheSearch)
{
  MachineConfig Config;
  Config.fileSystems.push_back (VolumeWith ({ ImageFile (SignedX64 (), EFI_FILE_READ_ONLY) }, false, true));
  // A perfectly good image on the second volume, which must still not be used: once the file has
  // opened, a failure ends the search instead of moving on.
  Config.fileSystems.push_back (VolumeWith ({ ImageFile (SignedX64 ()) }));
  Machine M (Config);
  const Search S = RunSearch (M);
  EXPECT_EQ (S.status, EFI_WRITE_PROTECTED);
  EXPECT_TRUE (RecordUnchanged (S));
  EXPECT_EQ (Calls (S, "OpenVolume", 1), 0u);
  // The attribute change comes before the content is read, so a volume that refuses it costs no
  // Read.
  EXPECT_EQ (Calls (S, "Read"), 0u);
  EXPECT_EQ (M.fileSystems[0].files[0].attributes, EFI_FILE_READ_ONLY);
  ExpectAllClosed (S);
}

TEST (ImageDiscovery, FailuresAfterTheFileOpened)
{
  const uint64_t Size = SignedX64 ().size ();
  struct Case {
    const char  *name;
    // The number in braces selects which call of that kind fails, and a size selects the
    // allocation. The rules thus depend on the driver's sequence: two GetInfo calls, a second Open
    // for read and write, then the image buffer and the Read. Changing that sequence means
    // changing these rules.
    FaultRule   fault;
    EFI_STATUS  status;
  } Cases[] = {
    { "first GetInfo fails", Fault ("FileGetInfo", { 1 }, std::nullopt, EFI_DEVICE_ERROR), EFI_DEVICE_ERROR },
    { "second GetInfo fails", Fault ("FileGetInfo", { 2 }, std::nullopt, EFI_VOLUME_CORRUPTED), EFI_VOLUME_CORRUPTED },
    { "information buffer not granted", Fault ("AllocatePool", {}, SIZE_OF_EFI_FILE_INFO + sizeof (vk::names::kImageFileName)), EFI_BUFFER_TOO_SMALL },
    { "re-open for read and write fails", Fault ("FileOpen", { 2 }, std::nullopt, EFI_WRITE_PROTECTED), EFI_WRITE_PROTECTED },
    { "image buffer not granted", Fault ("AllocatePool", {}, Size), EFI_BUFFER_TOO_SMALL },
    { "Read fails", Fault ("FileRead", {}, std::nullopt, EFI_DEVICE_ERROR), EFI_DEVICE_ERROR },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.fileSystems.push_back (VolumeWith ({ ImageFile (SignedX64 ()) }));
    Config.fileSystems.push_back (VolumeWith ({ ImageFile (SignedX64 ()) }));
    Machine M (Config);
    FaultPlan Faults;
    Faults.Add (C.fault);
    const Search S = RunSearch (M, Faults);
    EXPECT_EQ (S.status, C.status);
    // Confirms that the planned fault really struck, so a rule that no longer matches any call is
    // noticed.
    EXPECT_FALSE (S.report["faults_fired"].empty ());
    EXPECT_TRUE (RecordUnchanged (S));
    EXPECT_EQ (S.leakedBuffers, 0u);
    EXPECT_EQ (Calls (S, "OpenVolume", 1), 0u);
    ExpectAllClosed (S);
  }
}

// A 32 MiB image is read once into one buffer of the file's size and not
// copied again: the header's fixed part first, then the payload straight to
// the buffer's start.
TEST (ImageDiscovery, LargeImageIsReadOnceIntoOneBuffer)
{
  // A signed image padded with filler to 32 MiB less the 32 header bytes, which is 33554400 bytes.
  // The wrapped file then has exactly 33554432.
  const Bytes Payload = Concat (SignedX64 (), Bytes ((32u << 20) - SignedX64 ().size () - 32, 0x5A));
  const Bytes File = WrapWithHeader (Payload, 32);
  ASSERT_EQ (File.size (), 32u << 20);
  MachineConfig Config;
  Config.fileSystems.push_back (VolumeWith ({ ImageFile (File) }));
  Machine M (Config);
  const Search S = RunSearch (M);
  ASSERT_EQ (S.status, EFI_SUCCESS);
  EXPECT_EQ (S.info.ImageSize, Payload.size ());
  EXPECT_TRUE (S.image == Payload);
  EXPECT_EQ (Calls (S, "Read"), 2u);
  // 20 + 33554400 = 33554420 bytes, 12 fewer than the file, because the rest of the header is
  // skipped.
  EXPECT_EQ (BytesRead (S), 20 + Payload.size ());
  // The image buffer, the handle buffer and the information buffer.
  EXPECT_EQ (S.cost.allocations, 3u);
  // The handle and information buffers together must stay below 1 KiB. A second buffer for the
  // image would go far beyond this bound.
  EXPECT_LT (S.cost.allocatedBytes, File.size () + 1024);
  std::cout << "[ measured ] 32 MiB image: " << Calls (S, "Read") << " Read, " << S.cost.allocations << " allocations, "
            << S.cost.allocatedBytes << " bytes allocated (file " << File.size () << "), " << S.cost.milliseconds << " ms\n";
}

}  // namespace
}  // namespace vk::test
