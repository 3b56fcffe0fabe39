/** @file
  The progress interface that the driver offers the flash tool: the progress
  function, then the signature of the update image.
**/
#ifndef UPDATE_PROGRESS_PROTOCOL_H_
#define UPDATE_PROGRESS_PROTOCOL_H_

#include <Uefi.h>

#define UPDATE_PROGRESS_PROTOCOL_GUID \
  { 0x142B9A2A, 0x2E71, 0x486F, { 0x80, 0xBD, 0x5B, 0x7B, 0xDA, 0xC1, 0xDE, 0xEC } }

/**
  Reports the flash tool's completion, 0 to 100.
**/
typedef
EFI_STATUS
(EFIAPI *UPDATE_PROGRESS_FUNCTION)(
  IN UINTN  Completion
  );

typedef struct {
  UPDATE_PROGRESS_FUNCTION    UpdateProgress;
  EFI_GUID                    Signature;
} UPDATE_PROGRESS_PROTOCOL;

//
// The flash tool finds the progress function first and the image signature
// right behind it.
//
STATIC_ASSERT (OFFSET_OF (UPDATE_PROGRESS_PROTOCOL, UpdateProgress) == 0, "progress interface layout");
STATIC_ASSERT (OFFSET_OF (UPDATE_PROGRESS_PROTOCOL, Signature) == 8, "progress interface layout");
STATIC_ASSERT (sizeof (UPDATE_PROGRESS_PROTOCOL) == 24, "progress interface layout");

extern EFI_GUID  gUpdateProgressProtocolGuid;

#endif
