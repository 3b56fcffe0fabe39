// The DXE dispatcher of the virtual platform: the architectural protocols
// arrive in the machine's order, the runtime variable services are the DXE
// core's placeholders until the variable driver announces itself, and the
// driver is dispatched by its [Depex] as EDK II's dispatcher does.
#include "support/Harness.h"

#include "core/ArchProtocols.h"
#include "scenario/Scenario.h"

#include <sstream>
#include <VkFlashNames.h>

extern "C" {
#include <Protocol/Variable.h>
#include <Protocol/VariableWrite.h>
}

namespace vk::test {
namespace {

// Splits at whitespace only, so an expression has to put blanks around its parentheses: "( TRUE"
// gives the two tokens "(" and "TRUE", while "(TRUE" would stay one.
std::vector<std::string> Words (const std::string &Text)
{
  std::vector<std::string> Out;
  std::istringstream In (Text);
  for (std::string W; In >> W;) {
    Out.push_back (W);
  }
  return Out;
}

TEST (Dispatch, VariableServicesArriveWithTheirProtocols)
{
  MachineConfig Config;
  // Neither variable protocol is in this list, so both services are still placeholders when the
  // boot body starts and the body can install them one at a time.
  Config.archProtocolOrder = { "cpu", "timer" };
  Machine M{ Config };
  // Stored before the boot, with the 14 bytes that Data holds, so the result of each read depends
  // on the service alone and not on a missing variable.
  M.variables.Put (gSecureFlashInfoGuid, vk::names::kSecureFlashInfo, 7, Bytes (14, 0));
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    EFI_RUNTIME_SERVICES *Rt = Bt.RuntimeServices ();
    char16_t Text[] = u"SecureFlashInfo";
    auto    *Name   = reinterpret_cast<CHAR16 *>(Text);
    UINT8  Data[14];
    UINTN  Size = sizeof (Data);
    UINT8  Byte = 0;
    EXPECT_EQ (Rt->GetVariable (Name, &gSecureFlashInfoGuid, nullptr, &Size, Data), EFI_UNSUPPORTED);
    EXPECT_EQ (Rt->SetVariable (Name, &gSecureFlashInfoGuid, 7, 1, &Byte), EFI_UNSUPPORTED);
    InstallArchProtocol (Bt, "variable");
    // Size is reused from the refused call, which must have left it at 14; a smaller value would
    // end in EFI_BUFFER_TOO_SMALL.
    EXPECT_EQ (Rt->GetVariable (Name, &gSecureFlashInfoGuid, nullptr, &Size, Data), EFI_SUCCESS);
    EXPECT_EQ (Rt->SetVariable (Name, &gSecureFlashInfoGuid, 7, 1, &Byte), EFI_UNSUPPORTED);
    InstallArchProtocol (Bt, "variable_write");
    // The same call as the two refused ones, so only the new protocol can explain the success. It
    // replaces the 14-byte value with one byte, hence its place after the read.
    EXPECT_EQ (Rt->SetVariable (Name, &gSecureFlashInfoGuid, 7, 1, &Byte), EFI_SUCCESS);
  });
  // Without the variable protocols the driver never ran.
  EXPECT_EQ (R.report["driver_dispatch"]["dispatched"], false);
  // Null rather than a status code, even though the body has installed both protocols by the end:
  // those late installs do not start the driver.
  EXPECT_TRUE (R.report["entry_status"].is_null ());
}

TEST (Dispatch, DependencyExpressions)
{
  struct Case {
    const char  *expression;
    bool        variable, write;
    bool        holds;
  } Cases[] = {
    { "TRUE", false, false, true },
    { "FALSE", true, true, false },
    { "gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid", true, false, false },
    { "gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid", true, true, true },
    { "gEfiVariableArchProtocolGuid OR gEfiVariableWriteArchProtocolGuid", false, true, true },
    { "NOT gEfiVariableArchProtocolGuid", false, false, true },
    { "( gEfiVariableArchProtocolGuid OR FALSE ) AND NOT FALSE", true, false, true },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.expression);
    ProtocolDb Db;
    EFI_HANDLE A = nullptr, B = nullptr;
    // The interface is null because an operand asks only whether the GUID is installed. For the
    // last case this gives (true OR false) AND NOT false, which holds.
    if (C.variable) Db.Install (&A, gEfiVariableArchProtocolGuid, nullptr);
    if (C.write) Db.Install (&B, gEfiVariableWriteArchProtocolGuid, nullptr);
    EXPECT_EQ (DepexSatisfied (Words (C.expression), Db), C.holds);
  }
  ProtocolDb Empty;
  // In turn an unknown name, an unclosed parenthesis, a missing right operand and two operands
  // without an operator. Each must throw, since a plain false would look like a dependency that is
  // still unmet.
  for (const char *Bad : { "gNoSuchProtocolGuid", "( TRUE", "TRUE AND", "TRUE TRUE" }) {
    SCOPED_TRACE (Bad);
    EXPECT_THROW (DepexSatisfied (Words (Bad), Empty), PlatformError);
  }
}

TEST (Dispatch, DriverWaitsForItsDepex)
{
  // Read from the driver's own .inf, so a changed [Depex] fails here before the scenario below,
  // whose order is built around these two protocols.
  const std::vector<std::string> Depex = ReadDepex (Machine::DriverInfPath ());
  EXPECT_EQ (Depex, Words ("gEfiVariableArchProtocolGuid AND gEfiVariableWriteArchProtocolGuid"));
  // The dispatcher reaches the driver before the variable driver ran.
  const nlohmann::json Doc = { { "name", "late variables" },
                               { "machine", { { "architectural_protocols", { "cpu", "driver", "variable", "timer", "variable_write", "reset" } } } },
                               { "boots", nlohmann::json::array ({ nlohmann::json::object () }) } };
  const nlohmann::json Boot = RunScenario (ParseScenario (Doc))["boots"][0];
  EXPECT_EQ (Boot["driver_dispatch"]["dispatched"], true);
  // The list stops at the protocols present when the driver was dispatched: "driver" marks a
  // position and is no protocol, and "reset" comes after variable_write, which completed the
  // [Depex].
  EXPECT_EQ (Boot["driver_dispatch"]["arch_protocols"], nlohmann::json ({ "cpu", "variable", "timer", "variable_write" }));
  EXPECT_EQ (Boot["entry_status"], "EFI_SUCCESS");
  // The misspelt name has to be refused while parsing, before any boot.
  EXPECT_THROW (ParseScenario ({ { "name", "x" }, { "machine", { { "architectural_protocols", { "varable" } } } }, { "boots", nlohmann::json::array () } }),
                std::exception);
}

}  // namespace
}  // namespace vk::test
