// The identity each module image carries is the one its .inf declares: the
// host AutoGen is generated from the .inf, as EDK II's build generates it.
#include "support/Harness.h"

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

namespace vk::test {
namespace {

// Compares two values compiled into each loaded module, its caller GUID and its base name, with
// the FILE_GUID and BASE_NAME lines of its .inf in the source tree. InfDefine reads the .inf side
// while the test runs, and Module::Symbol gives the address of the compiled side. GuidText and
// Upper bring both GUIDs to the same upper-case text.
std::string InfDefine (const std::string &Inf, const std::string &Key)
{
  std::ifstream In (std::string (VK_SOURCE_DIR) + "/" + Inf);
  std::stringstream Text;
  Text << In.rdbuf ();
  std::smatch Match;
  // Match holds iterators into this string, so the string has to be named and outlive it.
  const std::string All = Text.str ();
  // The key must be the first word on its line, so a longer name ending in it does not match. The
  // value stops at the first white space.
  EXPECT_TRUE (std::regex_search (All, Match, std::regex ("\\n\\s*" + Key + "\\s*=\\s*(\\S+)"))) << Inf << " " << Key;
  return Match.size () > 1 ? Match[1].str () : std::string ();
}

std::string GuidText (const EFI_GUID &G)
{
  // The text takes 36 characters and a NUL, so 40 bytes are enough.
  char Text[40];
  std::snprintf (Text, sizeof (Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                 G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

std::string Upper (std::string S)
{
  for (char &C : S) {
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    C = static_cast<char>(std::toupper (static_cast<unsigned char>(C)));
  }
  return S;
}

TEST (ModuleIdentity, CallerIdAndBaseNameAreTheInfs)
{
  struct Case {
    const char *module;
    const char *inf;
  };
  const Case Cases[] = {
    { "SecureFlashDxe", "VkFlashPkg/SecureFlashDxe/SecureFlashDxe.inf" },
    { "CheckpointTriggerDxe", "platform/modules/CheckpointTriggerDxe.inf" },
  };
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    for (const Case &C : Cases) {
      Module *Image = Bt.FindModule (C.module);
      ASSERT_NE (Image, nullptr) << C.module;
      const auto *CallerId = static_cast<const EFI_GUID *>(Image->Symbol ("gEfiCallerIdGuid"));
      // The symbol is a pointer variable, so its address is a pointer to a pointer and is
      // dereferenced once for the string.
      const auto *BaseName = static_cast<CHAR8 *const *>(Image->Symbol ("gEfiCallerBaseName"));
      ASSERT_NE (CallerId, nullptr) << C.module;
      ASSERT_NE (BaseName, nullptr) << C.module;
      EXPECT_EQ (GuidText (*CallerId), Upper (InfDefine (C.inf, "FILE_GUID"))) << C.module;
      EXPECT_STREQ (*BaseName, InfDefine (C.inf, "BASE_NAME").c_str ()) << C.module;
    }
  });
}

}  // namespace
}  // namespace vk::test
