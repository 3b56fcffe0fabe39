// The host AutoGen generator (platform/modules/gen_autogen.py) on small
// packages written here: the constructor order follows the library
// dependencies, the caller ID is the .inf's FILE_GUID, PCDs take the .dsc's
// value, and what EDK II's build would refuse is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Lib {
  std::string              name;
  std::string              constructor;   // empty: none
  std::vector<std::string> uses;
};

std::string Inf (const std::string &Name, const std::string &Kind, const std::string &Constructor,
                 const std::vector<std::string> &Uses, const std::string &Extra = {})
{
  std::string Text = "[Defines]\n  BASE_NAME = " + Name + "\n  FILE_GUID = 1BCB2DC3-C2EB-4BE1-8C15-F74721B8C477\n"
                     "  MODULE_TYPE = DXE_DRIVER\n  " + Kind + "\n";
  if (!Constructor.empty ()) {
    Text += "  CONSTRUCTOR = " + Constructor + "\n";
  }
  Text += "\n[Packages]\n  TestPkg/TestPkg.dec\n\n[LibraryClasses]\n";
  for (const auto &U : Uses) {
    Text += "  " + U + "  # a comment\n";
  }
  return Text + Extra;
}

struct Result {
  bool        ok = false;
  std::string c;
  std::string h;
};

// Writes the package, runs the generator on Module.inf and reads what it wrote.
Result Generate (const std::string &Case, const std::vector<Lib> &Libs, const std::vector<std::string> &ModuleUses,
                 const std::string &DscOrder, const std::string &Pcds = {})
{
  const fs::path Root = fs::temp_directory_path () / ("vkflash-autogen-" + Case + "-" + std::to_string (::getpid ()));
  fs::remove_all (Root);
  fs::create_directories (Root / "edk2");
  fs::create_directories (Root / "repo/TestPkg/Module");
  auto Write = [&](const fs::path &Path, const std::string &Text) {
    fs::create_directories (Path.parent_path ());
    std::ofstream (Path) << Text;
  };
  Write (Root / "repo/TestPkg/TestPkg.dec",
         "[PcdsFixedAtBuild]\n  gTestTokenSpaceGuid.PcdBase|0xFE000000|UINT64|0x1\n"
         "  gTestTokenSpaceGuid.PcdPort|0x80|UINT16|0x2\n");
  std::string Dsc = "[LibraryClasses]\n";
  std::istringstream Order (DscOrder);
  for (std::string Name; Order >> Name;) {
    Dsc += "  " + Name + "|TestPkg/" + Name + "/" + Name + ".inf\n";
  }
  Write (Root / "repo/Host.dsc", Dsc + "\n[PcdsFixedAtBuild]\n" + Pcds);
  for (const Lib &L : Libs) {
    Write (Root / "repo/TestPkg" / L.name / (L.name + ".inf"),
           Inf (L.name, "LIBRARY_CLASS = " + L.name, L.constructor, L.uses));
  }
  Write (Root / "repo/TestPkg/Module/Module.inf",
         Inf ("Module", "ENTRY_POINT = ModuleEntry", "", ModuleUses, "\n[Pcd]\n  gTestTokenSpaceGuid.PcdBase\n"));
  const std::string Command = "python3 " VK_SOURCE_DIR "/platform/modules/gen_autogen.py --dsc " +
                              (Root / "repo/Host.dsc").string () + " --inf " +
                              (Root / "repo/TestPkg/Module/Module.inf").string () + " --packages-path " +
                              (Root / "edk2").string () + ":" + (Root / "repo").string () + " autogen " +
                              (Root / "out").string () + " 2>/dev/null";
  Result R;
  R.ok = std::system (Command.c_str ()) == 0;
  auto Read = [](const fs::path &Path) {
    std::ifstream In (Path);
    std::stringstream S;
    S << In.rdbuf ();
    return S.str ();
  };
  R.c = Read (Root / "out/AutoGen.c");
  R.h = Read (Root / "out/AutoGen.h");
  fs::remove_all (Root);
  return R;
}

// The constructor calls of ProcessLibraryConstructorList, in order.
std::vector<std::string> Calls (const std::string &C)
{
  std::vector<std::string> Out;
  const size_t Begin = C.find ("ProcessLibraryConstructorList (");
  const size_t End   = C.find ("ProcessLibraryDestructorList (");
  std::istringstream Body (C.substr (Begin, End - Begin));
  for (std::string Line; std::getline (Body, Line);) {
    const size_t Paren = Line.find (" (ImageHandle, SystemTable);");
    if (Paren != std::string::npos) {
      Out.push_back (Line.substr (Line.find_first_not_of (' '), Paren - Line.find_first_not_of (' ')));
    }
  }
  return Out;
}

TEST (HostAutoGen, ConstructorsFollowTheLibraryDependencies)
{
  struct Case {
    const char               *name;
    std::vector<Lib>          libs;
    std::string               dscOrder;
    std::vector<std::string>  expected;
  };
  const std::vector<Case> Cases = {
    // Independent libraries run in the .dsc's order.
    { "listed", { { "A", "ACtor", {} }, { "B", "BCtor", {} } }, "B A", { "BCtor", "ACtor" } },
    // A library runs after one it lists, whatever the .dsc's order, also
    // through a library without a constructor.
    { "depends", { { "A", "ACtor", { "M" } }, { "M", "", { "B" } }, { "B", "BCtor", {} } }, "A M B",
      { "BCtor", "ACtor" } },
    // Libraries without constructors may list each other.
    { "circle", { { "A", "ACtor", { "M" } }, { "M", "", { "N" } }, { "N", "", { "M" } } }, "A M N", { "ACtor" } },
  };
  for (const Case &C : Cases) {
    // The module lists A alone, or every library when none lists another.
    std::vector<std::string> Uses = { "A" };
    if (C.libs[0].uses.empty ()) {
      Uses = { "A", "B" };
    }
    const Result R = Generate (C.name, C.libs, Uses, C.dscOrder);
    ASSERT_TRUE (R.ok) << C.name;
    EXPECT_EQ (Calls (R.c), C.expected) << C.name;
    EXPECT_NE (R.c.find ("gEfiCallerIdGuid   = { 0x1BCB2DC3, 0xC2EB, 0x4BE1, { 0x8C, 0x15, 0xF7, 0x47, 0x21, 0xB8, "
                         "0xC4, 0x77 } };"),
               std::string::npos)
        << C.name;
    EXPECT_NE (R.c.find ("return ModuleEntry (ImageHandle, SystemTable);"), std::string::npos) << C.name;
  }
}

TEST (HostAutoGen, RefusesWhatTheBuildWouldRefuse)
{
  // Two constructors that need each other first.
  EXPECT_FALSE (Generate ("cycle", { { "A", "ACtor", { "B" } }, { "B", "BCtor", { "A" } } }, { "A" }, "A B").ok);
  // A class the .dsc gives no instance of.
  EXPECT_FALSE (Generate ("missing", { { "A", "ACtor", { "B" } } }, { "A" }, "A").ok);
  // A PCD value its type cannot hold.
  EXPECT_FALSE (Generate ("range", { { "A", "", {} } }, { "A" }, "A", "  gTestTokenSpaceGuid.PcdBase|0x10000000000000000\n").ok);
}

TEST (HostAutoGen, PcdsTakeTheDscValueElseTheDecDefault)
{
  const Result Set = Generate ("pcdset", { { "A", "", {} } }, { "A" }, "A", "  gTestTokenSpaceGuid.PcdBase|0x60000000\n");
  ASSERT_TRUE (Set.ok);
  EXPECT_NE (Set.h.find ("#define _PCD_VALUE_PcdBase  0x60000000ULL"), std::string::npos);
  EXPECT_NE (Set.h.find ("#define _PCD_GET_MODE_64_PcdBase  _PCD_VALUE_PcdBase"), std::string::npos);
  const Result Default = Generate ("pcddefault", { { "A", "", {} } }, { "A" }, "A");
  ASSERT_TRUE (Default.ok);
  EXPECT_NE (Default.h.find ("#define _PCD_VALUE_PcdBase  0xFE000000ULL"), std::string::npos);
  // Only the PCDs the .inf files list.
  EXPECT_EQ (Default.h.find ("PcdPort"), std::string::npos);
}

}  // namespace
