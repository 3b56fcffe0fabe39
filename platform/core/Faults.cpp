/*
 * Decides for each platform call whether an injected fault replaces it. Every call is counted
 * first, then the rules are tried in the order they were added, and the first that fires settles
 * the outcome. Each rule also keeps its own count of matching calls, which its call numbers refer
 * to.
 */
#include "Faults.h"

#include <algorithm>

namespace vk::platform {

bool IsFaultOp (const std::string &Op)
{
  return Op == kAnyFaultOp || std::any_of (std::begin (kFaultOps), std::end (kFaultOps), [&](const char *Known) { return Op == Known; });
}

// Leaves out the wildcard, which IsFaultOp does accept.
std::string FaultOpList ()
{
  std::string List;
  for (const char *Op : kFaultOps) {
    List += (List.empty () ? "" : ", ") + std::string (Op);
  }
  return List;
}

std::optional<EFI_STATUS> FaultPlan::Check (const std::string &Op, uint64_t Size, const EFI_GUID *Guid)
{
  mCalls[Op]++;
  mTotal++;
  for (FaultRule &Rule : mRules) {
    const bool Any = Rule.op == kAnyFaultOp;
    if ((!Any && Rule.op != Op) || (Rule.size && *Rule.size != Size)) {
      continue;
    }
    // A rule with a GUID never matches a call that passes none.
    if (Rule.guid && (Guid == nullptr || !SameGuid (*Rule.guid, *Guid))) {
      continue;
    }
    // Counts only calls that pass the filters: with size 64 and call number 2, requests of 64, 32
    // and 64 bytes fail at the third. A call settled by an earlier rule is not counted here.
    const uint64_t Number = ++Rule.seen;
    if (Rule.calls.empty () || std::find (Rule.calls.begin (), Rule.calls.end (), Number) != Rule.calls.end ()) {
      if (Rule.powerCut) {
        // Logged before the throw, which leaves no later chance to record it.
        mFired.push_back (Op + " #" + std::to_string (mCalls[Op]) + " -> power cut (platform call " + std::to_string (mTotal) + ")");
        throw BootEnded{ BootEnd::kPowerCut, "power cut before " + Op + " #" + std::to_string (mCalls[Op]) };
      }
      mFired.push_back (Op + " #" + std::to_string (Number) + " -> " + StatusName (Rule.status));
      return Rule.status;
    }
  }
  return std::nullopt;
}

}  // namespace vk::platform
