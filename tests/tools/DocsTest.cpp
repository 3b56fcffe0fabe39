// The documentation against what the tools do: every option the tools offer
// and every scenario key the reader takes is described, the pictures under
// screens/ are exactly those the screen tests write, the README's links and
// pictures exist, and the scripts change the system through sudo when not
// run as root.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/Command.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = VK_SOURCE_DIR;

std::string ReadText (const fs::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (In), std::istreambuf_iterator<char> ());
}

std::string AllDocs ()
{
  std::string Text = ReadText (kSource / "README.md");
  for (const auto &Entry : fs::directory_iterator (kSource / "docs")) {
    if (Entry.path ().extension () == ".md") {
      Text += ReadText (Entry.path ());
    }
  }
  return Text;
}

std::string Output (const std::string &Command) { return vk::test::RunCommand (Command).output; }

std::set<std::string> Matches (const std::string &Text, const std::regex &Pattern, size_t Group = 1)
{
  std::set<std::string> Found;
  for (auto It = std::sregex_iterator (Text.begin (), Text.end (), Pattern); It != std::sregex_iterator (); ++It) {
    Found.insert ((*It)[Group].str ());
  }
  return Found;
}

TEST (Docs, EveryToolOptionIsDescribed)
{
  const std::string Docs = AllDocs ();
  const std::regex Option ("(--[a-z][a-z-]+)");
  for (const std::string &Help : { Output (std::string (VK_SIM_PATH) + " --help"), Output (std::string (VK_IMAGE_TOOL_PATH) + " pack --help"),
                                   Output (std::string (VK_IMAGE_TOOL_PATH) + " inspect --help"),
                                   Output (std::string (VK_REQUEST_TOOL_PATH) + " stage --help"),
                                   Output (std::string (VK_REQUEST_TOOL_PATH) + " status --help"),
                                   Output (std::string (VK_REQUEST_TOOL_PATH) + " cancel --help") }) {
    const std::set<std::string> Options = Matches (Help, Option);
    EXPECT_GE (Options.size (), 2u) << Help;
    for (const std::string &Name : Options) {
      if (Name != "--help") {
        EXPECT_NE (Docs.find ("`" + Name), std::string::npos) << Name << " is not described in README.md or docs/";
      }
    }
  }
}

// The keys the scenario reader knows, as its lists of known fields and its
// field tables name them, in every file of the reader.
TEST (Docs, EveryScenarioKeyIsDescribed)
{
  std::string Reader;
  for (const auto &Entry : fs::directory_iterator (kSource / "platform" / "scenario")) {
    if (Entry.path ().filename ().string ().rfind ("Scenario", 0) == 0 && Entry.path ().extension () == ".cpp") {
      Reader += ReadText (Entry.path ());
    }
  }
  std::set<std::string> Keys;
  for (const std::string &List : Matches (Reader, std::regex (R"(Known \([^;]*?\{([^}]*)\}\s*\))"))) {
    for (const std::string &Key : Matches (List, std::regex ("\"([^\"]+)\""))) {
      Keys.insert (Key);
    }
  }
  // A table's entries open with their key: { "key", reader }.
  size_t Tables = 0;
  for (const std::string &Table : Matches (Reader, std::regex (R"(Field<\w+> k\w+\[\] = \{([\s\S]*?)\n\};)"))) {
    Tables++;
    for (const std::string &Key : Matches (Table, std::regex (R"re((?:^|\n|, ) *\{ "([^"]+)")re"))) {
      Keys.insert (Key);
    }
  }
  // Finding no keys means the reader names its fields some other way and
  // this check has gone blind: that is a failure, not a reason to skip.
  ASSERT_FALSE (Keys.empty ()) << "no scenario keys found in platform/scenario/Scenario*.cpp";
  EXPECT_GE (Tables, 20u) << "the reader's field tables are not found";
  EXPECT_GE (Keys.size (), 150u) << "fewer scenario keys found than the reader knows";
  const std::string Docs = AllDocs ();
  for (const std::string &Key : Keys) {
    EXPECT_TRUE (Docs.find ("`" + Key + "`") != std::string::npos || Docs.find ("\"" + Key + "\"") != std::string::npos)
      << Key << " is not described in docs/";
  }
}

TEST (Docs, ReadmeLinksAndPicturesExist)
{
  const std::string Readme = ReadText (kSource / "README.md");
  const std::set<std::string> Targets = Matches (Readme, std::regex (R"(\]\(([^)#]+)\))"));
  EXPECT_FALSE (Targets.empty ());
  for (const std::string &Target : Targets) {
    EXPECT_TRUE (fs::exists (kSource / Target)) << Target;
  }
  // Every folder the README's layout names exists: a row's first path from
  // the top of the tree, the plain names after it somewhere below that path.
  auto Below = [](const fs::path &Root, const std::string &Name) {
    std::error_code Error;
    for (auto It = fs::recursive_directory_iterator (Root, Error); !Error && It != fs::recursive_directory_iterator (); It.increment (Error)) {
      if (It->is_directory () && It->path ().filename () == fs::path (Name).parent_path ().filename ()) {
        return true;
      }
    }
    return false;
  };
  size_t Named = 0;
  std::istringstream Lines (Readme);
  for (std::string Line; std::getline (Lines, Line);) {
    if (Line.rfind ("| `", 0) != 0) {
      continue;
    }
    fs::path Root;
    static const std::regex kSpan ("`([^`]+)`");
    for (auto It = std::sregex_iterator (Line.begin (), Line.end (), kSpan); It != std::sregex_iterator (); ++It) {
      std::istringstream Words ((*It)[1].str ());
      for (std::string Word; Words >> Word;) {
        if (!std::regex_match (Word, std::regex ("[A-Za-z][A-Za-z/]*/"))) {
          continue;
        }
        Named++;
        const bool FromTop = Root.empty () || Word.find ('/') != Word.size () - 1;
        if (FromTop) {
          EXPECT_TRUE (fs::is_directory (kSource / Word)) << Word << " is named in README.md but does not exist";
          if (Root.empty ()) {
            Root = kSource / Word;
          }
        } else {
          EXPECT_TRUE (Below (Root, Word)) << Word << " is named in README.md but is not under " << Root;
        }
      }
    }
  }
  EXPECT_GT (Named, 5u);
}

// The committed pictures are what the screen tests write now, no more and no
// fewer (the tests run again here, into a folder of their own).
TEST (Docs, CommittedScreensAreThoseTheTestsWrite)
{
  const fs::path Fresh = fs::temp_directory_path () / ("vkflash-screens-" + std::to_string (getpid ()));
  fs::remove_all (Fresh);
  char Self[4096] = {};
  ASSERT_GT (readlink ("/proc/self/exe", Self, sizeof (Self) - 1), 0);
  const std::string Command = "VKFLASH_SCREENS_DIR=" + Fresh.string () + " " + Self + " --gtest_filter='Screens.*' >/dev/null 2>&1";
  const int Status = std::system (Command.c_str ());
  ASSERT_TRUE (WIFEXITED (Status) && WEXITSTATUS (Status) == 0) << Command;
  auto Pictures = [](const fs::path &Root) {
    std::set<std::string> Files;
    for (const auto &Entry : fs::recursive_directory_iterator (Root)) {
      if (Entry.is_regular_file ()) {
        Files.insert (fs::relative (Entry.path (), Root).string ());
      }
    }
    return Files;
  };
  EXPECT_EQ (Pictures (kSource / "screens"), Pictures (Fresh));
  fs::remove_all (Fresh);
}

// "As root, or with sudo": every command of the scripts that changes the
// system's packages or apt sources goes through $SUDO, which is sudo when
// the script does not run as root ("$SUDO env NAME=value ... apt-get" keeps
// the variables that sudo would drop).
TEST (Docs, ScriptsUseSudoWhenNotRoot)
{
  const std::regex Changes (R"((apt-get (update|install))|(> */etc/)|(tee +/etc/))");
  for (const auto &Entry : fs::recursive_directory_iterator (kSource / "scripts")) {
    if (!Entry.is_regular_file ()) {
      continue;
    }
    const std::string Text = ReadText (Entry.path ());
    bool Changing = false;
    std::istringstream Lines (Text);
    std::string Line;
    while (std::getline (Lines, Line)) {
      if (Line.find ('#') == 0 || !std::regex_search (Line, Changes)) {
        continue;
      }
      Changing = true;
      for (auto It = std::sregex_iterator (Line.begin (), Line.end (), Changes); It != std::sregex_iterator (); ++It) {
        const std::string Before = Line.substr (0, static_cast<size_t>(It->position ()));
        static const std::regex Sudo (R"(\$SUDO (env( [A-Z_]+=[^ ]*)+ )?$)");
        EXPECT_TRUE (std::regex_search (Before, Sudo)) << Entry.path ().filename () << ": " << Line;
      }
    }
    if (Changing) {
      EXPECT_NE (Text.find ("SUDO=; [ \"$(id -u)\" = 0 ] || SUDO=sudo"), std::string::npos) << Entry.path ().filename ();
    }
  }
}

}  // namespace
