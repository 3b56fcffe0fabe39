/** @file
  Driver-wide state that every subsystem of the driver shares: the driver's
  image handle, the update run's status, the version texts of the update
  image and the sizes the whole driver works in. What one subsystem offers
  the others is declared in that subsystem's own headers.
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
/// Why the update run failed, or EFI_SUCCESS.
///
extern EFI_STATUS  mUpdateStatus;

// Version texts: written by the image's tag readers, read by the screens and
// the EC queries. Empty at load.
extern CHAR16   mNewBiosVersion[32];
extern CHAR16   mNewEcVersion[64];
extern CHAR16   mPd1Version[32];
extern CHAR16   mPd2Version[32];
extern CHAR16   mPd3Version[32];
extern BOOLEAN  mEcImagePresent;
}

namespace vk {

constexpr UINTN kCapsuleRegionPages = 0x2200;

// The run's status when no volume holds the image file; the result screen
// shows it as code 60 with the ESP picture.
constexpr EFI_STATUS kImageFileMissing = ENCODE_ERROR (0x3C);
constexpr UINTN kPageSize           = 4096;

}  // namespace vk
