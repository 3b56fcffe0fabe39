/** @file
  What every subsystem of the driver shares: the driver's image handle, the
  record of the versions an update image carries and the sizes the whole
  driver works in. What one subsystem offers the others is declared in that
  subsystem's own headers; the state of an update run lives in its own record
  (entry/UpdateRun.h), handed to the stages that need it.
**/
#pragma once

#include <Cxx/Support.h>

extern "C" {
#include <Guid/SecureFlashInfo.h>

///
/// The driver's own image handle, saved first by the entry.
///
extern EFI_HANDLE  mDriverImageHandle;

///
/// The versions an update image carries, as its tag readers find them: each
/// text is empty until its tag is read, and keeps its content where the
/// image lacks the tag.
///
typedef struct {
  CHAR16     NewBios[32];
  CHAR16     NewEc[64];
  CHAR16     Pd1[32];
  CHAR16     Pd2[32];
  CHAR16     Pd3[32];
  BOOLEAN    EcImagePresent;   ///< the image carries an EC image ("$_VFLASH_EC")
} UPDATE_VERSIONS;
}

namespace vk {

constexpr UINTN kCapsuleRegionPages = 0x2200;

// The run's status when no volume holds the image file; the result screen
// shows it as code 60 with the ESP picture.
constexpr EFI_STATUS kImageFileMissing = ENCODE_ERROR (0x3C);
constexpr UINTN kPageSize           = 4096;

}  // namespace vk
