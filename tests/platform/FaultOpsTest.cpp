// Every operation the platform checks its fault plan for is one a scenario's
// fault may name, so that no fault rule is refused that could fire.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "core/Faults.h"

namespace {

namespace fs = std::filesystem;

TEST (FaultOps, EveryCheckedOperationIsKnown)
{
  const std::regex Check (R"re(faults\.Check \("([A-Za-z0-9]+)")re");
  size_t Found = 0;
  for (const auto &Entry : fs::recursive_directory_iterator (fs::path (VK_EXAMPLES_DIR) / ".." / "platform")) {
    if (Entry.path ().extension () != ".cpp") {
      continue;
    }
    std::ifstream In (Entry.path ());
    const std::string Text ((std::istreambuf_iterator<char> (In)), {});
    for (std::sregex_iterator It (Text.begin (), Text.end (), Check), End; It != End; ++It) {
      Found++;
      EXPECT_TRUE (vk::platform::IsFaultOp ((*It)[1].str ())) << (*It)[1].str () << " in " << Entry.path ();
    }
  }
  EXPECT_GT (Found, 20u);
  EXPECT_TRUE (vk::platform::IsFaultOp ("FlashErase"));
  EXPECT_FALSE (vk::platform::IsFaultOp ("AllocPool"));
}

}  // namespace
