/** @file
  The record of one update run, handed by pointer from stage to stage: the
  request and the image decided on, the run's status, its record for the
  operating system and the buffers a decompressed image lives in. It lives
  on the stack of the checkpoint handler that carries out the run, so the
  buffers are freed on every way out of it.
**/
#pragma once

#include "../include/SecureFlashDxe.h"
#include "ImageDecision.h"
#include <Cxx/PoolPtr.h>

extern "C" {
#include <Guid/SecureFlashResult.h>
}

constexpr UINTN kUpdateImagePathChars = 64;

struct UPDATE_RUN {
  // First: the record is packed, and its texts need the record aligned.
  SECURE_FLASH_RESULT      Record;
  UPDATE_IMAGE_DECISION    Decision;              ///< the request in, the image to launch out, its source and versions
  BOOLEAN                  RecordBegun;           ///< the run took a request; Record is written once at its end
  CHAR16                   Path[kUpdateImagePathChars];   ///< the image file's path on a volume
  vk::PoolPtr<VOID>        Scratch;               ///< the decompressor's scratch area
  vk::PoolPtr<VOID>        Out;                   ///< the decompressed image

  // Why the run failed, or EFI_SUCCESS. Kept where the result is published
  // (mUpdateStatus): the protocol's interface outlives the run, and a boot
  // that ends before the end stage shows the status as it stood.
  EFI_STATUS &Status () const;
};

extern "C" {
///
/// The status of the update run of this boot: the update result protocol's
/// interface, which outlives the run that the status belongs to, and what
/// the boot shows when it ends before the run could publish it.
///
extern EFI_STATUS  mUpdateStatus;
}

inline EFI_STATUS &UPDATE_RUN::Status () const
{
  return mUpdateStatus;
}
