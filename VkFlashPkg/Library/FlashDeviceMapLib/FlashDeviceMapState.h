/** @file
  The flash device map in use, kept by the library from its load on.
  Private to the library; its callers ask through the functions of
  Library/FlashDeviceMapLib.h.
**/
#pragma once

extern "C" {
#include <Library/FlashDeviceMapLib.h>

///
/// The map in use, NULL when none was found.
///
extern VOID  *mFlashDeviceMap;
}
