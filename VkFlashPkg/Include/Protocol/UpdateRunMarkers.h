/** @file
  Interface-less protocols that mark the stages of an update run on the
  driver's image handle, for the platform and the requester to see: the
  marker of a pending update before the run, the start and the end of the
  run, and the run's result.
**/
#ifndef UPDATE_RUN_MARKERS_H_
#define UPDATE_RUN_MARKERS_H_

#include <Uefi.h>

extern EFI_GUID  gPreUpdateMarkerProtocolGuid;
extern EFI_GUID  gUpdateRunStartedProtocolGuid;
extern EFI_GUID  gUpdateRunEndedProtocolGuid;
extern EFI_GUID  gUpdateResultProtocolGuid;

#endif
