/** @file
  A platform module that reaches the boot's checkpoints: it links the
  checkpoint registry library like any other module and triggers the GUIDs
  the virtual platform names.
**/
#include <Cxx/Support.h>

extern "C" {
#include <Library/CheckpointLib.h>
}

extern "C" EFI_STATUS
EFIAPI
CheckpointTriggerEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS
EFIAPI
VkTriggerCheckpoint (
  IN CONST EFI_GUID  *Checkpoint
  )
{
  CHECKPOINT_DATA Data = { sizeof (CHECKPOINT_DATA), 0 };
  return CheckpointTrigger (Checkpoint, &Data);
}
