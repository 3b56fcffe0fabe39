/** @file
  Answers TELSI calls in SMM. The driver writes the call into its block and
  raises a software SMI with the block's address in RCX; this handler reads
  that register from the caller's saved state, checks that the block lies
  outside SMRAM and carries the TELSI signature, puts status 0 into the low
  byte of slot 1 (the caller's RAX) and logs the call for the harness.
**/
#include <PiSmm.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmCpu.h>

#define Q35_APM_CONTROL_PORT  0xB2
#define TELSI_COMMAND         0xEF
#define TELSI_SIGNATURE       0x24515658ULL    // "$QVX"
#define TELSI_BLOCK_SIZE      (9 * sizeof (UINT64))

STATIC EFI_SMM_CPU_PROTOCOL  *mSmmCpu;

STATIC
EFI_STATUS
EFIAPI
TelsiSmiHandler (
  IN     EFI_HANDLE  DispatchHandle,
  IN     CONST VOID  *Context         OPTIONAL,
  IN OUT VOID        *CommBuffer      OPTIONAL,
  IN OUT UINTN       *CommBufferSize  OPTIONAL
  )
{
  UINT64      Rcx;
  UINT64      *Block;
  UINT32      Function;
  CHAR8       Name[5];
  EFI_STATUS  Status;

  // Every SMI reaches a root handler; OVMF's own come with other commands.
  if (IoRead8 (Q35_APM_CONTROL_PORT) != TELSI_COMMAND) {
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }

  Rcx    = 0;
  Status = mSmmCpu->ReadSaveState (mSmmCpu, sizeof (Rcx), EFI_SMM_SAVE_STATE_REGISTER_RCX, gSmst->CurrentlyExecutingCpu, &Rcx);
  if (EFI_ERROR (Status) || !SmmIsBufferOutsideSmmValid ((EFI_PHYSICAL_ADDRESS)Rcx, TELSI_BLOCK_SIZE)) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestTelsiSmm: TELSI call with no usable block (RCX 0x%lx, %r)\n", Rcx, Status));
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }

  Block    = (UINT64 *)(UINTN)Rcx;
  Function = (UINT32)Block[3];
  CopyMem (Name, &Function, sizeof (Function));
  Name[4] = '\0';
  if (Block[2] != TELSI_SIGNATURE) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestTelsiSmm: TELSI call without the signature at 0x%lx\n", Rcx));
    return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
  }

  DEBUG ((
    DEBUG_INFO,
    "VkFlashTestTelsiSmm: TELSI call %a block 0x%lx RAX 0x%lx RDX 0x%lx\n",
    Name,
    Rcx,
    Block[1],
    Block[4]
    ));
  // The nine slots as the call found them, before the answer goes in.
  DEBUG ((
    DEBUG_INFO,
    "VkFlashTestTelsiSmm: TELSI slots 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx 0x%lx\n",
    Block[0],
    Block[1],
    Block[2],
    Block[3],
    Block[4],
    Block[5],
    Block[6],
    Block[7],
    Block[8]
    ));
  Block[1] &= ~(UINT64)0xFF;
  return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

EFI_STATUS
EFIAPI
VkFlashTestTelsiSmmEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_HANDLE  Handle;
  EFI_STATUS  Status;

  Status = gSmst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, NULL, (VOID **)&mSmmCpu);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Handle = NULL;
  return gSmst->SmiHandlerRegister (TelsiSmiHandler, NULL, &Handle);
}
