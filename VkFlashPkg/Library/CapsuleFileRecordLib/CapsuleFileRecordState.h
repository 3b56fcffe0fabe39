/** @file
  Where the capsule-file record lives, found by the library at load.
  Private to the library; its callers ask through the functions of
  Library/CapsuleFileRecordLib.h.
**/
#pragma once

extern "C" {
#include <Library/CapsuleFileRecordLib.h>

///
/// Memory-mapped address of the record area, 0 when the map has none.
///
extern UINT64  mCapsuleRecordArea;
}
