// Sweeps over whole update runs: every platform call of a run made to fail
// in turn, and the power cut before every platform call of a run followed
// by two more boots. Each outcome is checked for what the laptop's owner and
// the machine must never see: an ASSERT in a library the driver chose, the
// flash tool started without its capsule-file record, success published for
// an update that did not finish, a pending request dropped without a screen
// that says so, the flash tool run again without a request, and a record in
// flash that does not match where the power went.
//
// Every point is swept, one test per update run so that the runs go in
// parallel; VKFLASH_SAMPLED_SWEEP=1 runs a sample for a quick look (every
// operation's first, second, middle and last call; power cuts at a stride
// and around the record's write and erase).
#include <cstdlib>
#include <map>
#include <set>

#include "devices/FlashPart.h"
#include "scenario/Scenario.h"
#include "support/Harness.h"
#include <VkFlashNames.h>

extern "C" {
#include <Library/CapsuleFileRecordLib.h>
}

namespace vk::test {
namespace {

using nlohmann::json;

constexpr const char *kImagePath = vk::names::kImagePathUtf8;
constexpr const char *kSuccess = "0x0000000000000000";

bool FullSweep ()
{
  const char *Sampled = std::getenv ("VKFLASH_SAMPLED_SWEEP");
  return Sampled == nullptr || std::string (Sampled) != "1";
}

json Files (json Sample)
{
  return json::array ({ { { "files", json::array ({ { { "path", kImagePath }, { "sample_image", Sample } } }) } } });
}

// The update runs of the sweeps: the image on the ESP, the image in memory,
// secure-flash variables written through SMM, and an image with an EC part.
std::vector<std::pair<std::string, Scenario>> Runs ()
{
  const json Tool = { { "progress", json::array ({ 0, 50, 100 }) }, { "step_ms", 100 } };
  const json Pending = { { "update_pending", 1 } };
  const json Boots = json::array ({ { { "steps", json::array ({ { { "trigger", "update2" } } }) } } });
  auto Make = [&](json Machine) {
    Machine["flash_tool"] = Tool;
    if (!Machine.contains ("secure_flash_info")) {
      Machine["secure_flash_info"] = Pending;
    }
    return ParseScenario ({ { "machine", Machine }, { "boots", Boots } });
  };
  std::vector<std::pair<std::string, Scenario>> Out;
  Out.emplace_back ("file", Make ({ { "file_systems", Files ({ { "bios_version", "VK.01.00.0002" } }) } }));
  Out.emplace_back ("memory", Make ({ { "file_systems", json::array ({ { { "files", json::array ({ { { "path", kImagePath }, { "size", 512 }, { "fill", 0 } } }) } } }) },
                                     { "capsules", json::array ({ { { "address", "0x30000000" }, { "sample_image", json::object () } } }) } }));
  Out.emplace_back ("routed", Make ({ { "file_systems", Files (json::object ()) },
                                     { "smm", { { "variable_protocol", true }, { "write_gate", true } } } }));
  Out.emplace_back ("ec-image", Make ({ { "file_systems", Files ({ { "ec_version", "VK-EC 1.4.2" } }) } }));
  return Out;
}

// One boot as the sweep sees it.
struct Seen {
  json         report;
  std::string  assertion;      // the ASSERT that stopped the boot, if one did
  bool         pendingBefore = false;
  bool         pendingAfter  = false;
  bool         recordAfter   = false;   // a capsule-file record in flash when the boot was over
};

bool Pending (const Machine &M)
{
  const Bytes Info = InfoOf (M);
  return Info.size () >= sizeof (SECURE_FLASH_INFO)
         && reinterpret_cast<const SECURE_FLASH_INFO *>(Info.data ())->UpdatePending != 0;
}

bool RecordInFlash (const Machine &M)
{
  return M.flash.size () >= kRecordAreaOffset + sizeof (EFI_GUID)
         && std::memcmp (M.flash.data () + kRecordAreaOffset, &gCapsuleFileRecordGuid, sizeof (EFI_GUID)) == 0;
}

// Boots the run's machine Boots times; Rule applies to the first boot.
std::vector<Seen> Boot (const Scenario &S, const std::optional<FaultRule> &Rule, size_t Boots)
{
  Machine M (S.machine);
  for (const auto &[Vendor, Name, Attributes, Data] : S.variables) {
    M.variables.Put (Vendor, Name, Attributes, Data);
  }
  std::vector<Seen> Out;
  for (size_t I = 0; I < Boots; I++) {
    BootPlan Plan = S.boots[0];
    if (I == 0 && Rule) {
      Plan.faults.Add (*Rule);
    }
    Seen One;
    One.pendingBefore = Pending (M);
    try {
      One.report = M.RunBoot (Plan).report;
    } catch (const PlatformError &Error) {
      One.assertion = Error.what ();
    }
    One.pendingAfter = Pending (M);
    One.recordAfter  = RecordInFlash (M);
    Out.push_back (std::move (One));
    if (!Out.back ().assertion.empty ()) {
      break;
    }
  }
  return Out;
}

bool ToolEvent (const json &Report, const std::string &Event, const char *Status = nullptr)
{
  for (const auto &E : Report.value ("flash_tool", json::array ())) {
    if (E["event"] == Event && (Status == nullptr || E.value ("status", "") == Status)) {
      return true;
    }
  }
  return false;
}

bool ShowedErrorCode (const json &Report)
{
  for (const auto &T : Report.value ("texts", json::array ())) {
    if (T.value ("text", "").rfind ("EFI ERROR CODE", 0) == 0) {
      return true;
    }
  }
  return false;
}

// A run that returned may still hold only what the driver keeps on purpose,
// at most once each: the registry's blocks, the published flash map copy,
// the image file's buffer, the PD row buffer and the reserved capsule
// region. Anything else is a block a failure path forgot to free. A boot
// that ended in a reset or a power cut gave everything back with the boot.
size_t gReturnedRunsChecked = 0;

std::string HeldBeyondWhatIsKept (const json &Report)
{
  if (Report.value ("ended_by", "") != "returned") {
    return "";
  }
  gReturnedRunsChecked++;
  static const std::set<std::string> kRegistry = { "CheckpointConstructor", "CheckpointRegisterHandler", "CheckpointTrigger" };
  static const std::set<std::string> kKeptOnce = { "FlashDeviceMapConstructor", "ReadUpdateImageFile", "ReadPdVersionsFromImage" };
  const json &Held = Report["driver_memory_held"];
  std::map<std::string, size_t> Seen;
  for (const auto &Block : Held["pool"]) {
    const std::string Site = Block["site"];
    if (kRegistry.count (Site) == 0 && (kKeptOnce.count (Site) == 0 || ++Seen[Site] > 1)) {
      return "still held when the run returned: pool from " + Site + ", " + std::to_string (Block["size"].get<uint64_t> ()) + " bytes";
    }
  }
  for (const auto &Range : Held["pages"]) {
    const std::string Site = Range["site"];
    if (Site != "SecureFlashDriverEntry" || ++Seen["pages"] > 1) {
      return "still held when the run returned: pages from " + Site;
    }
  }
  return "";
}

// What must hold for every boot, whatever failed; "" when it does.
std::string Wrong (const Seen &B, std::set<std::string> &PrescribedAsserts)
{
  if (!B.assertion.empty ()) {
    // SmmLockBoxDxeLib and DxeServicesLib are the libraries the driver must
    // use; their ASSERTs on a failed service are documented, not mended here.
    if (B.assertion.find ("SmmLockBoxDxeLib") != std::string::npos || B.assertion.find ("DxeServicesLib") != std::string::npos) {
      PrescribedAsserts.insert (B.assertion.substr (0, B.assertion.find (':', B.assertion.find (':') + 1)));
      return "";
    }
    return "stopped: " + B.assertion;
  }
  const json &R = B.report;
  for (const auto &E : R.value ("flash_tool", json::array ())) {
    if (E["event"] == "start" && !E.value ("record_in_flash", false)) {
      return "the flash tool started without its capsule-file record";
    }
  }
  // A boot the power ended shows nothing more; what it had published is gone.
  const bool Finished = ToolEvent (R, "return", "EFI_SUCCESS");
  if (R.value ("update_status", json ()) == kSuccess && !Finished && R.value ("ended_by", "") != "power-cut") {
    return "success published for an update that did not finish";
  }
  if (B.pendingBefore && !B.pendingAfter && !ToolEvent (R, "return") && R.value ("ended_by", "") != "power-cut"
      && !ShowedErrorCode (R) && !R.value ("texts", json::array ()).empty ())
  {
    return "the pending request was dropped without a screen saying so";
  }
  if (ToolEvent (R, "start") && !B.pendingBefore) {
    return "the flash tool ran without a request";
  }
  return HeldBeyondWhatIsKept (R);
}

// Calls to sweep: all of 1..Count, or a sample of them.
std::vector<uint64_t> Points (uint64_t Count, uint64_t Samples, std::vector<uint64_t> Near = {})
{
  std::set<uint64_t> Out;
  if (FullSweep ()) {
    for (uint64_t K = 1; K <= Count; K++) {
      Out.insert (K);
    }
  } else {
    const uint64_t Stride = std::max<uint64_t> (1, Count / Samples);
    for (uint64_t K = 1; K <= Count; K += Stride) {
      Out.insert (K);
    }
    for (uint64_t K : { uint64_t{ 1 }, uint64_t{ 2 }, Count / 2, Count }) {
      Out.insert (K);
    }
    for (uint64_t At : Near) {
      for (uint64_t K = At > 1 ? At - 1 : 1; K <= At + 1; K++) {
        Out.insert (K);
      }
    }
  }
  std::vector<uint64_t> List;
  for (uint64_t K : Out) {
    if (K >= 1 && K <= Count) {
      List.push_back (K);
    }
  }
  return List;
}

// Where the map has a record area, the flash tool starts only once its
// record is in flash: a failed erase or write of the record leaves the tool
// unstarted, the run aborted and said so on the screen, and nothing flashed.
TEST (FaultSweep, ToolIsNotStartedWithoutItsRecord)
{
  const Scenario S = Runs ().front ().second;
  for (const char *Op : { "FlashErase", "FlashWrite" }) {
    SCOPED_TRACE (Op);
    FaultRule Rule;
    Rule.op     = Op;
    Rule.calls  = { 1 };
    Rule.status = EFI_DEVICE_ERROR;
    const Seen B = Boot (S, Rule, 1)[0];
    EXPECT_FALSE (ToolEvent (B.report, "start"));
    EXPECT_EQ (B.report["update_status"], "0x8000000000000015");  // EFI_ABORTED
    EXPECT_TRUE (ShowedErrorCode (B.report));
    EXPECT_FALSE (B.recordAfter);
  }
}

class FaultSweepOf : public ::testing::TestWithParam<size_t> {
protected:
  const std::pair<std::string, Scenario> &Run () const
  {
    static const std::vector<std::pair<std::string, Scenario>> All = Runs ();
    return All.at (GetParam ());
  }
};

TEST_P (FaultSweepOf, EveryFailingCall)
{
  std::set<std::string> Prescribed;
  size_t Points_ = 0;
  {
    const auto &[Name, S] = Run ();
    const std::vector<Seen> Clean = Boot (S, std::nullopt, 1);
    ASSERT_EQ (Clean[0].report["update_status"], kSuccess) << Name;
    for (const auto &[Op, Count] : Clean[0].report["platform_calls"].items ()) {
      const std::vector<uint64_t> Ks = Points (Count.get<uint64_t> (), 3);
      Points_ += Ks.size ();
      for (uint64_t K : Ks) {
        FaultRule Rule;
        Rule.op     = Op;
        Rule.calls  = { K };
        Rule.status = Op.rfind ("Flash", 0) == 0 || Op == "EcExchange" ? EFI_DEVICE_ERROR : EFI_OUT_OF_RESOURCES;
        const std::string Problem = Wrong (Boot (S, Rule, 1)[0], Prescribed);
        EXPECT_EQ (Problem, "") << Name << ": " << Op << " #" << K << " fails";
      }
    }
  }
  std::cout << "[ measured ] fault sweep, " << Run ().first << " run: " << Points_ << " points" << (FullSweep () ? " (full)" : " (sample)") << ", "
            << gReturnedRunsChecked << " returned runs checked for held memory\n";
  for (const std::string &A : Prescribed) {
    std::cout << "[ noted ] ASSERT in a prescribed library: " << A << "\n";
  }
}

TEST_P (FaultSweepOf, PowerCutBeforeEveryCall)
{
  std::set<std::string> Prescribed;
  size_t Points_ = 0;
  const uint64_t RecordArea = kFlashWindowBase + kRecordAreaOffset;
  {
    const auto &[Name, S] = Run ();
    const std::vector<Seen> Clean = Boot (S, std::nullopt, 1);
    ASSERT_EQ (Clean[0].report["update_status"], kSuccess) << Name;
    // The platform call that writes the record before the tool starts, and
    // the one that erases it after the tool returned.
    uint64_t Write = 0, Erase = 0;
    for (const auto &Op : Clean[0].report["flash_op_calls"]) {
      if (Op.value ("address", uint64_t{ 0 }) != RecordArea) {
        continue;
      }
      if (Op["op"] == "write" && Erase == 0) {
        Write = Op["call"];
      } else if (Op["op"] == "erase" && Write != 0) {
        Erase = Op["call"];
      }
    }
    ASSERT_NE (Write, 0u) << Name;
    ASSERT_GT (Erase, Write) << Name;
    uint64_t Total = 0;
    for (const auto &[Op, Count] : Clean[0].report["platform_calls"].items ()) {
      Total += Count.get<uint64_t> ();
    }
    const std::vector<uint64_t> Ns = Points (Total, 10, { Write, Erase });
    Points_ += Ns.size ();
    for (uint64_t N : Ns) {
      FaultRule Rule;
      Rule.op       = kAnyFaultOp;
      Rule.calls    = { N };
      Rule.powerCut = true;
      const std::vector<Seen> Boots = Boot (S, Rule, 3);
      SCOPED_TRACE (Name + ": power cut before platform call " + std::to_string (N));
      for (size_t B = 0; B < Boots.size (); B++) {
        EXPECT_EQ (Wrong (Boots[B], Prescribed), "") << "boot " << B;
      }
      ASSERT_EQ (Boots[0].report.value ("ended_by", ""), "power-cut");
      EXPECT_EQ (Boots[0].recordAfter, Write < N && N <= Erase) << "record in flash after the cut";
    }
  }
  std::cout << "[ measured ] power-cut sweep, " << Run ().first << " run: " << Points_ << " points, 3 boots each" << (FullSweep () ? " (full)" : " (sample)") << "\n";
  for (const std::string &A : Prescribed) {
    std::cout << "[ noted ] ASSERT in a prescribed library: " << A << "\n";
  }
}

std::string RunName (const ::testing::TestParamInfo<size_t> &Info)
{
  static const char *const kNames[] = { "File", "Memory", "Routed", "EcImage" };
  return kNames[Info.param];
}

// One test per run (the order of Runs ()), so that the runs sweep in parallel.
INSTANTIATE_TEST_SUITE_P (UpdateRuns, FaultSweepOf, ::testing::Range<size_t> (0, 4), RunName);

}  // namespace
}  // namespace vk::test
