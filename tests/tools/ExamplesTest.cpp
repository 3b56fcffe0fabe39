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
  // Per boot: the exit of each operating-system request, and the outcome
  // that the last status request read from SecureFlashResult.
  std::vector<std::vector<int>>  osExits = {};
  const char                     *lastOutcome = nullptr;
  const char                     *lastBiosAfter = nullptr;   // the BIOS version it read as installed after the run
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
    { "os-request.json", { "returned", "shutdown", "returned" }, { nullptr, Ok, nullptr }, { { 0, 0 }, {}, { 1 } }, "complete", "VK.01.00.0002" },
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
      const json Requests = Report["boots"][B].value ("os", json::object ()).value ("requests", json::array ());
      std::vector<int> Exits;
      for (const auto &R : Requests) {
        Exits.push_back (R["exit"]);
      }
      EXPECT_EQ (Exits, B < C.osExits.size () ? C.osExits[B] : std::vector<int>{}) << "boot " << B;
    }
    if (C.lastOutcome != nullptr) {
      // The run's boot reports the record it wrote, and the summary says it.
      for (const auto &Boot : Report["boots"]) {
        if (Boot.contains ("update_result") && Boot["update_result"]["written_in_this_boot"] == true) {
          EXPECT_EQ (Boot["update_result"]["outcome"], C.lastOutcome);
        }
      }
      std::ifstream SummaryFile (Dir / "summary.txt");
      const std::string Summary ((std::istreambuf_iterator<char> (SummaryFile)), std::istreambuf_iterator<char> ());
      EXPECT_NE (Summary.find (std::string ("recorded: SecureFlashResult: ") + C.lastOutcome), std::string::npos) << Summary;
      const json Last = Report["boots"].back ()["os"]["requests"].back ();
      EXPECT_EQ (Last["request"], "status");
      EXPECT_EQ (Last["answer"]["result"]["outcome"], C.lastOutcome) << Last.dump ();
      EXPECT_EQ (Last["answer"]["result"]["bios_version"]["after"], C.lastBiosAfter) << Last.dump ();
    }
  }
  fs::remove_all (Out);
}

}  // namespace
