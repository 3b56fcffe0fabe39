/** @file
  The one way C++ sources of this package see EDK II: every EDK II header is
  included inside extern "C", so the library functions keep their C names.
**/
#pragma once

extern "C" {
#include <Uefi.h>
#include <Pi/PiMultiPhase.h>
}
