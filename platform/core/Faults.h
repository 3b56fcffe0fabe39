// Fault injection: any platform operation can be made to fail at chosen calls.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

struct FaultRule {
  std::string              op;        // "AllocatePool", "SetVariable", "LocateProtocol", ...
  std::vector<uint64_t>    calls;     // 1-based call numbers among matching calls; empty = every call
  std::optional<uint64_t>  size;      // only calls with this size (allocations)
  std::optional<EFI_GUID>  guid;      // only calls about this GUID (protocols, variables)
  EFI_STATUS               status = EFI_OUT_OF_RESOURCES;
  bool                     powerCut = false;  // the power goes at the call instead: the boot ends before it
  uint64_t                 seen = 0;  // matching calls so far
};

// The op of a rule that matches every platform operation (with calls: the
// N-th platform call of the boot, whatever it is).
inline constexpr const char kAnyFaultOp[] = "*";

// Every operation a rule can name: what the platform's services and devices
// check their plan for. A rule naming anything else would never fire.
inline constexpr const char *kFaultOps[] = {
  "AllocatePages", "AllocatePool", "Communicate", "ConnectController", "CreateEvent", "Decode", "Dispatch",
  "EcExchange", "FileDelete", "FileGetInfo", "FileOpen", "FileRead", "FileSetInfo", "FileWrite", "FlashErase",
  "FlashWrite", "FreePages", "GetBuffer", "GetVariable", "GopSetMode", "HandleProtocol", "I2cTransfer",
  "InstallProtocolInterface", "LoadImage", "LocateHandle", "LocateHandleBuffer", "LocateProtocol", "OpenProtocol",
  "OpenVolume", "PcdSet", "ReadSection", "SetTimer", "SetVariable", "UninstallProtocolInterface",
};
bool IsFaultOp (const std::string &Op);
// The operations, comma-separated, for messages.
std::string FaultOpList ();

class FaultPlan {
public:
  void Add (FaultRule Rule) { mRules.push_back (std::move (Rule)); }
  // The status to fail this call with, or nullopt to let it through.
  std::optional<EFI_STATUS> Check (const std::string &Op, uint64_t Size = 0, const EFI_GUID *Guid = nullptr);
  bool Empty () const { return mRules.empty (); }
  const std::vector<std::string> &Fired () const { return mFired; }
  // Calls of each operation so far, and of all of them (the number of the
  // latest call), whether or not a rule matched.
  const std::map<std::string, uint64_t> &Calls () const { return mCalls; }
  uint64_t TotalCalls () const { return mTotal; }

private:
  std::vector<FaultRule> mRules;
  std::vector<std::string> mFired;
  std::map<std::string, uint64_t> mCalls;
  uint64_t mTotal = 0;
};

}  // namespace vk::platform
