// Connection of the consoles and all controllers before an update, on the
// virtual platform's driver-binding model.
#include "support/Consoles.h"

extern "C" {
#include <Protocol/SimpleTextOut.h>
#include <Guid/UpdateCheckpoints.h>
}

namespace vk::test {
namespace {


// The status returned by ConnectDefaultConsoles, kept apart from the report of the boot around it.
struct Outcome {
  EFI_STATUS      status = EFI_SUCCESS;
  nlohmann::json  report;
};

// One boot without a pending update in which the test calls
// ConnectDefaultConsoles itself.
Outcome RunConnect (Machine &M, const std::function<void (Boot &)> &Before = {}, const std::function<void (Boot &)> &After = {})
{
  Outcome Result;
  Result.report = M.RunBoot ({}, [&](Boot &Bt) {
    if (Before) {
      Before (Bt);
    }
    Result.status = Driver (Bt, seam::ConnectDefaultConsoles) ();
    if (After) {
      After (Bt);
    }
  }).report;
  return Result;
}

std::vector<uint64_t> PostCodes (const nlohmann::json &Report)
{
  // A report without the key means no POST code was sent, and yields an empty list instead of an
  // exception.
  return Report.value ("post_codes", std::vector<uint64_t>{});
}

TEST (DeviceConnection, DefaultLaptopConnectsAllThreeConsoles)
{
  Machine M{ MachineConfig{} };
  Outcome R = RunConnect (M, {}, [](Boot &Bt) {
    EFI_SYSTEM_TABLE *St = Bt.SystemTable ();
    EXPECT_NE (St->ConIn, nullptr);
    EXPECT_NE (St->ConOut, nullptr);
    EXPECT_NE (St->StdErr, nullptr);
    EXPECT_NE (St->ConOut, St->StdErr);  // the graphics console comes first in "ConOut"
  });
  EXPECT_EQ (R.status, EFI_SUCCESS);
  EXPECT_EQ (PostCodes (R.report), (std::vector<uint64_t>{ 0x216, 0x217, 0x218 }));
  // Every instance connected, so nothing was pruned and the default value is unchanged.
  EXPECT_EQ (ConsoleVariable (M, u"ConOut")->data, PathValue ({ kGop, kTerminal }));
}

TEST (DeviceConnection, ConOutAbsentStopsBeforeErrOut)
{
  // "ConOut" is left out on purpose, while "ConIn" and "ErrOut" name a terminal.
  Machine M{ WithConsoleVariables ({ { "ConIn", { kTerminal } }, { "ErrOut", { kTerminal } } }) };
  Outcome R = RunConnect (M, {}, [](Boot &Bt) {
    // Even the input console stays unset: the early stop comes before the system table is filled
    // in.
    EXPECT_EQ (Bt.SystemTable ()->ConIn, nullptr);
    EXPECT_EQ (Bt.SystemTable ()->StdErr, nullptr);
  });
  // An absent variable gives EFI_UNSUPPORTED, unlike EFI_NOT_FOUND for a variable whose instances
  // all fail to connect.
  EXPECT_EQ (R.status, EFI_UNSUPPORTED);
  // Both "ConOut" checkpoints are triggered even though there was nothing to connect between them.
  EXPECT_EQ (TriggerCount (R.report, gConOutBeforeConnectCheckpointGuid), 1u);
  EXPECT_EQ (TriggerCount (R.report, gConOutAfterConnectCheckpointGuid), 1u);
  EXPECT_EQ (PostCodes (R.report), (std::vector<uint64_t>{ 0x216, 0x217 }));
}

// The four checkpoints, in order, between the POST codes.
std::vector<std::string> *gSeen = nullptr;
// Defines a handler that logs its name with the number of POST codes sent so far, read from the
// running boot. That number places the checkpoint between two codes. gSeen must be set before such
// a handler can run.
#define VK_SEEN_HANDLER(Name)                                                                 \
  EFI_STATUS EFIAPI Seen##Name (EFI_EVENT, VOID *)                                            \
  {                                                                                           \
    gSeen->push_back (#Name " after " + std::to_string (PostCodes (Boot::Active ().record.extra).size ())); \
    return EFI_SUCCESS;                                                                       \
  }
VK_SEEN_HANDLER (BeforeConIn)
VK_SEEN_HANDLER (AfterConIn)
VK_SEEN_HANDLER (BeforeConOut)
VK_SEEN_HANDLER (AfterConOut)

TEST (DeviceConnection, CheckpointsAndPostCodesInOrder)
{
  std::vector<std::string> Seen;
  gSeen = &Seen;
  Machine M{ MachineConfig{} };
  RunConnect (M, [](Boot &Bt) {
    auto *Register = Driver (Bt, seam::CheckpointRegisterHandler);
    VOID *Handle   = nullptr;
    // Registered out of order on purpose: the triggers decide the order.
    Register (&gConOutAfterConnectCheckpointGuid, SeenAfterConOut, 8, &Handle);
    Register (&gConInBeforeConnectCheckpointGuid, SeenBeforeConIn, 8, &Handle);
    Register (&gConOutBeforeConnectCheckpointGuid, SeenBeforeConOut, 8, &Handle);
    Register (&gConInAfterConnectCheckpointGuid, SeenAfterConIn, 8, &Handle);
  });
  gSeen = nullptr;
  EXPECT_EQ (Seen, (std::vector<std::string>{ "BeforeConIn after 1", "AfterConIn after 1", "BeforeConOut after 2", "AfterConOut after 2" }));
}

// A USB short-form instance reaches every USB host controller, whatever its
// programming interface, and stays in the variable.
TEST (DeviceConnection, UsbShortFormConnectsHostControllers)
{
  struct Case {
    const char *name;
    uint32_t    classCode;
    EFI_STATUS  conIn;
  } Cases[] = {
    { "xHCI", 0x0C0330, EFI_SUCCESS },
    { "OHCI", 0x0C0310, EFI_SUCCESS },
    { "not USB", 0x0C0500, EFI_NOT_FOUND },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config = WithConsoleVariables ({ { "ConIn", { kUsbClass } }, { "ConOut", { kGop } } });
    Config.pci[1].classCode = C.classCode;
    Machine    M{ Config };
    EFI_STATUS ConIn = EFI_SUCCESS;
    nlohmann::json Report = M.RunBoot ({}, [&](Boot &Bt) {
      ConIn = Driver (Bt, seam::ConnectConsoleVariable) (const_cast<CHAR16 *>(
        reinterpret_cast<const CHAR16 *>(u"ConIn")));
    }).report;
    EXPECT_EQ (ConIn, C.conIn);
    EXPECT_EQ (ConsoleVariable (M, u"ConIn")->data, PathValue ({ kUsbClass }));
    const size_t Offered = CountWhere (Report, "connect_calls", "handle", "PciRoot(0x0)/Pci(0x14,0x0)");
    EXPECT_EQ (Offered, C.conIn == EFI_SUCCESS ? 1u : 0u);
    if (Offered == 1) {
      EXPECT_EQ (Report["connect_calls"][0]["remaining"], "UsbHID(0xFFFF,0xFFFF,0x1,0x1)");
      EXPECT_EQ (Report["connect_calls"][0]["recursive"], false);
      EXPECT_EQ (Report["devices_created"].back (), "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x2,0x0)");
    }
  }
}

// An instance that does not connect is removed, the last instance's failure
// is the result, and a failed "ConOut" stops before "ErrOut".
TEST (DeviceConnection, FailingInstancesArePruned)
{
  // "conOut" is the value before the boot and "left" the instances expected afterwards.
  struct Case {
    const char               *name;
    std::vector<std::string> conOut;
    std::vector<std::string> left;   // empty: the variable is deleted
    EFI_STATUS               status;
  } Cases[] = {
    { "second of two missing", { kGop, kMissing }, { kGop }, EFI_NOT_FOUND },
    { "first of two missing", { kMissing, kGop }, { kGop }, EFI_SUCCESS },
    { "only instance missing", { kMissing }, {}, EFI_NOT_FOUND },
    { "both instances of one device", { kMissing, kMissing }, {}, EFI_NOT_FOUND },
    { "a shorter instance takes the longer with it", { kGop, "PciRoot(0x0)/Pci(0x1,0x0)/AcpiAdr(0x80010100)/Ctrl(0x0)" }, {},
      EFI_NOT_FOUND },
    { "an empty instance removes only itself", { kGop, "" }, { kGop }, EFI_NOT_FOUND },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithConsoleVariables ({ { "ConIn", { kTerminal } }, { "ErrOut", { kTerminal } } }) };
    // Stored directly so that the attributes are known: 7 is non-volatile, boot service and
    // runtime access together. The rewrite after pruning has to keep them.
    M.variables.Put (gEfiGlobalVariableGuid, u"ConOut", 7, PathValue (C.conOut));
    Outcome R = RunConnect (M);
    // The status follows the last instance, not the number that connected. A good instance
    // followed by a missing one gives EFI_NOT_FOUND, while the reverse order gives EFI_SUCCESS,
    // and both leave the same value.
    EXPECT_EQ (R.status, C.status);
    const Variable *ConOut = ConsoleVariable (M, u"ConOut");
    if (C.left.empty ()) {
      EXPECT_EQ (ConOut, nullptr);
    } else {
      ASSERT_NE (ConOut, nullptr);
      // Pruning can reach beyond the failing instance: when the path ending in Ctrl(0x0) fails,
      // the shorter path it extends goes too and the variable is deleted. An empty instance
      // removes nothing else.
      EXPECT_EQ (ConOut->data, PathValue (C.left));
      EXPECT_EQ (ConOut->attributes, 7u);
    }
    // An error ends the run after 0x216 and 0x217; otherwise 0x218 for "ErrOut" follows.
    EXPECT_EQ (PostCodes (R.report).size (), EFI_ERROR (C.status) ? 2u : 3u);
  }
}

// "ConIn" and "ErrOut" failures are ignored; a failed rewrite keeps the value.
TEST (DeviceConnection, IgnoredFailures)
{
  Machine M{ WithConsoleVariables ({ { "ConIn", { kMissing } }, { "ConOut", { kGop } }, { "ErrOut", { kMissing } } }) };
  BootPlan Plan;
  FaultRule Rule = Fault ("SetVariable", {});
  Rule.guid = gEfiGlobalVariableGuid;
  Plan.faults.Add (Rule);
  EFI_STATUS Status = EFI_ABORTED;
  nlohmann::json Report = M.RunBoot (Plan, [&](Boot &Bt) { Status = Driver (Bt, seam::ConnectDefaultConsoles) (); }).report;
  EXPECT_EQ (Status, EFI_SUCCESS);
  EXPECT_EQ (PostCodes (Report).size (), 3u);
  EXPECT_EQ (ConsoleVariable (M, u"ConIn")->data, PathValue ({ kMissing }));
  EXPECT_EQ (ConsoleVariable (M, u"ErrOut")->data, PathValue ({ kMissing }));
}

// Out of memory while taking "ConOut" apart: the variable keeps its value.
// Its 30 bytes are allocated three times: the value, the instance, the copy
// that is walked.
TEST (DeviceConnection, AllocationFailuresKeepTheVariable)
{
  struct Case {
    const char *name;
    uint64_t    call;
    EFI_STATUS  status;
  } Cases[] = {
    { "value", 1, EFI_UNSUPPORTED },
    { "instance", 2, EFI_UNSUPPORTED },
    { "copy to walk", 3, EFI_NOT_FOUND },  // no instance connected
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithConsoleVariables ({ { "ConOut", { kGop } } }) };
    ASSERT_EQ (ConsoleVariable (M, u"ConOut"), nullptr);
    M.variables.Put (gEfiGlobalVariableGuid, u"ConOut", 7, PathValue ({ kGop }));
    ASSERT_EQ (PathValue ({ kGop }).size (), 30u);
    BootPlan Plan;
    Plan.faults.Add (Fault ("AllocatePool", { C.call }, 30));
    EFI_STATUS Status = EFI_SUCCESS;
    nlohmann::json Report = M.RunBoot (Plan, [&](Boot &Bt) {
      Status = Driver (Bt, seam::ConnectConsoleVariable) (const_cast<CHAR16 *>(
        reinterpret_cast<const CHAR16 *>(u"ConOut")));
    }).report;
    EXPECT_EQ (Report["faults_fired"].size (), 1u);
    EXPECT_FALSE (Report.contains ("connect_calls"));
    EXPECT_EQ (Status, C.status);
    ASSERT_NE (ConsoleVariable (M, u"ConOut"), nullptr);
    EXPECT_EQ (ConsoleVariable (M, u"ConOut")->data, PathValue ({ kGop }));
  }
}

uint32_t HeaderCrc (EFI_SYSTEM_TABLE *St)
{
  EFI_SYSTEM_TABLE Copy = *St;
  // The UEFI table checksum is defined with its own field taken as zero. Working on a copy leaves
  // the live header untouched.
  Copy.Hdr.CRC32        = 0;
  uint32_t Crc          = 0;
  St->BootServices->CalculateCrc32 (&Copy, St->Hdr.HeaderSize, &Crc);
  return Crc;
}

// The first call fills the fields and recomputes the checksum; a second call
// finds them as they should be and leaves the header alone.
TEST (DeviceConnection, SystemTableChecksum)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [](Boot &Bt) {
    auto            *Connect = Driver (Bt, seam::ConnectDefaultConsoles);
    EFI_SYSTEM_TABLE *St     = Bt.SystemTable ();
    ASSERT_EQ (Connect (), EFI_SUCCESS);
    EXPECT_NE (St->ConsoleOutHandle, nullptr);
    EXPECT_EQ (St->Hdr.CRC32, HeaderCrc (St));
    const auto Fields = std::make_tuple (St->ConsoleInHandle, St->ConIn, St->ConsoleOutHandle, St->ConOut, St->StandardErrorHandle, St->StdErr);
    St->Hdr.CRC32 = 0x12345678;
    ASSERT_EQ (Connect (), EFI_SUCCESS);
    EXPECT_EQ (St->Hdr.CRC32, 0x12345678u);
    EXPECT_EQ (Fields, std::make_tuple (St->ConsoleInHandle, St->ConIn, St->ConsoleOutHandle, St->ConOut, St->StandardErrorHandle, St->StdErr));
  });
}

// A node whose driver comes only with a dispatch: at TPL_APPLICATION the
// dispatcher runs and the path connects; above it the instance fails at once.
TEST (DeviceConnection, DispatcherOnlyAtApplicationLevel)
{
  for (EFI_TPL Tpl : { TPL_APPLICATION, TPL_CALLBACK }) {
    SCOPED_TRACE (Tpl);
    MachineConfig Config = WithConsoleVariables ({ { "ConOut", { kGop } } });
    Config.consoles.devices[0].afterDispatch = 1;
    Config.dispatch.count = 1;
    Machine    M{ Config };
    EFI_STATUS Status = EFI_SUCCESS;
    nlohmann::json Report = M.RunBoot ({}, [&](Boot &Bt) {
      const EFI_TPL Old = Bt.events.Raise (Tpl);
      Status = Driver (Bt, seam::ConnectConsoleVariable) (const_cast<CHAR16 *>(
        reinterpret_cast<const CHAR16 *>(u"ConOut")));
      Bt.events.Restore (Old);
    }).report;
    if (Tpl == TPL_APPLICATION) {
      EXPECT_EQ (Status, EFI_SUCCESS);
      ASSERT_EQ (Report["dispatch_calls"].size (), 1u);
      EXPECT_EQ (Report["dispatch_calls"][0]["status"], "EFI_SUCCESS");
      EXPECT_NE (ConsoleVariable (M, u"ConOut"), nullptr);
    } else {
      EXPECT_EQ (Status, EFI_NOT_FOUND);
      EXPECT_FALSE (Report.contains ("dispatch_calls"));
      EXPECT_EQ (ConsoleVariable (M, u"ConOut"), nullptr);
    }
  }
}

// The checkpoint handler: consoles first, then every handle recursively and
// the dispatcher until it finds nothing.
TEST (DeviceConnection, ConnectAllRunsDispatcherUntilNothingLeft)
{
  MachineConfig Config;
  Config.dispatch.count = 2;
  ConsoleDeviceSpec Late;
  Late.path          = "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)";
  // The late device needs both successful dispatches, so it can appear only if the handler
  // connects again after the second one.
  Late.afterDispatch = 2;
  Config.consoles.devices.push_back (Late);
  Machine M{ Config };
  SetInfo (M, InfoBytes (0, 0, 1, 0));
  BootPlan Plan;
  // The checkpoint is triggered twice, but the expectations fit a single run: three dispatches and
  // three POST codes. A second full run would add to both.
  Plan.steps = { Trigger (gUpdateCheckpoint2Guid), Trigger (gUpdateCheckpoint2Guid) };
  nlohmann::json Report = M.RunBoot (Plan).report;
  std::vector<std::string> Dispatches;
  for (const auto &Call : Report["dispatch_calls"]) {
    Dispatches.push_back (Call["status"]);
  }
  // Two dispatches find something; the third returns EFI_NOT_FOUND, which ends the loop.
  EXPECT_EQ (Dispatches, (std::vector<std::string>{ "EFI_SUCCESS", "EFI_SUCCESS", "EFI_NOT_FOUND" }));
  EXPECT_EQ (PostCodes (Report).size (), 3u);
  EXPECT_EQ (Report["devices_created"].back (), Late.path);
  size_t Recursive = 0;
  for (const auto &Call : Report["connect_calls"]) {
    // The comparison adds 1 for a recursive call and 0 otherwise.
    Recursive += Call["recursive"] == true;
  }
  EXPECT_GT (Recursive, 0u);
}

// The caller's path ends after one node while the handles' paths are longer:
// nothing past its end node is read (AddressSanitizer watches the buffer).
TEST (DeviceConnection, LocateDevicePathStaysInsideCallerPath)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [](Boot &Bt) {
    Bytes Root;
    ASSERT_TRUE (DevicePathFromText ("PciRoot(0x0)", Root));
    // A heap block of exactly the path's length, so that reading even one byte past the end node
    // is reported.
    auto Exact = std::make_unique<uint8_t[]> (Root.size ());
    std::memcpy (Exact.get (), Root.data (), Root.size ());
    auto      *Path   = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Exact.get ());
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ (Bt.BootServices ()->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Path, &Handle), EFI_SUCCESS);
    // On success the path pointer moves past the matched nodes. Here the whole path matches, so it
    // stops at the 4-byte end node.
    EXPECT_EQ (reinterpret_cast<uint8_t *>(Path), Exact.get () + Root.size () - 4);
    // A null handle pointer is refused although the remaining path, now just the end node, is
    // valid.
    EXPECT_EQ (Bt.BootServices ()->LocateDevicePath (&gEfiDevicePathProtocolGuid, &Path, nullptr), EFI_INVALID_PARAMETER);
  });
}

}  // namespace
}  // namespace vk::test
