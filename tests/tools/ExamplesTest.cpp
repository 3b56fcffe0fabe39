// The example scenarios of the documentation, run by vkflash-sim as a person
// would run them: each must stay valid and end the way its description says.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Expected {
  const char               *file;
  std::vector<std::string>  endedBy;     // per boot
  std::vector<json>         status;      // per boot: update_status
};

TEST (Examples, RunAsDocumented)
{
  const json Ok = "0x0000000000000000";
  const json Aborted = "0x8000000000000015";
  const Expected Cases[] = {
    { "default-update.json", { "shutdown", "returned" }, { Ok, nullptr } },
    { "memory-capsule.json", { "shutdown" }, { Ok } },
    { "image-missing.json", { "returned" }, { "0x800000000000003C" } },
    { "power-refused.json", { "returned" }, { Aborted } },
    { "tool-fails.json", { "reset" }, { Aborted } },
    { "cold-reboot.json", { "cold-reboot" }, { Ok } },
    { "power-cut.json", { "power-cut", "returned" }, { Ok, nullptr } },
    { "routed-no-update.json", { "returned" }, { nullptr } },
    { "returns-without-reset.json", { "returned" }, { Aborted } },
    { "foreign-request.json", { "returned", "returned" }, { nullptr, nullptr } },
  };
  size_t Seen = 0;
  for (const auto &Entry : fs::directory_iterator (VK_EXAMPLES_DIR)) {
    Seen += Entry.path ().extension () == ".json";
  }
  EXPECT_EQ (Seen, sizeof (Cases) / sizeof (Cases[0])) << "every example has its expectation here";
  const fs::path Out = fs::temp_directory_path () / ("vkflash-examples-" + std::to_string (getpid ()));
  for (const Expected &C : Cases) {
    SCOPED_TRACE (C.file);
    const fs::path Dir = Out / C.file;
    const std::string Command = std::string (VK_SIM_PATH) + " -q -o " + Dir.string () + " " + VK_EXAMPLES_DIR + "/" + C.file;
    const int Status = std::system (Command.c_str ());
    ASSERT_TRUE (WIFEXITED (Status) && WEXITSTATUS (Status) == 0) << Command;
    std::ifstream In (Dir / "report.json");
    const json Report = json::parse (In);
    ASSERT_EQ (Report["boots"].size (), C.endedBy.size ());
    for (size_t B = 0; B < C.endedBy.size (); B++) {
      EXPECT_EQ (Report["boots"][B]["ended_by"], C.endedBy[B]) << "boot " << B;
      EXPECT_EQ (Report["boots"][B]["update_status"], C.status[B]) << "boot " << B;
    }
  }
  fs::remove_all (Out);
}

}  // namespace
