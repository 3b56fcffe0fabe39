/** @file
  The owner of one boot-services pool buffer.
**/
#pragma once

#include <Cxx/Edk2.h>
#include <Cxx/Owner.h>

extern "C" {
#include <Library/MemoryAllocationLib.h>
}

namespace vk {

template <typename T>
VOID FreePoolOf (T *Pointer) noexcept
{
  FreePool (const_cast<VOID *>(static_cast<const VOID *>(Pointer)));
}

// Frees the buffer on scope exit.
template <typename T = VOID>
using PoolPtr = Owner<T, FreePoolOf<T>>;

}  // namespace vk
