/** @file
  A raised TPL for the lifetime of a scope.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
}

namespace vk {

//
// Raises the TPL for the lifetime of the object.
//
class TplGuard {
public:
  explicit TplGuard (EFI_TPL NewTpl) noexcept : mOldTpl (gBS->RaiseTPL (NewTpl)) {}
  TplGuard (const TplGuard &) = delete;
  TplGuard &operator= (const TplGuard &) = delete;
  ~TplGuard () { gBS->RestoreTPL (mOldTpl); }

private:
  EFI_TPL    mOldTpl;
};

}  // namespace vk
