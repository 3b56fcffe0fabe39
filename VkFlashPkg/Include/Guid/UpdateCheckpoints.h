/** @file
  The checkpoints the update driver registers on: the three stages of the
  boot at which the platform lets an update run, and the points around the
  connection of the console devices before an update.
**/
#ifndef UPDATE_CHECKPOINTS_H_
#define UPDATE_CHECKPOINTS_H_

#include <Uefi.h>

extern EFI_GUID  gUpdateCheckpoint1Guid;
extern EFI_GUID  gUpdateCheckpoint2Guid;
extern EFI_GUID  gUpdateCheckpoint3Guid;

extern EFI_GUID  gConInBeforeConnectCheckpointGuid;
extern EFI_GUID  gConOutBeforeConnectCheckpointGuid;
extern EFI_GUID  gConInAfterConnectCheckpointGuid;
extern EFI_GUID  gConOutAfterConnectCheckpointGuid;

#endif
