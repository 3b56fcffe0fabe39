/** @file
  The power state as the EC reports it in its upper window, and the
  platform's battery-optional flag.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
VOID EFIAPI ReadPowerState (OUT BOOLEAN *AcPresent, OUT BOOLEAN *BatteryPresent, OUT UINT8 *Charge);
BOOLEAN EFIAPI ReadBatteryOptionalFlag (VOID);
}
