// vkflash-request as a fleet tool or an administrator runs it, on plain
// folders standing in for the EFI system partition and efivarfs: what stage
// writes byte for byte, what it refuses without leaving anything behind,
// what status and cancel make of each state, and a request that the real
// driver takes on the virtual platform's machine.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "image/ImageBuild.h"
#include "support/Command.h"
#include "support/PeFixtures.h"
#include <VkFlashNames.h>

extern "C" {
#include <Guid/SecureFlashResult.h>
}

namespace vk::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// efivarfs names a file after the variable, a hyphen and the GUID in lower case. The hyphen and
// the 36 characters of the GUID are the 37 that TheDriverTakesTheRequest cuts off to get the name
// back.
constexpr char kInfoFile[]   = "SecureFlashInfo-382af2bb-ffff-abcd-aaee-cce099338877";
constexpr char kResultFile[] = "SecureFlashResult-f7eedd61-48c4-4d00-8a6f-355cee1c0c11";

// A file that is missing or cannot be opened reads as no bytes. A comparison with expected content
// then fails as a normal check and no exception is thrown.
Bytes ReadBytes (const fs::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return Bytes (std::istreambuf_iterator<char> (In), {});
}

// Makes the folders on the way and replaces an existing file whole. The stream is closed on
// return, so a tool started afterwards sees all the data.
void WriteBytes (const fs::path &Path, const Bytes &Data)
{
  fs::create_directories (Path.parent_path ());
  std::ofstream Out (Path, std::ios::binary);
  Out.write (reinterpret_cast<const char *>(Data.data ()), static_cast<std::streamsize>(Data.size ()));
}

// Bytes that are no image of any kind.
Bytes Filler (size_t Size)
{
  Bytes Data (Size);
  for (size_t At = 0; At < Size; At++) {
    // Repeatable content without randomness: byte 0 is 1, byte 1 is 32. The second term changes
    // the pattern every 128 bytes, so byte 128 is 0x81 ^ 1 = 0x80.
    Data[At] = static_cast<uint8_t>((At * 31 + 1) ^ (At >> 7));
  }
  return Data;
}

// Appends the lowest byte first whatever the host's byte order: 0x27 becomes 27 00 00 00.
void Put32 (Bytes &Out, uint32_t Value)
{
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back (static_cast<uint8_t>(Value >> Shift));
  }
}

// An efivarfs file: the attributes word, then the data.
Bytes VariableFile (uint32_t Attributes, const Bytes &Data)
{
  // With attributes 7 and a 14-byte record the file has 18 bytes, beginning 07 00 00 00.
  Bytes Out;
  Put32 (Out, Attributes);
  Out.insert (Out.end (), Data.begin (), Data.end ());
  return Out;
}

// FS_IMMUTABLE_FL of a file, as efivarfs sets it on the variables it does
// not know; false when the file system or the caller cannot have it.
bool SetImmutable (const fs::path &Path, bool On)
{
  // Opened for reading, since an immutable file cannot be opened for writing; the flag requests
  // work on such a descriptor.
  const int Fd = open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  int Flags = 0;
  // The present flags are read first because FS_IOC_SETFLAGS replaces the whole set. Changing one
  // bit of what was read leaves the others as they were.
  bool Done = Fd >= 0 && ioctl (Fd, FS_IOC_GETFLAGS, &Flags) == 0;
  Flags = On ? Flags | FS_IMMUTABLE_FL : Flags & ~FS_IMMUTABLE_FL;
  // Skipped when the flags could not be read, as the value built above would then rest on a
  // made-up 0.
  Done = Done && ioctl (Fd, FS_IOC_SETFLAGS, &Flags) == 0;
  if (Fd >= 0) {
    close (Fd);
  }
  return Done;
}

// Says false also when the flags cannot be read at all. The test asks it after SetImmutable has
// worked on the same file, where a false can be taken as a cleared flag.
bool Immutable (const fs::path &Path)
{
  const int Fd = open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  int Flags = 0;
  const bool Read = Fd >= 0 && ioctl (Fd, FS_IOC_GETFLAGS, &Flags) == 0;
  if (Fd >= 0) {
    close (Fd);
  }
  return Read && (Flags & FS_IMMUTABLE_FL) != 0;
}

// A SECURE_FLASH_INFO record, packed, little-endian.
Bytes Record (uint32_t ImageSize, uint64_t ImageAddress, uint8_t UpdatePending, uint8_t ImageCompressed = 0)
{
  // Built field by field, so no compiler padding can get in: 4 bytes of size, 8 of address, and
  // one each for the two flags, 14 in all.
  Bytes Out;
  Put32 (Out, ImageSize);
  // The address goes out as two 32-bit halves, low one first, which is the little-endian form of
  // the 64-bit field.
  Put32 (Out, static_cast<uint32_t>(ImageAddress));
  Put32 (Out, static_cast<uint32_t>(ImageAddress >> 32));
  Out.push_back (UpdatePending);
  Out.push_back (ImageCompressed);
  return Out;
}

// Public: the cases' set-up functions take the fixture.
class RequestTool : public ::testing::Test {
public:
  void SetUp () override
  {
    // The process ID keeps test processes that run side by side in separate folders. Anything an
    // earlier process with the same ID left is removed on the next line.
    mDir = fs::temp_directory_path () / ("vkflash-request-test-" + std::to_string (getpid ()));
    fs::remove_all (mDir);
    // The ESP starts with an EFI folder because the tool refuses one without it. The row that
    // tests this refusal removes the folder again.
    fs::create_directories (Esp () / "EFI");
    fs::create_directories (Vars ());
  }
  void TearDown () override
  {
    // An immutable file cannot be deleted, not even by root, so a test that stopped with the flag
    // set would make the removal below fail. On file systems without the flag this has no effect.
    if (fs::exists (Vars () / kInfoFile)) {
      (void)SetImmutable (Vars () / kInfoFile, false);
    }
    fs::remove_all (mDir);
  }

  // A fresh pair of folders for the next case of a table, set up by Before.
  void Fresh (const std::function<void (RequestTool &)> &Before = {})
  {
    // TearDown comes first so that an immutable variable of the previous case is unlocked before
    // its folder is deleted. The folders go entirely, so files for a case must be made after this
    // call.
    TearDown ();
    SetUp ();
    // Rows without a set-up step pass nullptr, which makes an empty function that must not be
    // called.
    if (Before) {
      Before (*this);
    }
  }

  fs::path Esp () const { return mDir / "esp"; }
  fs::path Vars () const { return mDir / "vars"; }
  // Where stage puts the image and where the driver looks for it. The Velkor folder is not made by
  // SetUp, so stage has to create it, and a refusal has to remove it again.
  fs::path Staged () const { return Esp () / "EFI" / "Velkor" / "vkflash.bin"; }
  // The tool's intermediate file. After a finished stage or cancel it must be gone, and one found
  // there beforehand counts as an interrupted stage.
  fs::path Temporary () const { return Esp () / "EFI" / "Velkor" / "vkflash.tmp"; }
  // Begins with a space so that it can be appended to any command. Leaving it out would send the
  // tool to the real ESP and efivarfs of the machine the test runs on.
  std::string Where () const { return " --esp " + Esp ().string () + " --efivarfs " + Vars ().string (); }

  CommandRun Tool (const std::string &Arguments) const { return RunCommand (std::string (VK_REQUEST_TOOL_PATH) + " " + Arguments); }

  // The JSON answer of a command; stderr goes elsewhere.
  json Answer (const std::string &Arguments, int &Exit) const
  {
    // The redirection stands inside the braces, next to the tool, so that it applies to the tool
    // itself whatever RunCommand adds to the line. An error message mixed into the output would
    // spoil the JSON.
    const CommandRun R = RunCommand ("{ " + std::string (VK_REQUEST_TOOL_PATH) + " " + Arguments + " --json 2>/dev/null; }");
    Exit = R.exit;
    // With exceptions switched off, text that is not JSON yields a discarded value, which is no
    // object and so fails the check below with the raw output shown.
    json J = json::parse (R.output, nullptr, false);
    EXPECT_TRUE (J.is_object ()) << R.output;
    return J.is_object () ? J : json::object ();
  }

  std::string Image (const std::string &Name, const Bytes &Data) const
  {
    // Written beside the esp and vars folders and not in them, so the input image does not appear
    // in a Snapshot.
    WriteBytes (mDir / Name, Data);
    return (mDir / Name).string ();
  }

  // Everything under the two folders, to tell that a refusal changed nothing.
  std::map<std::string, Bytes> Snapshot () const
  {
    std::map<std::string, Bytes> Files;
    for (const fs::path &Root : { Esp (), Vars () }) {
      // A root may be missing or be something else; it then adds no entries.
      if (!fs::is_directory (Root)) {
        continue;
      }
      for (const auto &Entry : fs::recursive_directory_iterator (Root)) {
        // Folders get an entry too, a single 'd', so an empty folder that was left behind or
        // removed shows as a difference. Keys are relative to mDir, such as "vars/" and the
        // variable's file name; times and flags are not compared.
        Files[fs::relative (Entry.path (), mDir).string ()] = Entry.is_directory () ? Bytes{ 'd' } : ReadBytes (Entry.path ());
      }
    }
    return Files;
  }

  fs::path mDir;
};

// Stage writes the variable's exact bytes (NV+BS+RT, then the 14-byte
// record) and the image unchanged, with no temporary file left; a record
// the firmware rewrote (UpdatePending 0) is replaced.
TEST_F (RequestTool, StageWritesTheRequest)
{
  struct Case {
    const char                          *name;
    Bytes                               image;
    std::function<void (RequestTool &)> before;
    // 0 means that no header may be found. For the wrapped image it is 64, the size given to
    // WrapWithHeader.
    uint32_t                            headerSize;
  } Cases[] = {
    { "a signed X64 tool", SignedX64 (), nullptr, 0 },
    { "behind an update image header", image::WrapWithHeader (SignedX64 (), 64), nullptr, 64 },
    { "over the record the firmware rewrites", SignedX64 (),
      [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Record (0, 0, 0))); }, 0 },
    { "over a record longer than 14 bytes", SignedX64 (),
      [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Filler (40))); }, 0 },
    { "into an existing Velkor folder", SignedX64 (), [](RequestTool &T) { fs::create_directories (T.Staged ().parent_path ()); }, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Fresh (C.before);
    // Written after Fresh, which deletes mDir and everything in it.
    const std::string Path = Image ("tool.efi", C.image);
    int Exit = -1;
    // The tool runs once per row, in JSON form. A second stage would meet the request made by the
    // first and be refused as already pending.
    const json J = Answer ("stage " + Path + Where (), Exit);
    EXPECT_EQ (Exit, 0) << J.dump ();
    EXPECT_EQ (J["state"], "staged");
    EXPECT_EQ (J["image"]["header"]["found"], C.headerSize != 0);
    EXPECT_EQ (J["image"]["header"]["size"], C.headerSize);
    EXPECT_EQ (J["image"]["machine"], "X64 (0x8664)");
    // The size of the whole file, including an update image header when there is one, since the
    // file is staged unchanged.
    EXPECT_EQ (J["request"]["image_size"], C.image.size ());
    // 7 is NV (1) + BS (2) + RT (4); address 0 and UpdatePending 1 mark a pending request for a
    // file. Comparing the whole file also proves that the longer record, 44 bytes with its
    // attributes, was cut to 18 and not just overwritten at the front.
    EXPECT_EQ (ReadBytes (Vars () / kInfoFile), VariableFile (7, Record (static_cast<uint32_t>(C.image.size ()), 0, 1)));
    EXPECT_EQ (ReadBytes (Staged ()), C.image);
    EXPECT_FALSE (fs::exists (Temporary ()));
  }
}

// An existing variable that efivarfs marks immutable: stage clears the flag
// for its write and sets it again, cancel clears it to delete the variable.
// Without the flag's clearing both would fail with EPERM, root or not.
TEST_F (RequestTool, ImmutableVariableIsWrittenAndDeleted)
{
  WriteBytes (Vars () / kInfoFile, VariableFile (7, Record (0, 0, 0)));
  // Has to follow the write above, as the file takes no more writes once the flag is set. Where
  // the flag cannot be had there is nothing to test, so the test is skipped and does not pass
  // unnoticed.
  if (!SetImmutable (Vars () / kInfoFile, true)) {
    GTEST_SKIP () << "the test folder's file system, or the caller, cannot set FS_IMMUTABLE_FL";
  }
  const CommandRun Stage = Tool ("stage " + std::string (VK_FIXTURE_DIR) + "/tool-x64.signed.efi" + Where ());
  EXPECT_EQ (Stage.exit, 0) << Stage.output;
  // The fixture is staged by its path while the expected size comes from SignedX64, so the two
  // must be the same image.
  EXPECT_EQ (ReadBytes (Vars () / kInfoFile), VariableFile (7, Record (static_cast<uint32_t>(SignedX64 ().size ()), 0, 1)));
  EXPECT_TRUE (Immutable (Vars () / kInfoFile)) << "the flag is set again";
  const CommandRun Cancelled = Tool ("cancel" + Where ());
  EXPECT_EQ (Cancelled.exit, 0) << Cancelled.output;
  // Cancel has to lift the flag that stage has just set again, so this covers the second of the
  // two unlocks.
  EXPECT_FALSE (fs::exists (Vars () / kInfoFile));
  EXPECT_FALSE (fs::exists (Staged ()));
}

// What an update would refuse, and a machine that is not ready for a
// request: exit 2, a message that says why, and both folders exactly as
// they were (a Velkor folder made for the image is gone again too).
TEST_F (RequestTool, StageRefusesAndLeavesNothingBehind)
{
  // Keeps the first half of the file. Both iterators must point into one object, so this relies on
  // SignedX64 returning the same one on each call.
  Bytes Truncated (SignedX64 ().begin (), SignedX64 ().begin () + static_cast<long>(SignedX64 ().size () / 2));
  Bytes Overlong = image::WrapWithHeader (SignedX64 ());
  // HeaderSize is a little-endian 32-bit field at offset 16. Setting its three low bytes and
  // leaving the top one at 0 gives 0xFFFFFF, the 16777215 that the message must name.
  Overlong[16] = 0xFF;  // HeaderSize larger than the file
  Overlong[17] = 0xFF;
  Overlong[18] = 0xFF;
  // An ordinary user is stopped early because /proc cannot be written. Root passes that check and
  // fails at the write itself, after the image was staged, so the row then tests that the image is
  // taken back.
  const bool Root = geteuid () == 0;
  struct Case {
    const char                          *name;
    Bytes                               image;
    std::function<void (RequestTool &)> before;
    // A keyword that the loop turns into command-line options: "mountinfo", "missing", "file" or
    // "proc".
    std::string                         where;  // empty: the test's folders
    // A part of the expected text, looked for both in the plain output and in the JSON error.
    std::string                         message;
    const char                          *state;
  } Cases[] = {
    { "an unsigned tool", UnsignedX64 (), nullptr, "", "form check: certificate table", "refused" },
    { "a truncated tool", Truncated, nullptr, "", "refused by the driver's PE/COFF form check", "refused" },
    { "not a PE image", Filler (1000), nullptr, "", "refused by the driver's PE/COFF form check: PE signature", "refused" },
    { "a signed IA32 tool", SignedIa32 (), nullptr, "", "takes only an X64 UEFI application", "refused" },
    { "an empty file", {}, nullptr, "", "is empty", "refused" },
    { "a header larger than the file", Overlong, nullptr, "", "HeaderSize (16777215) is larger than the file", "refused" },
    { "a header with nothing behind it", image::WrapWithHeader ({}, 32), nullptr, "", "holds nothing behind its update image header",
      "refused" },
    { "an ESP without an EFI folder", SignedX64 (), [](RequestTool &T) { fs::remove (T.Esp () / "EFI"); }, "", "holds no EFI folder",
      "error" },
    { "no ESP in the mount table", SignedX64 (), nullptr, "mountinfo", "no EFI system partition found", "error" },
    { "no efivarfs folder", SignedX64 (), nullptr, "missing", "does not exist (is efivarfs mounted?", "error" },
    { "efivarfs a file", SignedX64 (), nullptr, "file", "is not a folder", "error" },
    // A folder that takes no new file, even from root: the image is
    // staged, the variable write fails, the image goes again.
    { "efivarfs refuses the write", SignedX64 (), nullptr, "proc", Root ? "the staged image was removed again" : "cannot be written",
      "error" },
    { "a leftover temporary file", SignedX64 (), [](RequestTool &T) { WriteBytes (T.Temporary (), Filler (10)); }, "",
      "is left from an interrupted stage", "error" },
    { "a staged image without a request", SignedX64 (), [](RequestTool &T) { WriteBytes (T.Staged (), SignedX64 ()); }, "",
      "is staged without a request", "error" },
    { "a request already pending", SignedX64 (),
      [](RequestTool &T) {
        WriteBytes (T.Staged (), SignedX64 ());
        WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Record (static_cast<uint32_t>(SignedX64 ().size ()), 0, 1)));
      },
      "", "a request is already pending", "error" },
    { "a foreign variable", SignedX64 (), [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (0x27, Record (10, 0, 1))); },
      "", "attributes 0x27 (NV+BS+RT+AT): a foreign variable", "error" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Fresh (C.before);
    // The local name hides the method, so the method is reached through this.
    std::string Where = this->Where ();
    if (C.where == "mountinfo") {
      // A table with nothing but an ext4 root. The options leave out --esp, which makes the tool
      // search this table and find no ESP.
      std::ofstream (mDir / "mountinfo") << "22 1 8:1 / / rw - ext4 /dev/sda rw\n";
      Where = " --efivarfs " + Vars ().string () + " --mountinfo " + (mDir / "mountinfo").string ();
    } else if (C.where == "missing") {
      Where = " --esp " + Esp ().string () + " --efivarfs " + (mDir / "none").string ();
    } else if (C.where == "file") {
      // Lies in mDir but outside the two folders, so like the image it is not part of the
      // Snapshot.
      WriteBytes (mDir / "plain", Filler (4));
      Where = " --esp " + Esp ().string () + " --efivarfs " + (mDir / "plain").string ();
    } else if (C.where == "proc") {
      Where = " --esp " + Esp ().string () + " --efivarfs /proc";
    }
    const std::string Path = Image ("image.bin", C.image);
    // Taken after the row's set-up and after the image is written, so any difference later was
    // made by the tool.
    const auto Before = Snapshot ();
    const CommandRun R = Tool ("stage " + Path + Where);
    EXPECT_EQ (R.exit, 2) << R.output;
    EXPECT_NE (R.output.find (C.message), std::string::npos) << R.output;
    EXPECT_EQ (Snapshot (), Before);
    int Exit = -1;
    // The second run, for the JSON form, meets the same state as the first because the check above
    // has shown that nothing changed. A refusal that left something behind would also alter this
    // answer.
    const json J = Answer ("stage " + Path + Where, Exit);
    EXPECT_EQ (Exit, 2);
    EXPECT_EQ (J["state"], C.state) << J.dump ();
    EXPECT_EQ (J["exit"], 2);
    EXPECT_NE (J["error"].get<std::string> ().find (C.message), std::string::npos) << J.dump ();
  }
}

// Status on each state a machine can be in: the exit status (0 pending,
// 1 nothing pending, 3 half-written), the state and the line that says so.
TEST_F (RequestTool, StatusTellsEachState)
{
  const uint32_t Size = static_cast<uint32_t>(SignedX64 ().size ());
  // Writes a request whose size fits SignedX64. It and Staged are kept apart so that rows can use
  // both for a sound request or one alone for a half-written one.
  auto Pending = [Size](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Record (Size, 0, 1))); };
  auto Staged  = [](RequestTool &T) { WriteBytes (T.Staged (), SignedX64 ()); };
  struct Case {
    const char                          *name;
    std::function<void (RequestTool &)> before;
    int                                 exit;
    const char                          *state;
    // Text that must appear in the plain output as it stands. It may span a line break, as in the
    // first row, and so also fix which line follows which.
    std::string                         line;
  } Cases[] = {
    { "nothing", nullptr, 1, "none", "request:     none: no SecureFlashInfo variable\nstaged file: none (" },
    { "pending", [&](RequestTool &T) { Pending (T); Staged (T); }, 0, "pending",
      "request:     pending: SecureFlashInfo with attributes 0x7 (NV+BS+RT), UpdatePending 1, ImageSize " + std::to_string (Size)
        + ", ImageAddress 0x0, ImageCompressed 0" },
    { "an image in memory", [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Record (4096, 0x40000000, 1, 1))); },
      0, "pending", "names an image in memory at 0x40000000" },
    { "the record the firmware rewrites", [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Record (0, 0, 0))); },
      1, "none", "request:     none: SecureFlashInfo with attributes 0x7 (NV+BS+RT), UpdatePending 0" },
    { "foreign", [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (0x27, Record (10, 0, 1))); }, 1, "none",
      "SecureFlashInfo with attributes 0x27 (NV+BS+RT+AT) is foreign: the firmware ignores it" },
    { "boot-services only", [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (3, Record (10, 0, 1))); }, 1, "none",
      "attributes 0x3 (NV+BS) is foreign: the firmware ignores it" },
    { "longer than a record", [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Bytes (20, 1))); }, 1, "none",
      "holds 20 bytes, more than the 14-byte record" },
    { "a staged image without a request", Staged, 3, "inconsistent", "is staged without a request" },
    { "a request without its image", Pending, 3, "inconsistent", "the request has no image" },
    { "a staged image of another size", [&](RequestTool &T) { Pending (T); WriteBytes (T.Staged (), Filler (100)); }, 3, "inconsistent",
      "is 100 bytes, the request says " + std::to_string (Size) },
    { "a leftover temporary file", [](RequestTool &T) { WriteBytes (T.Temporary (), Filler (10)); }, 3, "inconsistent",
      "vkflash.tmp is left from an interrupted stage" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Fresh (C.before);
    const auto Before = Snapshot ();
    // Run once plain and once as JSON. Both must give the same exit status, so a script can rely
    // on it in either form.
    const CommandRun R = Tool ("status" + Where ());
    EXPECT_EQ (R.exit, C.exit) << R.output;
    EXPECT_NE (R.output.find (C.line), std::string::npos) << R.output;
    int Exit = -1;
    const json J = Answer ("status" + Where (), Exit);
    EXPECT_EQ (Exit, C.exit);
    EXPECT_EQ (J["state"], C.state) << J.dump ();
    // No row writes a result variable, so the answer must say that none is recorded, whatever the
    // state of the request.
    EXPECT_EQ (J["result"]["recorded"], false);
    EXPECT_NE (R.output.find ("last update: no result recorded"), std::string::npos);
    // Covers both runs. The half-written states matter most here: status has to report them
    // without repairing them.
    EXPECT_EQ (Snapshot (), Before) << "status changes nothing";
  }
  // Stands outside the table because it is an error and not a state: exit 2, where the rows end in
  // 0, 1 or 3.
  const CommandRun Missing = Tool ("status --esp " + Esp ().string () + " --efivarfs " + (mDir / "none").string ());
  EXPECT_EQ (Missing.exit, 2);
  EXPECT_NE (Missing.output.find ("does not exist"), std::string::npos) << Missing.output;
}

// A SECURE_FLASH_RESULT as the driver writes it.
Bytes ResultRecord (uint64_t RunStatus, uint8_t ToolState, uint64_t ToolStatus, uint8_t Power, uint16_t Version = SECURE_FLASH_RESULT_VERSION)
{
  // Zeroed first, as the version texts below are copied without their terminator and depend on the
  // zeros behind them. Fields not set here stay 0.
  SECURE_FLASH_RESULT R{};
  R.Version      = Version;
  // The record states its own size, 280 bytes by the messages below. The reader compares it with
  // the length of the data, which the longer record makes use of.
  R.Size         = sizeof (R);
  R.ImageSource  = SECURE_FLASH_RESULT_SOURCE_FILE;
  R.ToolState    = ToolState;
  R.PowerVerdict = Power;
  R.RunStatus    = RunStatus;
  // Independent of RunStatus: in the failed-tool row the run ends in EFI_ABORTED while the tool
  // returned EFI_DEVICE_ERROR, and the output must name both.
  R.ToolStatus   = ToolStatus;
  const char16_t *Texts[] = { u"VK.01.00.0001", u"VK.01.00.0002", u"VK-EC-RO-1.0.0", u"VK-EC-RO-1.1.0" };
  CHAR16 *Fields[] = { R.BiosVersionBefore, R.BiosVersionAfter, R.EcVersionBefore, R.EcVersionAfter };
  for (size_t I = 0; I < 4; I++) {
    // The length counts characters, so it is multiplied by the size of a CHAR16 to get bytes. A
    // text has to be shorter than its field to keep a terminating 0.
    std::memcpy (Fields[I], Texts[I], std::char_traits<char16_t>::length (Texts[I]) * sizeof (CHAR16));
  }
  const auto *Raw = reinterpret_cast<const uint8_t *>(&R);
  return Bytes (Raw, Raw + sizeof (R));
}

// How the last update ended, from the driver's record: decoded only when it
// is one of the version this requester reads; a short, foreign or other
// version's variable is said to be what it is. Status's exit and state do not
// depend on it.
TEST_F (RequestTool, StatusDecodesTheLastOutcome)
{
  Bytes Longer = ResultRecord (EFI_SUCCESS, SECURE_FLASH_RESULT_TOOL_STARTED, EFI_SUCCESS, 0);
  // Eight bytes are added while the Size field stays as it was, so the variable holds 288 bytes
  // and says 280. Such a record is not decoded although its front part is valid.
  Longer.resize (Longer.size () + 8, 0);
  struct Case {
    const char   *name;
    uint32_t     attributes;
    Bytes        data;
    bool         decoded;
    // For decoded rows a part of the "last update" text; for the others it must also contain the
    // reason that the JSON answer gives.
    std::string  line;
    // Stays null in rows that are not decoded, where the answer must have no outcome at all.
    const char   *outcome = nullptr;
  } Cases[] = {
    { "complete", 7, ResultRecord (EFI_SUCCESS, SECURE_FLASH_RESULT_TOOL_STARTED, EFI_SUCCESS, 0), true,
      "last update: complete; the image file, flash tool returned EFI_SUCCESS, power good\n"
      "             BIOS VK.01.00.0001 -> VK.01.00.0002, EC VK-EC-RO-1.0.0 -> VK-EC-RO-1.1.0",
      "complete" },
    { "the tool failed", 7, ResultRecord (EFI_ABORTED, SECURE_FLASH_RESULT_TOOL_STARTED, EFI_DEVICE_ERROR, 0), true,
      "last update: failed with EFI ERROR CODE: 21 (EFI_ABORTED); the image file, flash tool returned EFI_DEVICE_ERROR", "failed" },
    { "power refused", 7, ResultRecord (EFI_ABORTED, SECURE_FLASH_RESULT_TOOL_NOT_LOADED, 0, 98), true,
      "flash tool not loaded, power no battery", "failed" },
    { "the loader refused the tool", 7, ResultRecord (EFI_ACCESS_DENIED, SECURE_FLASH_RESULT_TOOL_REFUSED, EFI_ACCESS_DENIED, 0), true,
      "EFI ERROR CODE: 15 (EFI_ACCESS_DENIED); the image file, flash tool refused by the firmware's loader (EFI_ACCESS_DENIED)", "failed" },
    { "short", 7, Bytes (3, 1), false, "SecureFlashResult (3 bytes, attributes 0x7) is not read: it holds 3 bytes, too few for a record" },
    { "another version", 7, ResultRecord (EFI_SUCCESS, 2, 0, 0, 2), false,
      "is not read: it is a record of version 2, which this requester does not know (it reads version 1)" },
    { "longer than its version", 7, Longer, false, "is not read: it holds 288 bytes and says 280, not the 280 of a version 1 record" },
    { "foreign attributes", 0x27, ResultRecord (EFI_SUCCESS, 2, 0, 0), false,
      "is not read: its attributes are not those of the driver's record (0x7)" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    // No request is set up, so each row must end with exit 1 and nothing pending, however the
    // recorded update ended.
    Fresh ();
    WriteBytes (Vars () / kResultFile, VariableFile (C.attributes, C.data));
    const CommandRun R = Tool ("status" + Where ());
    EXPECT_EQ (R.exit, 1) << R.output;
    EXPECT_NE (R.output.find (C.line), std::string::npos) << R.output;
    EXPECT_NE (R.output.find ("state:       nothing pending"), std::string::npos) << R.output;
    int Exit = -1;
    const json J = Answer ("status" + Where (), Exit);
    EXPECT_EQ (Exit, 1);
    const json &Result = J["result"];
    EXPECT_EQ (Result["recorded"], true);
    // Counts the variable's data without the four attribute bytes that efivarfs puts in front.
    EXPECT_EQ (Result["data_size"], C.data.size ());
    EXPECT_EQ (Result["decoded"], C.decoded) << Result.dump ();
    if (C.decoded) {
      EXPECT_EQ (Result["outcome"], C.outcome);
      EXPECT_EQ (Result["bios_version"]["after"], "VK.01.00.0002");
      EXPECT_EQ (Result["ec_version"]["before"], "VK-EC-RO-1.0.0");
      EXPECT_EQ (Result["image_source"], "file");
    } else {
      EXPECT_FALSE (Result.contains ("outcome"));
      // The search runs the other way round here: the JSON reason must be part of the expected
      // line, so the plain and the JSON form give the same explanation.
      EXPECT_NE (C.line.find (Result["why"].get<std::string> ()), std::string::npos) << Result.dump ();
    }
  }
}

// Cancel withdraws a request and removes what a stage left; a foreign
// variable and a folder in the image's place stay as they are.
TEST_F (RequestTool, CancelWithdrawsTheRequest)
{
  // Kept as a value of its own because it is written by one row and compared again after the
  // cancel.
  const Bytes Foreign = VariableFile (0x27, Record (10, 0, 1));
  struct Case {
    const char                          *name;
    std::function<void (RequestTool &)> before;
    // Cancel is 0 also when there was nothing to withdraw; the state then says "nothing" and not
    // "cancelled".
    int                                 exit;
    const char                          *state;
    bool                                deleted;
    // The number of files deleted, the staged image and the temporary file, without the variable.
    // A leftover of both gives 2.
    size_t                              removed;
  } Cases[] = {
    { "a staged request",
      [](RequestTool &T) { ASSERT_EQ (T.Tool ("stage " + std::string (VK_FIXTURE_DIR) + "/tool-x64.signed.efi" + T.Where ()).exit, 0); }, 0,
      "cancelled", true, 1 },
    { "a request without its image", [](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Record (10, 0, 1))); }, 0,
      "cancelled", true, 0 },
    { "a leftover temporary file and a staged image",
      [](RequestTool &T) {
        WriteBytes (T.Temporary (), Filler (10));
        WriteBytes (T.Staged (), Filler (10));
      },
      0, "cancelled", false, 2 },
    { "nothing", nullptr, 0, "nothing", false, 0 },
    { "a foreign variable", [&](RequestTool &T) { WriteBytes (T.Vars () / kInfoFile, Foreign); }, 0, "nothing", false, 0 },
    { "a folder where the image goes",
      [](RequestTool &T) {
        // A folder at the image's path cannot be removed as the image. The request beside it is
        // there to show that cancel gives up without deleting it.
        fs::create_directories (T.Staged ());
        WriteBytes (T.Vars () / kInfoFile, VariableFile (7, Record (10, 0, 1)));
      },
      2, "error", false, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Fresh (C.before);
    const auto Before = Snapshot ();
    int Exit = -1;
    // Run once, in JSON form, because a cancel changes the state: a repeat would find nothing to
    // do and answer "nothing".
    const json J = Answer ("cancel" + Where (), Exit);
    EXPECT_EQ (Exit, C.exit) << J.dump ();
    EXPECT_EQ (J["state"], C.state) << J.dump ();
    if (C.exit != 0) {
      // A failed cancel must leave the request and the folder as they were. The checks after the
      // continue are for a finished cancel and would not hold here.
      EXPECT_EQ (Snapshot (), Before);
      continue;
    }
    EXPECT_EQ (J["variable_deleted"], C.deleted);
    EXPECT_EQ (J["removed"].size (), C.removed);
    EXPECT_FALSE (fs::exists (Staged ()));
    EXPECT_FALSE (fs::exists (Temporary ()));
    // True only if the variable was there before and still has the foreign bytes. Had cancel
    // altered it, this would be false and the next check would fail, since the file would still
    // exist.
    const bool ForeignCase = Before.count ("vars/" + std::string (kInfoFile)) != 0 && ReadBytes (Vars () / kInfoFile) == Foreign;
    EXPECT_EQ (fs::exists (Vars () / kInfoFile), ForeignCase);
    EXPECT_EQ (J["foreign"], ForeignCase);
    // Nothing is left for status to complain about.
    EXPECT_EQ (Tool ("status" + Where ()).exit, 1);
  }
}

// The request as the firmware finds it: the two folders become the
// variables and the ESP of a virtual machine, and the real driver image
// takes the request at the next boot, runs the flash tool, deletes the
// image and the request. The machine's variables and ESP after that boot,
// put back into the folders, read as nothing pending.
TEST_F (RequestTool, TheDriverTakesTheRequest)
{
  // Hides the method of the same name, which is why the calls below go through this.
  const std::string Tool = std::string (VK_FIXTURE_DIR) + "/tool-x64.signed.efi";
  const CommandRun Stage = this->Tool ("stage " + Tool + Where ());
  ASSERT_EQ (Stage.exit, 0) << Stage.output;

  json Variables = json::array ();
  for (const auto &Entry : fs::directory_iterator (Vars ())) {
    const std::string Name = Entry.path ().filename ().string ();
    const Bytes Content = ReadBytes (Entry.path ());
    // The loop and the attributes below read the first four bytes separately, so a shorter file
    // has to stop the test here.
    ASSERT_GE (Content.size (), 4u);
    std::string Hex;
    // Starts behind the attributes word, which goes into the scenario as a number of its own.
    for (size_t At = 4; At < Content.size (); At++) {
      char Digits[3];
      std::snprintf (Digits, sizeof (Digits), "%02x", Content[At]);
      Hex += Digits;
    }
    // The last 36 characters are the GUID and the one before is the hyphen. The 52 characters of
    // the request's file name thus give the 15 of SecureFlashInfo.
    Variables.push_back ({ { "name", Name.substr (0, Name.size () - 37) }, { "guid", Name.substr (Name.size () - 36) },
                           { "attributes", Content[0] | Content[1] << 8 | Content[2] << 16 | Content[3] << 24 }, { "data", Hex } });
  }
  json Files = json::array ();
  for (const auto &Entry : fs::recursive_directory_iterator (Esp ())) {
    if (Entry.is_regular_file ()) {
      std::string Path = fs::relative (Entry.path (), Esp ()).string ();
      // Firmware paths use backslashes and start at the root of the file system, so the path is
      // made relative to the ESP and its slashes are turned.
      std::replace (Path.begin (), Path.end (), '/', '\\');
      Files.push_back ({ { "path", Path }, { "file", Entry.path ().string () } });
    }
  }
  // Stage must leave exactly the image on the ESP. A second file would also spoil the later check
  // that the ESP is empty after the run.
  ASSERT_EQ (Files.size (), 1u);
  // In these initializers a list of name and value pairs becomes an object and any other list an
  // array, so the number of braces matters: the extra pair around "files" makes an array with one
  // file system.
  const json Scenario = {
    { "machine", { { "variables", Variables }, { "file_systems", { { { "files", Files } } } } } },
    { "boots", { { { "steps", { { { "trigger", "update2" } } } } } } },
  };
  // The unnamed stream is closed at the end of this statement, so the file is complete when the
  // simulator opens it.
  std::ofstream (mDir / "scenario.json") << Scenario.dump ();
  const std::string Sim = std::string (VK_SIM_PATH) + " -q --expect complete -o " + (mDir / "sim").string () + " " + (mDir / "scenario.json").string ();
  const CommandRun Run = RunCommand (Sim);
  ASSERT_EQ (Run.exit, 0) << Sim << "\n" << Run.output;
  std::ifstream SummaryFile (mDir / "sim" / "summary.txt");
  const std::string Summary ((std::istreambuf_iterator<char> (SummaryFile)), std::istreambuf_iterator<char> ());
  // Checks more than success: the driver must have used the staged file, with the size that was
  // staged, and have deleted it.
  const std::string Line = std::string ("image: file ") + vk::names::kImagePathUtf8 + " (" + std::to_string (SignedX64 ().size ())
                           + " bytes) used; the file was deleted after the run";
  EXPECT_NE (Summary.find (Line), std::string::npos) << Summary;

  // The state the operating system finds after the update: the
  // non-volatile variables and the files that are left.
  std::ifstream ReportFile (mDir / "sim" / "report.json");
  // The last boot shows what is left in the end. It is copied and not bound by reference, because
  // the parsed report is a temporary that goes away with this statement.
  const json Boot = json::parse (ReportFile)["boots"].back ();
  // Emptied before it is refilled. The request file from the stage would otherwise still be there,
  // and the check below that it was deleted could not succeed.
  fs::remove_all (Vars ());
  fs::create_directories (Vars ());
  for (const auto &V : Boot["variables"]) {
    const uint32_t Attributes = V["attributes"];
    // Volatile variables do not survive the restart into the operating system, so they are not put
    // back.
    if ((Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    Bytes Data;
    const std::string Hex = V["data"];
    for (size_t At = 0; At + 1 < Hex.size (); At += 2) {
      // Two hex digits make one byte, the reverse of the encoding above: "01" gives 1.
      Data.push_back (static_cast<uint8_t>(std::stoul (Hex.substr (At, 2), nullptr, 16)));
    }
    // efivarfs names the GUID in lower case.
    std::string Guid = V["guid"];
    std::transform (Guid.begin (), Guid.end (), Guid.begin (), [](unsigned char C) { return static_cast<char>(std::tolower (C)); });
    // Attributes and data are joined again as efivarfs shows them, which is the form the tool
    // reads.
    WriteBytes (Vars () / (V["name"].get<std::string> () + "-" + Guid), VariableFile (Attributes, Data));
  }
  EXPECT_FALSE (fs::exists (Vars () / kInfoFile)) << "the run deleted the request";
  // Looks at the machine's own ESP as the report gives it, not at the folder of this test.
  EXPECT_TRUE (Boot["file_systems"][0]["files"].empty ()) << Boot["file_systems"].dump ();
  // The run deleted the image from the machine's file system. The folder is brought into the same
  // state by hand, or status would call it an image staged without a request.
  fs::remove (Staged ());
  const CommandRun After = this->Tool ("status" + Where ());
  EXPECT_EQ (After.exit, 1) << After.output;
  EXPECT_NE (After.output.find ("state:       nothing pending"), std::string::npos) << After.output;
  // This outcome comes from the result variable the driver wrote during the run, so it also shows
  // that the tool can read a real record and not just those built by ResultRecord.
  EXPECT_NE (After.output.find ("last update: complete; the image file, flash tool returned EFI_SUCCESS"), std::string::npos) << After.output;
}

// The static build is a program of its own, with no dynamic loader, that
// answers as the ordinary one does.
TEST_F (RequestTool, StaticBuildRunsAlone)
{
  // No program header asks for an interpreter or dynamic linking.
  std::ifstream In (VK_REQUEST_STATIC_PATH, std::ios::binary);
  // Read as a 64-bit ELF header, so the program must be built for a 64-bit target.
  Elf64_Ehdr Header{};
  ASSERT_TRUE (In.read (reinterpret_cast<char *>(&Header), sizeof (Header)));
  ASSERT_EQ (std::memcmp (Header.e_ident, ELFMAG, SELFMAG), 0);
  // The loop below reads the headers one after another in steps of this structure's size. With
  // another entry size it would drift and look at the wrong bytes.
  ASSERT_EQ (Header.e_phentsize, sizeof (Elf64_Phdr));
  // Without this, a file with no program headers would pass because the loop had nothing to check.
  ASSERT_GT (Header.e_phnum, 0);
  // The table's place is taken from the header, as it need not follow it directly. After this jump
  // plain reads move from entry to entry.
  In.seekg (static_cast<std::streamoff>(Header.e_phoff));
  for (unsigned Index = 0; Index < Header.e_phnum; Index++) {
    Elf64_Phdr Program{};
    ASSERT_TRUE (In.read (reinterpret_cast<char *>(&Program), sizeof (Program)));
    EXPECT_NE (Program.p_type, static_cast<uint32_t>(PT_INTERP)) << "program header " << Index;
    EXPECT_NE (Program.p_type, static_cast<uint32_t>(PT_DYNAMIC)) << "program header " << Index;
  }
  const CommandRun Version = RunCommand (std::string (VK_REQUEST_STATIC_PATH) + " --version");
  EXPECT_EQ (Version.exit, 0);
  // Compared with the ordinary build's output and not with a fixed text, so the two builds cannot
  // drift apart in version.
  EXPECT_EQ (Version.output, Tool ("--version").output);
  const CommandRun Stage = RunCommand (std::string (VK_REQUEST_STATIC_PATH) + " stage " + VK_FIXTURE_DIR + "/tool-x64.signed.efi" + Where ());
  EXPECT_EQ (Stage.exit, 0) << Stage.output;
  // The same bytes that the ordinary build must write in StageWritesTheRequest.
  EXPECT_EQ (ReadBytes (Vars () / kInfoFile), VariableFile (7, Record (static_cast<uint32_t>(SignedX64 ().size ()), 0, 1)));
  // Exit 0 means a pending request, so the static build also reads back what it staged.
  EXPECT_EQ (RunCommand (std::string (VK_REQUEST_STATIC_PATH) + " status" + Where ()).exit, 0);
}

// A wrong command line is exit 2 with the usage; --help and --version are 0.
TEST_F (RequestTool, CommandLine)
{
  // Each row has to end while the command line is being read. The test's folders are not passed,
  // so a row that got as far as running a command would look at the machine's own ESP and
  // variables.
  struct Case {
    const char  *arguments;
    int         exit;
    // A part of the output, enough to tell which complaint or help text appeared without fixing
    // the whole wording.
    const char  *output;
  } Cases[] = {
    { "", 2, "A subcommand is required" },
    { "stage", 2, "image is required" },
    { "launch", 2, "A subcommand is required" },
    { "status --bogus", 2, "--bogus" },
    { "--help", 0, "  3  status: a half-written request" },
    { "stage --help", 0, "--efivarfs" },
    { "--version", 0, "vkflash-request 1.0" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.arguments);
    const CommandRun R = Tool (C.arguments);
    EXPECT_EQ (R.exit, C.exit) << R.output;
    EXPECT_NE (R.output.find (C.output), std::string::npos) << R.output;
  }
}

}  // namespace
}  // namespace vk::test
