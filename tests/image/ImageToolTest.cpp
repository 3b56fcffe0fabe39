// vkflash-image as a firmware engineer runs it: pack a flash tool, inspect
// the result, read the exit status and the JSON answer.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/Command.h"
#include "support/ImageFixtures.h"
#include <VkFlashNames.h>

namespace vk::test {
namespace {

namespace fs = std::filesystem;

using ToolRun = CommandRun;

// The arguments are joined to the tool's path as one string, so a value with a space in it needs
// its own quotes, as --ec-version "EC 3.1" has in the version tag cases.
ToolRun Tool (const std::string &Arguments) { return RunCommand (std::string (VK_IMAGE_TOOL_PATH) + " " + Arguments); }

// A file that cannot be opened reads as empty instead of failing, so callers first assert that the
// file was written; otherwise two missing files would compare equal.
Bytes ReadFile (const std::string &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return Bytes (std::istreambuf_iterator<char> (In), std::istreambuf_iterator<char> ());
}

class ImageTool : public ::testing::Test {
protected:
  void SetUp () override
  {
    // The process id keeps test processes that run at the same time out of each other's folder.
    // Tests within one process get the same path, which is why TearDown has to remove it.
    mDir = fs::temp_directory_path () / ("vkflash-image-test-" + std::to_string (getpid ()));
    fs::create_directories (mDir);
  }
  void TearDown () override { fs::remove_all (mDir); }

  // Creates the file or replaces its old content, and returns the full path for a command line.
  // The stream closes when the method returns, so the data is on disk before a tool started with
  // that path reads it.
  std::string Write (const std::string &Name, const Bytes &Data)
  {
    const fs::path Path = mDir / Name;
    std::ofstream Out (Path, std::ios::binary);
    Out.write (reinterpret_cast<const char *>(Data.data ()), static_cast<std::streamsize>(Data.size ()));
    return Path.string ();
  }

  std::string Fixture (const char *Name) { return std::string (VK_FIXTURE_DIR) + "/" + Name; }
  // Only forms a path in the test's folder and creates nothing, so it also serves to name files
  // that must be missing.
  std::string Out (const std::string &Name) { return (mDir / Name).string (); }

  fs::path mDir;
};

TEST_F (ImageTool, PackThenInspect)
{
  // exit is used twice: it is what pack returns without --allow-refused and what inspect returns
  // for the image that was forced through. Both must come to the same judgement of the same tool
  // and options.
  struct Case {
    const char  *name;
    const char  *tool;
    std::string packOptions;
    int         exit;
    std::string format;
    bool        header;
    const char  *form;
  } Cases[] = {
    { "signed PE32+", "tool-x64.signed.efi", "", 0, "PE32+", false, "file" },
    { "signed PE32 with header", "tool-ia32.signed.efi", "--header", 1, "PE32", true, "file" },
    { "compressed with header", "tool-x64.signed.efi", "--header-size 64 --compress --chunk-size 1024", 0, "PE32+", true, "container" },
    { "compressed in one chunk", "tool-ia32.signed.efi", "--compress", 1, "PE32", false, "container" },
    { "unsigned PE32+", "tool-x64.efi", "--header", 1, "PE32+", true, "file" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const std::string Image = Out ("image.bin");
    // pack refuses what the update would refuse, and writes it when told to.
    fs::remove (Image);
    // The image was removed just before, so its presence after this call can only come from this
    // pack run and not from the case before it.
    EXPECT_EQ (Tool ("pack " + Fixture (C.tool) + " -o " + Image + " " + C.packOptions).exit, C.exit);
    EXPECT_EQ (fs::exists (Image), C.exit == 0);
    // This run writes the image even for a refused case, so that inspect has a file to judge. It
    // is an ASSERT because the checks below mean nothing without that file.
    ASSERT_EQ (Tool ("pack --allow-refused " + Fixture (C.tool) + " -o " + Image + " " + C.packOptions).exit, 0);
    const ToolRun R = Tool ("inspect --json " + Image);
    EXPECT_EQ (R.exit, C.exit) << R.output;
    // With exceptions switched off, output that is not JSON gives a discarded value instead of a
    // throw, and the next line can then show the raw output in the failure.
    const auto J = nlohmann::json::parse (R.output, nullptr, false);
    ASSERT_FALSE (J.is_discarded ()) << R.output;
    EXPECT_EQ (J["verdict"], C.exit == 0 ? "accepted" : "refused");
    EXPECT_EQ (J["pe"]["format"], C.format);
    EXPECT_EQ (J["header"]["found"], C.header);
    EXPECT_EQ (J["form"], C.form);
    // The fixture's name says whether a certificate is expected: "tool-x64.efi" does not contain
    // "signed", so its certificate size must be 0. A new fixture has to keep to this naming.
    EXPECT_EQ (J["certificate_size"] != 0, std::string (C.tool).find ("signed") != std::string::npos);
    // The size is that of the bare tool even when the file on disk is wrapped in a header or
    // compressed into a container.
    EXPECT_EQ (J["image_size"], FixtureFile (C.tool).size ());
    // J is const, and indexing a const JSON array past its end is undefined, so the count has to
    // be asserted before the two stages are read.
    ASSERT_EQ (J["stages"].size (), 2u);
    EXPECT_EQ (J["stages"][0]["stage"], "driver");
    EXPECT_EQ (J["stages"][1]["stage"], "loader");
  }
}

// The tools of both machine types, wrapped both ways, judged by inspect and
// by a whole simulated update of the same file: the same verdict, the same
// code on the screen, and a summary that says which image the run used. The
// driver takes a signed PE32 tool; the firmware's loader does not, and the
// run ends with code 15.
TEST_F (ImageTool, InspectJudgesAsTheUpdateRunDoes)
{
  struct Case {
    const char  *tool;
    const char  *packOptions;
    const char  *driver;
    const char  *loader;
    const char  *machine;
    int         exit;
    std::string code;
    const char  *image;  // the summary's image line, after the file's size
  } Cases[] = {
    { "tool-ia32.signed.efi", "", "accepted", "refused", "IA32 (0x14C)", 1, "EFI ERROR CODE: 15", "used; the firmware's loader refused it" },
    { "tool-ia32.signed.efi", "--header", "accepted", "refused", "IA32 (0x14C)", 1, "EFI ERROR CODE: 15", "used; the firmware's loader refused it" },
    { "tool-x64.signed.efi", "", "accepted", "accepted", "X64 (0x8664)", 0, "", "used; the file was deleted after the run\n" },
    { "tool-x64.signed.efi", "--header", "accepted", "accepted", "X64 (0x8664)", 0, "", "used; the file was deleted after the run\n" },
    { "tool-x64.signed.efi", "--header-size 64", "accepted", "accepted", "X64 (0x8664)", 0, "", "used; the file was deleted after the run\n" },
    { "tool-x64.efi", "", "refused", "not reached", "", 1, "EFI ERROR CODE: 15", "refused by the driver, and no memory image it could use" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (std::string (C.tool) + " " + C.packOptions);
    const std::string Image = Out ("vkflash.bin");
    ASSERT_EQ (Tool ("pack --allow-refused " + Fixture (C.tool) + " -o " + Image + " " + C.packOptions).exit, 0);
    const ToolRun R = Tool ("inspect --json " + Image);
    EXPECT_EQ (R.exit, C.exit);
    const auto J = nlohmann::json::parse (R.output, nullptr, false);
    ASSERT_FALSE (J.is_discarded ()) << R.output;
    EXPECT_EQ (J["stages"][0]["verdict"], C.driver);
    EXPECT_EQ (J["stages"][1]["verdict"], C.loader);
    if (*C.machine != 0) {
      EXPECT_EQ (J["stages"][1]["machine"], C.machine);
      EXPECT_EQ (J["stages"][1]["relocations"], "present");
    }
    EXPECT_EQ (J["code_line"], C.code.empty () ? nlohmann::json () : nlohmann::json (C.code));
    const std::string Text = Tool ("inspect " + Image).output;
    EXPECT_NE (Text.find (std::string ("loader:      ") + C.loader), std::string::npos) << Text;

    // The same file on the ESP of a simulated machine.
    const nlohmann::json Scenario = {
      { "machine", { { "secure_flash_info", { { "update_pending", 1 } } },
                     { "file_systems", { { { "files", { { { "path", vk::names::kImagePathUtf8 }, { "file", Image } } } } } } } } },
      { "boots", { { { "steps", { { { "trigger", "update2" } } } } } } },
    };
    const std::string ScenarioPath = Write ("scenario.json", {});
    std::ofstream (ScenarioPath) << Scenario.dump ();
    const std::string Sim = std::string (VK_SIM_PATH) + " -q -o " + Out ("sim") + " " + ScenarioPath;
    ASSERT_EQ (std::system (Sim.c_str ()), 0) << Sim;
    std::ifstream In (Out ("sim") + "/report.json");
    const nlohmann::json Report = nlohmann::json::parse (In);
    const std::string Status = Report["boots"][0]["update_status"];
    const unsigned long long Low = std::stoull (Status, nullptr, 16) & 0xFF;
    EXPECT_EQ (C.code.empty () ? std::string () : "EFI ERROR CODE: " + std::to_string (Low), C.code) << Status;
    bool Shown = C.code.empty ();
    for (const auto &T : Report["boots"][0]["texts"]) {
      Shown = Shown || T["text"] == C.code;
    }
    EXPECT_TRUE (Shown) << "the run's screen shows " << C.code;
    std::ifstream SummaryFile (Out ("sim") + "/summary.txt");
    const std::string Summary ((std::istreambuf_iterator<char> (SummaryFile)), std::istreambuf_iterator<char> ());
    const std::string Line = std::string ("image: file ") + vk::names::kImagePathUtf8 + " (" + std::to_string (fs::file_size (Image)) + " bytes) " + C.image;
    EXPECT_NE (Summary.find (Line), std::string::npos) << Line << "\n" << Summary;
  }
}

// inspect --as container against a whole simulated update with the same
// bytes left in memory and an image file the run refuses: the same verdict
// and the same code on the screen, an empty memory image included (the run
// takes none from memory, and does not get as far as decompressing it).
TEST_F (ImageTool, InspectOfAContainerIsTheMemoryRunsVerdict)
{
  const Bytes A = CompressStream (Pattern (2000));
  struct Case {
    const char   *name;
    Bytes        image;
    std::string  code;  // empty: accepted
  } Cases[] = {
    { "signed tool", CompressImage (ReadFile (Fixture ("tool-x64.signed.efi")), 4096), "" },
    { "empty", {}, "EFI ERROR CODE: 15" },
    { "bad chunk after a good one", MakeContainer ({ { A, {} }, { BadStream (), {} } }, 2064), "EFI ERROR CODE: 02" },
    { "decompressed but unsigned", CompressImage (UnsignedX64 (), 4096), "EFI ERROR CODE: 15" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const std::string Image = Write ("memory.bin", C.image);
    const ToolRun R = Tool ("inspect --json --as container " + Image);
    const auto J = nlohmann::json::parse (R.output, nullptr, false);
    ASSERT_FALSE (J.is_discarded ()) << R.output;
    EXPECT_EQ (R.exit, C.code.empty () ? 0 : 1) << R.output;
    EXPECT_EQ (J["code_line"], C.code.empty () ? nlohmann::json () : nlohmann::json (C.code)) << R.output;

    const nlohmann::json Scenario = {
      { "machine", { { "secure_flash_info", { { "update_pending", 1 }, { "image_compressed", 1 } } },
                     { "file_systems", { { { "files", { { { "path", vk::names::kImagePathUtf8 }, { "size", 512 }, { "fill", 0 } } } } } } },
                     { "capsules", { { { "address", "0x30000000" }, { "file", Image } } } } } },
      { "boots", { { { "steps", { { { "trigger", "update2" } } } } } } },
    };
    const std::string ScenarioPath = Write ("scenario.json", {});
    std::ofstream (ScenarioPath) << Scenario.dump ();
    const std::string Sim = std::string (VK_SIM_PATH) + " -q -o " + Out ("sim") + " " + ScenarioPath;
    ASSERT_EQ (std::system (Sim.c_str ()), 0) << Sim;
    std::ifstream In (Out ("sim") + "/report.json");
    const nlohmann::json Boot = nlohmann::json::parse (In)["boots"][0];
    EXPECT_EQ (std::stoull (Boot["update_status"].get<std::string> (), nullptr, 16) == 0, J["verdict"] == "accepted") << Boot["update_status"];
    bool Shown = C.code.empty ();
    for (const auto &T : Boot.value ("texts", nlohmann::json::array ())) {
      Shown = Shown || T["text"] == C.code;
    }
    EXPECT_TRUE (Shown) << "the run's screen shows " << C.code;
  }
}

// pack refuses what the driver would refuse, writing nothing and leaving an
// earlier file as it was; with --allow-refused it warns and writes.
TEST_F (ImageTool, PackRefusesNoise)
{
  Bytes Noise (1000);
  // The fixed seed makes the noise the same on each run, so a failure can be repeated. The top
  // byte is taken because the low bits of such a generator repeat after a few steps; the lowest
  // one merely alternates. The first byte comes out as 61.
  uint32_t Seed = 7;
  for (uint8_t &Byte : Noise) {
    Seed = Seed * 1664525u + 1013904223u;
    Byte = static_cast<uint8_t>(Seed >> 24);
  }
  const std::string Input = Write ("noise.bin", Noise);
  const std::string Image = Out ("noise-image.bin");
  for (const char *Options : { "", "--header", "--compress" }) {
    SCOPED_TRACE (Options);
    // Removes what the --allow-refused run of the previous option wrote; without this the check
    // that nothing was written would fail from the second option on.
    fs::remove (Image);
    const ToolRun Refused = Tool ("pack " + Input + " -o " + Image + " " + Options);
    EXPECT_EQ (Refused.exit, 1);
    EXPECT_NE (Refused.output.find ("EFI ERROR CODE: 15"), std::string::npos) << Refused.output;
    EXPECT_NE (Refused.output.find ("nothing written"), std::string::npos) << Refused.output;
    EXPECT_FALSE (fs::exists (Image));
    const ToolRun Warned = Tool ("pack --allow-refused " + Input + " -o " + Image + " " + Options);
    EXPECT_EQ (Warned.exit, 0);
    EXPECT_NE (Warned.output.find ("warning"), std::string::npos) << Warned.output;
    EXPECT_TRUE (fs::exists (Image));
  }
  // An earlier image stays whole when the new one is refused.
  const std::string Good = Out ("good.bin");
  ASSERT_EQ (Tool ("pack " + Fixture ("tool-x64.signed.efi") + " -o " + Good).exit, 0);
  // The bytes are compared, not just the file's presence, so a refused pack that truncated or
  // rewrote the earlier image would be noticed.
  const Bytes Before = ReadFile (Good);
  EXPECT_EQ (Tool ("pack " + Input + " -o " + Good).exit, 1);
  EXPECT_EQ (ReadFile (Good), Before);
  // A folder that cannot take the file: exit 2, nothing left behind.
  const std::string Blocked = Write ("regular-file", { 1 });
  EXPECT_EQ (Tool ("pack " + Fixture ("tool-x64.signed.efi") + " -o " + Blocked + "/image.bin").exit, 2);
  // The four entries are noise.bin, noise-image.bin from the last --allow-refused run, good.bin
  // and regular-file. A temporary file left by pack would make five.
  EXPECT_EQ (std::distance (fs::directory_iterator (mDir), fs::directory_iterator ()), 4);
}

TEST_F (ImageTool, RefusalsShowTheScreenTexts)
{
  const Bytes A = CompressStream (Pattern (2000));
  struct Case {
    const char   *name;
    Bytes        file;
    std::string  status;
    std::string  code;
    std::string  message;
  } Cases[] = {
    { "unsigned image", UnsignedIa32 (), "EFI_ACCESS_DENIED", "EFI ERROR CODE: 15", "Invalid firmware image!!!" },
    { "empty file", {}, "EFI_ACCESS_DENIED", "EFI ERROR CODE: 15", "Invalid firmware image!!!" },
    { "bad chunk after a good one", MakeContainer ({ { A, {} }, { BadStream (), {} } }, 2064), "EFI_INVALID_PARAMETER",
      "EFI ERROR CODE: 02", "Decompress failed!!!" },
    { "decompressed but unsigned", CompressImage (UnsignedX64 (), 4096), "EFI_ACCESS_DENIED", "EFI ERROR CODE: 15",
      "Invalid firmware image!!!" },
    // Signed, but the loader would zero 4 GiB for it: refused before it.
    { "a code section that wraps", WrapWithHeader (ToolWithWrappingSection ()), "EFI_ACCESS_DENIED", "EFI ERROR CODE: 15",
      "Invalid firmware image!!!" },
    { "a code section that wraps, compressed", CompressImage (ToolWithWrappingSection (), 4096), "EFI_ACCESS_DENIED",
      "EFI ERROR CODE: 15", "Invalid firmware image!!!" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const std::string File = Write ("case.bin", C.file);
    const ToolRun Text = Tool ("inspect " + File);
    EXPECT_EQ (Text.exit, 1);
    EXPECT_NE (Text.output.find (C.code), std::string::npos) << Text.output;
    EXPECT_NE (Text.output.find (C.message), std::string::npos) << Text.output;
    const auto J = nlohmann::json::parse (Tool ("inspect --json " + File).output, nullptr, false);
    EXPECT_EQ (J["status"], C.status);
    EXPECT_EQ (J["code_line"], C.code);
    EXPECT_EQ (J["message"], C.message);
    EXPECT_EQ (J["stages"][1]["verdict"], "not reached");
  }
}

// What the driver's form check says of an image, in the answer and in its
// text: the fault and where it lies.
TEST_F (ImageTool, InspectShowsTheFormFault)
{
  const ToolRun Text = Tool ("inspect " + Write ("broken.bin", ToolWithWrappingSection ()));
  EXPECT_EQ (Text.exit, 1);
  EXPECT_NE (Text.output.find ("pe form:     refused: section memory range (index 0)"), std::string::npos) << Text.output;
  const auto Broken = nlohmann::json::parse (Tool ("inspect --json " + Write ("broken.bin", ToolWithWrappingSection ())).output, nullptr, false);
  EXPECT_EQ (Broken["pe_form"], nlohmann::json ({ { "verdict", "refused" }, { "fault", "section memory range" }, { "index", 0 } }));
  const auto Sound = nlohmann::json::parse (Tool ("inspect --json " + Fixture ("tool-x64.signed.efi")).output, nullptr, false);
  EXPECT_EQ (Sound["pe_form"]["verdict"], "sound");
}

TEST_F (ImageTool, ExitTwoForUnreadableFilesAndBadCommandLines)
{
  EXPECT_EQ (Tool ("inspect " + Out ("missing.bin")).exit, 2);
  EXPECT_EQ (Tool ("inspect " + mDir.string ()).exit, 2);
  EXPECT_EQ (Tool ("inspect").exit, 2);
  EXPECT_EQ (Tool ("inspect --as nonsense " + Fixture ("tool-x64.signed.efi")).exit, 2);
  EXPECT_EQ (Tool ("frobnicate").exit, 2);
  EXPECT_EQ (Tool ("pack " + Out ("missing.efi") + " -o " + Out ("x.bin")).exit, 2);
  EXPECT_EQ (Tool ("--help").exit, 0);
  // --version needs no command and names the tool and the project's version.
  const auto Version = Tool ("--version");
  EXPECT_EQ (Version.exit, 0);
  EXPECT_EQ (Version.output, "vkflash-image 1.0\n");
}

// Only regular files of a bounded size are read, and only a regular file is
// ever replaced: anything else is exit 2 with a message that says what the
// path is, and stays what it was. Each command runs under a time limit, so a
// tool that waits on a FIFO fails the case instead of holding the test.
TEST_F (ImageTool, RefusesWhatIsNotARegularFile)
{
  const std::string Signed = Fixture ("tool-x64.signed.efi");
  const fs::path Fifo = mDir / "fifo";
  ASSERT_EQ (mkfifo (Fifo.c_str (), 0600), 0);
  // One byte past the capsule region the driver keeps for an image (0x2200
  // pages), sparse.
  const fs::path Huge = mDir / "huge.efi";
  {
    std::ofstream Create (Huge, std::ios::binary);
  }
  fs::resize_file (Huge, 0x2200000 + 1);
  const fs::path ToDevice = mDir / "to-device";
  fs::create_symlink ("/dev/null", ToDevice);
  const fs::path ToFile = mDir / "to-file";
  fs::create_symlink (mDir / "target.bin", ToFile);
  // A device node of the test's own (root may make one), so that a tool that
  // renames over devices damages nothing of the machine's.
  const fs::path Device = mDir / "null";
  const bool HaveDevice = mknod (Device.c_str (), S_IFCHR | 0600, makedev (1, 3)) == 0;
  struct Case {
    std::string  arguments;
    std::string  message;
  } Cases[] = {
    { "pack " + mDir.string () + " -o " + Out ("a.bin"), " is a directory" },
    { "pack " + Fifo.string () + " -o " + Out ("a.bin"), " is a FIFO" },
    { "pack /dev/zero -o " + Out ("a.bin"), " is a character device" },
    { "pack " + Huge.string () + " -o " + Out ("a.bin"), " is 35651585 bytes, larger than the 35651584-byte limit" },
    { "pack " + Signed + " -o " + Fifo.string (), "-o " + Fifo.string () + ": is a FIFO" },
    { "pack " + Signed + " -o " + ToDevice.string (), "-o " + ToDevice.string () + ": is a symbolic link" },
    { "pack " + Signed + " -o " + ToFile.string (), "-o " + ToFile.string () + ": is a symbolic link" },
    { "pack " + Signed + " -o " + (HaveDevice ? Device.string () : ToDevice.string ()),
      "-o " + (HaveDevice ? Device.string () + ": is a character device" : ToDevice.string () + ": is a symbolic link") },
    { "pack " + Signed + " -o " + mDir.string (), "-o " + mDir.string () + ": is a directory" },
    { "inspect " + Fifo.string (), " is a FIFO" },
    { "inspect /dev/zero", " is a character device" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.arguments);
    const ToolRun R = RunCommand ("timeout 60 " + std::string (VK_IMAGE_TOOL_PATH) + " " + C.arguments);
    EXPECT_EQ (R.exit, 2) << R.output;
    EXPECT_NE (R.output.find (C.message), std::string::npos) << R.output;
    EXPECT_EQ (R.output.find ("terminate"), std::string::npos) << R.output;
    EXPECT_FALSE (fs::exists (Out ("a.bin")));
    EXPECT_TRUE (fs::is_fifo (fs::symlink_status (Fifo)));
    EXPECT_TRUE (fs::is_symlink (fs::symlink_status (ToDevice)));
    EXPECT_TRUE (fs::is_symlink (fs::symlink_status (ToFile)));
    EXPECT_FALSE (fs::exists (mDir / "target.bin"));
    EXPECT_EQ (fs::is_character_file (fs::symlink_status (Device)), HaveDevice);
  }
  // Nothing but what the test made: no temporary file left beside a target.
  EXPECT_EQ (std::distance (fs::directory_iterator (mDir), fs::directory_iterator ()), HaveDevice ? 5 : 4);
  // A regular file at the target is replaced, and keeps its permissions.
  const std::string Earlier = Write ("earlier.bin", { 1, 2, 3 });
  fs::permissions (Earlier, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_EQ (Tool ("pack " + Signed + " -o " + Earlier).exit, 0);
  EXPECT_EQ (ReadFile (Earlier), FixtureFile ("tool-x64.signed.efi"));
  EXPECT_EQ (fs::status (Earlier).permissions (), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Files larger than the machine's memory (sparse here) are refused the way
// the driver refuses them on that machine, when its pool cannot hold the
// file, and the tool never loads them.
TEST_F (ImageTool, FilesLargerThanTheMachineAreRefusedUnread)
{
  // The first size is the largest a 32-bit length can hold, 4 GiB less one byte; the second is one
  // byte more than 1 GiB.
  for (const uint64_t Size : { uint64_t{ 0xFFFFFFFF }, uint64_t{ 0x40000001 } }) {
    SCOPED_TRACE (Size);
    const fs::path File = mDir / "huge.bin";
    {
      // The inner block closes the new, empty file before it is resized. Extending it writes no
      // data, so on a file system with sparse files it takes hardly any space.
      std::ofstream Create (File, std::ios::binary);
    }
    fs::resize_file (File, Size);
    const auto J = nlohmann::json::parse (Tool ("inspect --json " + File.string ()).output, nullptr, false);
    EXPECT_EQ (J["verdict"], "refused");
    // EFI_BUFFER_TOO_SMALL is error 5, hence the code 05 in the next check.
    EXPECT_EQ (J["status"], "EFI_BUFFER_TOO_SMALL");
    EXPECT_EQ (J["code_line"], "EFI ERROR CODE: 05");
    EXPECT_EQ (J["file_size"], Size);
    fs::remove (File);
  }
}

// Whatever the bytes, inspect answers 0 or 1 and never crashes or reads out
// of bounds (the tool is built with AddressSanitizer): truncations and
// mutations of a wrapped image and of a container, and plain noise.
TEST_F (ImageTool, AnyInputGetsAVerdict)
{
  const Bytes Wrapped = WrapWithHeader (SignedX64 (), 40);
  // The container holds the wrapped image, so its mutations can reach the decompression as well as
  // the header handling behind it.
  const Bytes Container = CompressImage (Wrapped, 2048);
  std::vector<Bytes> Inputs = { Bytes (1, 'M'), Bytes { 'M', 'Z' }, Bytes (64, 0xFF), Pattern (12), Pattern (5000) };
  uint32_t Seed = 99;
  // The seed is fixed, so an input number printed by a failure names the same bytes on the next
  // run.
  auto Next = [&Seed]() { return Seed = Seed * 1664525u + 1013904223u; };
  for (const Bytes *Base : { &Wrapped, &Container }) {
    for (int I = 0; I < 6; I++) {
      Bytes Input = *Base;
      if (I % 2 == 0) {
        // The remainder is always below the present size, so this really shortens the input,
        // possibly to nothing.
        Input.resize (Next () % Input.size ());
      } else {
        for (int Flip = 0; Flip < 3; Flip++) {
          // The changes stay within the first 400 bytes, or the whole input if it is shorter. The
          // mask on the right is drawn before the position on the left, and a mask of 0 leaves its
          // byte as it was.
          Input[Next () % std::min<size_t>(Input.size (), 400)] ^= static_cast<uint8_t>(Next ());
        }
      }
      Inputs.push_back (Input);
    }
  }
  for (size_t I = 0; I < Inputs.size (); I++) {
    // The five fixed inputs and six from each of the two bases make 17. Either verdict will do,
    // but the answer must be complete JSON.
    const ToolRun R = Tool ("inspect --json " + Write ("noise.bin", Inputs[I]));
    EXPECT_TRUE (R.exit == 0 || R.exit == 1) << "input " << I << ": " << R.output;
    const auto J = nlohmann::json::parse (R.output, nullptr, false);
    EXPECT_FALSE (J.is_discarded ()) << "input " << I << ": " << R.output;
  }
}

}  // namespace
}  // namespace vk::test

namespace vk::test {
namespace {

// The versions inspect shows are the ones the driver's tag readers find.
TEST_F (ImageTool, InspectShowsTheVersionTags)
{
  Bytes Image = FixtureFile ("tool-x64.signed.efi");
  const size_t Bvdt = Image.size ();
  // The tags go into 1024 zero bytes appended after the signed tool, so its own bytes stay as they
  // are.
  Image.resize (Bvdt + 1024, 0);
  auto Put = [&](size_t At, const std::string &Text) { std::memcpy (Image.data () + At, Text.c_str (), Text.size () + 1); };
  Put (Bvdt, "$BVDT");
  Put (Bvdt + 14, "V1.07");
  Put (Bvdt + 64, "$_VFLASH_EC");
  // The version text lies 412 bytes after the EC tag, as the BIOS text lies 14 bytes after its
  // own. This one ends at 64 + 412 + 9 = 485, well inside the added 1024 bytes.
  Put (Bvdt + 64 + 412, "EC 2.3.1");
  const ToolRun R = Tool ("inspect --json " + Write ("tagged.bin", Image));
  const auto J = nlohmann::json::parse (R.output, nullptr, false);
  ASSERT_FALSE (J.is_discarded ()) << R.output;
  EXPECT_EQ (J["versions"]["bios"], "V1.07");
  EXPECT_EQ (J["versions"]["ec"], "EC 2.3.1");
  EXPECT_EQ (J["versions"]["ec_image_present"], true);
  // No BIOS image tag was added, so no PD version can be formed and the text stays empty.
  EXPECT_EQ (J["versions"]["pd1"], "");
  EXPECT_NE (Tool ("inspect " + Write ("tagged.bin", Image)).output.find ("BIOS \"V1.07\""), std::string::npos);
}

}  // namespace
}  // namespace vk::test
