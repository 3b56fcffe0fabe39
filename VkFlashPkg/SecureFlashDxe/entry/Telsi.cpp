/** @file
  TELSI software-SMI calls: register images go into the parameter block whose
  address the SMM side publishes in "TelsiParamBuffer", then a write of the
  command byte to the SMI command port runs the SMM side synchronously.
**/
#include "CheckpointHandlers.h"
#include <VkFlashNames.h>
#include "Telsi.h"

extern "C" {
#include <Guid/TelsiParamBuffer.h>
#include <Library/SecureFlashVarLib.h>
#include <Library/TelsiSmiLib.h>
#include <Protocol/DxeSmmReadyToLock.h>
}

///
/// Cached address of the TELSI parameter block; 0 until a read found it.
///
static UINT64  mTelsiParamBuffer = 0;

namespace {

constexpr UINT64  kTelsiRax         = 0x48EF;
constexpr UINT64  kTelsiSignature   = 0x24515658;  // "$QVX", '$' in the top byte
constexpr UINT64  kSmiCommandPort   = 0xB0;
constexpr UINT32  kTelsiFunctionSec = 0x43455324;  // "$SEC"
constexpr UINT32  kTelsiFunctionSfl = 0x4C465324;  // "$SFL"

}  // namespace

extern "C" EFI_STATUS
EFIAPI
GetTelsiParamBuffer (
  OUT UINT64  *Buffer,
  OUT UINTN   *Size
  )
{
  if (Buffer == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mTelsiParamBuffer == 0) {
    UINT64 Address  = 0;
    UINTN  DataSize = sizeof (Address);
    EFI_STATUS Status = VarLibGetVariable (VK_WSTR (vk::names::kTelsiParamBuffer), &gTelsiParamBufferGuid, &DataSize, &Address);
    // An address of 0 names no block: the call would write through a null
    // pointer.
    if (EFI_ERROR (Status) || DataSize != sizeof (Address) || Address == 0) {
      return EFI_NOT_FOUND;
    }
    mTelsiParamBuffer = Address;
  }
  *Buffer = mTelsiParamBuffer;
  *Size   = sizeof (TELSI_PARAM_BLOCK);
  return EFI_SUCCESS;
}

extern "C" UINT8
EFIAPI
TelsiSmiCall (
  IN UINT32  FunctionCode
  )
{
  UINT64 Address = 0;
  UINTN  Size    = 0;
  if (EFI_ERROR (GetTelsiParamBuffer (&Address, &Size))) {
    return 0xEF;
  }
  // The block lies in memory that SMM reads; slots 0, 7 and 8 are not ours.
  auto *Block = reinterpret_cast<volatile TELSI_PARAM_BLOCK *>(Address);
  Block->Rax = kTelsiRax;
  Block->Rbx = kTelsiSignature;
  Block->Rcx = FunctionCode;
  Block->Rdx = kSmiCommandPort;
  Block->Rsi = 0;
  Block->Rdi = 0;
  RaiseTelsiSmi (reinterpret_cast<UINT64 *>(Address));
  return static_cast<UINT8>(Block->Rax & 0xFF);
}

extern "C" VOID
EFIAPI
TelsiOnReadyToLock (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  VOID *Interface = nullptr;
  if (EFI_ERROR (gBS->LocateProtocol (&gEfiDxeSmmReadyToLockProtocolGuid, nullptr, &Interface))) {
    return;
  }
  (void)TelsiSmiCall (kTelsiFunctionSec);
  (void)gBS->CloseEvent (Event);
}

extern "C" EFI_STATUS
EFIAPI
TelsiOnCheckpoint3 (
  IN EFI_EVENT  Event,
  IN VOID       *Handle
  )
{
  const EFI_STATUS Status = vk::ClaimCheckpointCall (Handle);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return TelsiSmiCall (kTelsiFunctionSfl);
}
