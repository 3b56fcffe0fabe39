/** @file
  The capsule-file record: a marker and the contents of "CapsuleFileName",
  kept in a flash area of its own while the flash tool runs. A record that
  survives in flash marks a flash tool run that never came back.
**/
#ifndef CAPSULE_FILE_RECORD_LIB_H_
#define CAPSULE_FILE_RECORD_LIB_H_

#include <Uefi.h>
// The record area's region type, gCapsuleFileRecordAreaGuid.
#include <Guid/FlashDeviceMap.h>

extern EFI_GUID  gCapsuleFileRecordGuid;
extern EFI_GUID  gCapsuleFileNameVariableGuid;

#ifdef __cplusplus
extern "C" {
#endif

EFI_STATUS
EFIAPI
CapsuleFileRecordConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

/**
  Reads "CapsuleFileName" into a new boot-services pool buffer that the
  caller frees.

  @retval EFI_UNSUPPORTED  The variable is empty.
**/
EFI_STATUS
EFIAPI
GetCapsuleFileName (
  OUT UINTN  *FileNameSize,
  OUT VOID   **FileNameData
  );

/**
  TRUE erases the record's block and writes the record; FALSE erases the
  block when it holds a record. Failures are not reported.
**/
VOID
EFIAPI
UpdateCapsuleFileRecord (
  IN BOOLEAN  Record
  );

/**
  Whether the flash device map gave the record a place.
**/
BOOLEAN
EFIAPI
CapsuleFileRecordAreaFound (
  VOID
  );

/**
  Whether the record area holds a record now. FALSE when the map has no
  record area.
**/
BOOLEAN
EFIAPI
CapsuleFileRecordPresent (
  VOID
  );

#ifdef __cplusplus
}
#endif

#endif
