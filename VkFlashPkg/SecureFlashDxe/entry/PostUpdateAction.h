/** @file
  The post-update action byte that the flash tool may change in the lock
  box, and the ways the run ends the boot.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

namespace vk::action {

constexpr UINT8  kNone       = 0;
constexpr UINT8  kShutdown   = 1;
constexpr UINT8  kColdReboot = 2;

// Whether SMM is locked: the lock box is then left alone.
bool SmmLocked ();
VOID Save (UINT8 Value);
// The byte as the tool left it; kNone when it cannot be read.
UINT8 Restore ();
// Shuts down or has the EC cut the power for a cold reboot; returns for any
// other action, and where the shutdown is not available.
VOID Carry (UINT8 Action);
// The cold reset of a run that returned after its flash tool was loaded.
VOID ResetBeforeSmmLockStops ();

}  // namespace vk::action
