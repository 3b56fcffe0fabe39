/** @file
  The outcome of an update run for the operating system: gathered in the
  run's record while the run goes on, written once as "SecureFlashResult"
  before the run ends the boot (Guid/SecureFlashResult.h).
**/
#pragma once

#include "UpdateRun.h"

namespace vk::record {

// A run took a request: a fresh record, nothing written yet.
VOID Begin (UPDATE_RUN &Run);
VOID PowerVerdict (UPDATE_RUN &Run, UINT64 PowerResult);
VOID ToolRefused (UPDATE_RUN &Run, EFI_STATUS LoadStatus);
// The installed versions, read just before the tool runs.
VOID ToolStarting (UPDATE_RUN &Run);
VOID ToolReturned (UPDATE_RUN &Run, EFI_STATUS ToolStatus);
// Writes the record with the run's status and image source, once per run
// that began one; a failed write is not the run's business and is ignored.
VOID Write (UPDATE_RUN &Run);

}  // namespace vk::record
