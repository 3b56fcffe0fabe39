/** @file
  The read of the pending-update request "SecureFlashInfo" that the driver
  entry and the update run share, and what its outcome allows them to do.
**/
#pragma once

#include "../include/SecureFlashDxe.h"

namespace vk {

struct RequestRead {
  EFI_STATUS  Status;
  // The variable is there, but not with the attributes a requester writes
  // (NV+BS+RT): an authenticated variable that an operating-system program
  // created, or a boot-services-only or volatile one. The variable service
  // refuses the driver's writes and deletes of it (attributes differ), so it
  // would survive every boot; it is no request, and nothing of it is read.
  bool        Foreign;

  // Whether the read told what the variable holds: it was read, it does not
  // exist, or it is longer than a record. Any other error (a device error,
  // variable services not there yet) leaves a request that may be pending
  // unknown, so it must stay untouched.
  [[nodiscard]] bool Answered () const
  {
    return Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_BUFFER_TOO_SMALL;
  }

  // Whether the driver may rewrite or delete the variable.
  [[nodiscard]] bool Owned () const { return Answered () && !Foreign; }

  [[nodiscard]] bool Pending (const SECURE_FLASH_INFO &Info) const
  {
    return Status == EFI_SUCCESS && !Foreign && Info.UpdatePending != 0;
  }
};

//
// Reads "SecureFlashInfo" into Info, zero-filled first so that a short or
// failed read leaves zeros, together with its attributes. A foreign
// variable leaves Info all zeros.
//
[[nodiscard]] RequestRead ReadPendingRequest (SECURE_FLASH_INFO &Info);

}  // namespace vk
