/*
 * Installs the architectural protocols by short name and decides whether a module's dependency
 * expression is met. Static tables tie names to GUIDs: the first also sets the default arrival
 * order, and both serve the expression reader. ReadDepex turns an INF file's text into tokens, and
 * DepexSatisfied evaluates them against the protocol database, so its answer can change as
 * InstallArchProtocol adds entries. Unknown names and malformed expressions throw PlatformError
 * instead of counting as false.
 */
#include "ArchProtocols.h"

#include <fstream>
#include <sstream>

#include "Boot.h"

extern "C" {
#include <Protocol/Bds.h>
#include <Protocol/Capsule.h>
#include <Protocol/Cpu.h>
#include <Protocol/DevicePathUtilities.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/HiiFont.h>
#include <Protocol/Metronome.h>
#include <Protocol/MonotonicCounter.h>
#include <Protocol/PiPcd.h>
#include <Protocol/RealTimeClock.h>
#include <Protocol/Reset.h>
#include <Protocol/Runtime.h>
#include <Protocol/Security.h>
#include <Protocol/Security2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/Timer.h>
#include <Protocol/Variable.h>
#include <Protocol/VariableWrite.h>
#include <Protocol/WatchdogTimer.h>
}

namespace vk::platform {

// Declared outside the unnamed namespace, because inside it they would be different functions with
// internal linkage.
void InstallVariableReadServices (EFI_RUNTIME_SERVICES &Rt);
void InstallVariableWriteService (EFI_RUNTIME_SERVICES &Rt);

namespace {

// Rows of kOther leave name empty, since only kArch is searched by short name.
struct Named {
  const char      *name;      // in an arrival order
  const char      *cName;     // in a dependency expression
  const EFI_GUID  *guid;
};

// The architectural protocols of the PI DXE core, in the order a boot
// installs them by default.
const Named kArch[] = {
  { "cpu", "gEfiCpuArchProtocolGuid", &gEfiCpuArchProtocolGuid },
  { "metronome", "gEfiMetronomeArchProtocolGuid", &gEfiMetronomeArchProtocolGuid },
  { "timer", "gEfiTimerArchProtocolGuid", &gEfiTimerArchProtocolGuid },
  { "bds", "gEfiBdsArchProtocolGuid", &gEfiBdsArchProtocolGuid },
  { "watchdog_timer", "gEfiWatchdogTimerArchProtocolGuid", &gEfiWatchdogTimerArchProtocolGuid },
  { "runtime", "gEfiRuntimeArchProtocolGuid", &gEfiRuntimeArchProtocolGuid },
  { "variable", "gEfiVariableArchProtocolGuid", &gEfiVariableArchProtocolGuid },
  { "variable_write", "gEfiVariableWriteArchProtocolGuid", &gEfiVariableWriteArchProtocolGuid },
  { "capsule", "gEfiCapsuleArchProtocolGuid", &gEfiCapsuleArchProtocolGuid },
  { "monotonic_counter", "gEfiMonotonicCounterArchProtocolGuid", &gEfiMonotonicCounterArchProtocolGuid },
  { "reset", "gEfiResetArchProtocolGuid", &gEfiResetArchProtocolGuid },
  { "real_time_clock", "gEfiRealTimeClockArchProtocolGuid", &gEfiRealTimeClockArchProtocolGuid },
  { "security", "gEfiSecurityArchProtocolGuid", &gEfiSecurityArchProtocolGuid },
  { "security2", "gEfiSecurity2ArchProtocolGuid", &gEfiSecurity2ArchProtocolGuid },
};

// Other protocols a dependency expression of this tree may name.
const Named kOther[] = {
  { "", "gEfiPcdProtocolGuid", &gEfiPcdProtocolGuid },
  { "", "gEfiSmmCommunicationProtocolGuid", &gEfiSmmCommunicationProtocolGuid },
  { "", "gEfiHiiDatabaseProtocolGuid", &gEfiHiiDatabaseProtocolGuid },
  { "", "gEfiHiiFontProtocolGuid", &gEfiHiiFontProtocolGuid },
  { "", "gEfiDevicePathUtilitiesProtocolGuid", &gEfiDevicePathUtilitiesProtocolGuid },
  { "", "gEfiFirmwareVolume2ProtocolGuid", &gEfiFirmwareVolume2ProtocolGuid },
};

// Returns null for a name in neither table, which Not reports as an error. A protocol newly named
// in a [Depex] therefore needs a row here first.
const EFI_GUID *GuidOfCName (const std::string &CName)
{
  for (const Named &N : kArch) {
    if (CName == N.cName) {
      return N.guid;
    }
  }
  for (const Named &N : kOther) {
    if (CName == N.cName) {
      return N.guid;
    }
  }
  return nullptr;
}

// Recursive descent over the tokens: Or := And {OR And}; And := Not {AND Not};
// Not := NOT Not | ( Or ) | TRUE | FALSE | GUID name.
class DepexReader {
public:
  // Keeps references only, so the tokens and the database must outlive the reader.
  DepexReader (const std::vector<std::string> &Tokens, const ProtocolDb &Protocols) : mTokens (Tokens), mProtocols (Protocols) {}

  bool Evaluate ()
  {
    const bool Value = Or ();
    // A complete expression must use up every token. For "TRUE FALSE", Or returns after the first
    // token, and the second is reported as unexpected.
    if (mAt != mTokens.size ()) {
      throw PlatformError ("dependency expression: unexpected \"" + mTokens[mAt] + "\"");
    }
    return Value;
  }

private:
  bool Or ()
  {
    bool Value = And ();
    while (Accept ("OR")) {
      // The right side is parsed before the values are combined. Calling And inside the || would
      // skip it once Value is true, leaving its tokens unread: "TRUE OR FALSE" would then fail as
      // having an unexpected "FALSE".
      const bool Right = And ();
      Value = Value || Right;
    }
    return Value;
  }

  bool And ()
  {
    bool Value = Not ();
    // AND binds tighter than OR because Or takes whole And groups: "TRUE OR FALSE AND FALSE" is
    // true. As in Or, the right side is always parsed.
    while (Accept ("AND")) {
      const bool Right = Not ();
      Value = Value && Right;
    }
    return Value;
  }

  bool Not ()
  {
    if (Accept ("NOT")) {
      // NOT covers just the next factor, so "NOT FALSE AND FALSE" is (NOT FALSE) AND FALSE, which
      // is false.
      return !Not ();
    }
    if (Accept ("(")) {
      const bool Value = Or ();
      if (!Accept (")")) {
        throw PlatformError ("dependency expression: missing \")\"");
      }
      return Value;
    }
    if (Accept ("TRUE")) {
      return true;
    }
    if (Accept ("FALSE")) {
      return false;
    }
    if (mAt >= mTokens.size ()) {
      throw PlatformError ("dependency expression ends too early");
    }
    // Whatever is left is taken as a GUID name, so a misplaced "AND" or ")" is reported as an
    // unknown name.
    const std::string Name = mTokens[mAt++];
    const EFI_GUID *Guid = GuidOfCName (Name);
    if (Guid == nullptr) {
      throw PlatformError ("dependency expression names " + Name + ", which the platform does not know");
    }
    return !mProtocols.HandlesWith (Guid).empty ();
  }

  // Moves on only when the token matches exactly, case included. At the end of the tokens it
  // returns false, so callers need no bounds check of their own.
  bool Accept (const char *Token)
  {
    if (mAt < mTokens.size () && mTokens[mAt] == Token) {
      mAt++;
      return true;
    }
    return false;
  }

  const std::vector<std::string> &mTokens;
  const ProtocolDb &mProtocols;
  size_t mAt = 0;
};

}  // namespace

const std::vector<std::string> &ArchProtocolNames ()
{
  static const std::vector<std::string> Names = [] {
    std::vector<std::string> All;
    for (const Named &N : kArch) {
      All.push_back (N.name);
    }
    return All;
  }();
  return Names;
}

// The driver's own entry comes last, after every architectural protocol.
std::vector<std::string> DefaultDispatchOrder ()
{
  std::vector<std::string> Order = ArchProtocolNames ();
  Order.push_back (kDriverInOrder);
  return Order;
}

// Accepts the short names only: "cpu" is one, "gEfiCpuArchProtocolGuid" is not.
bool IsArchProtocolName (const std::string &Name)
{
  for (const Named &N : kArch) {
    if (Name == N.name) {
      return true;
    }
  }
  return false;
}

void InstallArchProtocol (Boot &Bt, const std::string &Name)
{
  for (const Named &N : kArch) {
    if (Name != N.name) {
      continue;
    }
    // The producer fills the table first and then announces it, as EDK II's
    // variable drivers do.
    if (Name == "variable") {
      InstallVariableReadServices (*Bt.RuntimeServices ());
    } else if (Name == "variable_write") {
      InstallVariableWriteService (*Bt.RuntimeServices ());
    }
    // The interface is null because these entries serve as announcements: a dependency expression
    // asks only whether some handle carries the GUID.
    EFI_HANDLE Handle = nullptr;
    Bt.protocols.Install (&Handle, *N.guid, nullptr);
    Bt.record.List ("arch_protocols").push_back (Name);
    return;
  }
  throw PlatformError ("no architectural protocol \"" + Name + "\"");
}

std::vector<std::string> ReadDepex (const std::string &InfPath)
{
  std::ifstream In (InfPath);
  if (!In) {
    throw PlatformError ("cannot read " + InfPath);
  }
  std::vector<std::string> Tokens;
  bool InDepex = false;
  std::string Line;
  while (std::getline (In, Line)) {
    // Without a '#', find returns npos and substr keeps the whole line.
    Line = Line.substr (0, Line.find ('#'));
    const size_t First = Line.find_first_not_of (" \t\r");
    if (First == std::string::npos) {
      continue;
    }
    // Every section header sets the state anew, so any other section ends the expression. Tokens
    // of several matching sections are joined in file order.
    if (Line[First] == '[') {
      // [Depex] and [Depex.common] hold the module's expression.
      InDepex = Line.compare (First, 6, "[Depex") == 0;
      continue;
    }
    if (!InDepex) {
      continue;
    }
    // Parentheses get spaces around them because the words are split at white space and Accept
    // compares whole tokens: "(A AND B)" becomes five tokens.
    std::string Spaced;
    for (char C : Line) {
      if (C == '(' || C == ')') {
        Spaced += ' ';
        Spaced += C;
        Spaced += ' ';
      } else {
        Spaced += C;
      }
    }
    std::istringstream Words (Spaced);
    for (std::string Word; Words >> Word;) {
      Tokens.push_back (Word);
    }
  }
  if (Tokens.empty ()) {
    // No [Depex]: a DXE driver's expression is then its libraries' alone.
    Tokens.push_back ("TRUE");
  }
  return Tokens;
}

// An empty token list throws; ReadDepex avoids that by returning at least "TRUE".
bool DepexSatisfied (const std::vector<std::string> &Tokens, const ProtocolDb &Protocols)
{
  return DepexReader (Tokens, Protocols).Evaluate ();
}

}  // namespace vk::platform
