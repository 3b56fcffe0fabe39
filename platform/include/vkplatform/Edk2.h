// EDK II's types for platform code. EFIAPI is the Microsoft x64 convention on
// both sides, so the driver calls the platform's services exactly as it would
// call firmware.
#pragma once

extern "C" {
#include <Uefi.h>
#include <Pi/PiDxeCis.h>
#include <Pi/PiHob.h>
}
