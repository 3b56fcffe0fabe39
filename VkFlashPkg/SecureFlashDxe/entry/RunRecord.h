/** @file
  The outcome of an update run for the operating system: gathered while the
  run goes on, written once as "SecureFlashResult" before the run ends the
  boot (Guid/SecureFlashResult.h).
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
#include <Guid/SecureFlashResult.h>
}

namespace vk::record {

// A run took a request: a fresh record, nothing written yet.
VOID Begin ();
VOID PowerVerdict (UINT64 PowerResult);
VOID ImageSource (UINT8 Source);
VOID ToolRefused (EFI_STATUS LoadStatus);
// The installed versions, read just before the tool runs.
VOID ToolStarting ();
VOID ToolReturned (EFI_STATUS ToolStatus);
// Writes the record with the run's status, once per run that began one; a
// failed write is not the run's business and is ignored.
VOID Write ();

}  // namespace vk::record
