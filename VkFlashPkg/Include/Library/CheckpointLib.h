/** @file
  The checkpoint registry shared by every module of the boot-services phase.

  A module registers a handler for a checkpoint GUID at a priority; the module
  that reaches the point triggers the GUID and the registered handlers run
  synchronously, highest priority first.
**/
#ifndef CHECKPOINT_LIB_H_
#define CHECKPOINT_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

///
/// A checkpoint handler: Event is always NULL, Handle is the handler's own
/// registration record.
///
typedef
EFI_STATUS
(EFIAPI *CHECKPOINT_HANDLER_FUNCTION)(
  IN EFI_EVENT  Event,
  IN VOID       *Handle
  );

///
/// The data a trigger hands to its handlers; at least 8 bytes long.
///
#pragma pack(1)
typedef struct {
  UINT32    Size;
  UINT32    Status;
} CHECKPOINT_DATA;
#pragma pack()

STATIC_ASSERT (sizeof (CHECKPOINT_DATA) == 8, "CHECKPOINT_DATA layout");

///
/// A handler sets this bit in CHECKPOINT_DATA.Status to stop the dispatch.
///
#define CHECKPOINT_STATUS_STOP_DISPATCH  BIT7

/**
  Registers Handler on CheckpointGuid at Priority (7 or 8).

  @retval EFI_SUCCESS            Registered; *Handle is the registration.
  @retval EFI_WARN_STALE_DATA    Registered, but the checkpoint was triggered before.
  @retval EFI_INVALID_PARAMETER  A null argument or a priority other than 7 or 8.
  @retval EFI_OUT_OF_RESOURCES   A record could not be allocated, or there is no registry.
**/
EFI_STATUS
EFIAPI
CheckpointRegisterHandler (
  IN  CONST EFI_GUID               *CheckpointGuid,
  IN  CHECKPOINT_HANDLER_FUNCTION  Handler,
  IN  UINT32                       Priority,
  OUT VOID                         **Handle
  );

/**
  Withdraws a registration. Inside a trigger of its checkpoint the record is
  only marked and freed when the outermost trigger ends.
**/
EFI_STATUS
EFIAPI
CheckpointUnregisterHandler (
  IN VOID  *Handle
  );

/**
  Gives the data of the trigger being dispatched for Handle's checkpoint
  (NULL outside a trigger) and, optionally, the checkpoint's GUID.
**/
EFI_STATUS
EFIAPI
CheckpointGetData (
  IN  VOID      *Handle,
  OUT VOID      **Data,
  OUT EFI_GUID  *CheckpointGuid OPTIONAL
  );

/**
  Calls the handlers registered on CheckpointGuid, highest priority first.
**/
EFI_STATUS
EFIAPI
CheckpointTrigger (
  IN CONST EFI_GUID  *CheckpointGuid,
  IN VOID            *Data
  );

#ifdef __cplusplus
}
#endif

#endif
