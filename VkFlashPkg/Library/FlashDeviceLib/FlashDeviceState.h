/** @file
  The state the flash device library keeps between its load and its calls:
  the part selected, the flash device protocol, and the PSP handshake's
  settings. Private to the library; its callers ask through the functions
  of Library/FlashDeviceLib.h.
**/
#pragma once

extern "C" {
#include <Library/FlashDeviceLib.h>

///
/// The part selected at load, NULL when no part's description could be read.
///
extern FLASH_DEVICE_RECORD  *mFlashDevice;
///
/// Located once at load; NULL when it was not installed then.
///
extern FLASH_DEVICE_PROTOCOL  *mFlashDeviceProtocol;
///
/// The chip vendor's switch says the PSP takes no part in the handshake.
///
extern BOOLEAN  mSkipPspHandshake;
///
/// Offset of the handshake registers from the PSP's MMIO base.
///
extern UINT32  mPspHandshakeOffset;
///
/// The SMI control register as the last AcquireFlashAccess found it.
///
extern UINT32  mSavedSmiControl;
}
