/** @file
  The console variables "ConIn", "ConOut" and "ErrOut": reading one whole and
  writing one back without the instances that could not be connected.
**/
#include "DeviceConnection.h"
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Guid/GlobalVariable.h>
#include <Library/DevicePathLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
}

extern "C" VOID *
EFIAPI
GetEfiVariable (
  IN  CHAR16    *Name,
  IN  EFI_GUID  *Guid,
  OUT UINTN     *Size
  )
{
  UINTN DataSize = 0;
  *Size = 0;
  EFI_STATUS Status = gRT->GetVariable (Name, Guid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return nullptr;
  }
  vk::PoolPtr<VOID> Value (AllocateZeroPool (DataSize));
  if (!Value) {
    return nullptr;
  }
  Status = gRT->GetVariable (Name, Guid, nullptr, &DataSize, Value.Get ());
  if (EFI_ERROR (Status)) {
    return nullptr;
  }
  *Size = DataSize;
  return Value.Release ();
}

extern "C" EFI_DEVICE_PATH_PROTOCOL *
EFIAPI
GetConsoleVariable (
  IN  CHAR16                               *Name,
  OUT EFI_DEVICE_PATH_UTILITIES_PROTOCOL   **Utilities
  )
{
  *Utilities = nullptr;
  if (EFI_ERROR (vk::Locate (*Utilities))) {
    return nullptr;
  }
  UINTN Size = 0;
  vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Value (static_cast<EFI_DEVICE_PATH_PROTOCOL *>(GetEfiVariable (Name, &gEfiGlobalVariableGuid, &Size)));
  // The value comes from non-volatile storage: the instance walk may only
  // start once every node is known to lie inside it.
  if (!Value || !IsDevicePathValid (Value.Get (), Size)) {
    return nullptr;
  }
  return Value.Release ();
}

extern "C" VOID
EFIAPI
RemoveConsoleInstance (
  IN CHAR16                    *Name,
  IN EFI_DEVICE_PATH_PROTOCOL  *Instance
  )
{
  EFI_DEVICE_PATH_UTILITIES_PROTOCOL    *Utilities = nullptr;
  vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Value (GetConsoleVariable (Name, &Utilities));
  if (!Value) {
    return;
  }
  const UINTN                           InstanceLength = Utilities->GetDevicePathSize (Instance) - END_DEVICE_PATH_LENGTH;
  vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> NewValue;
  EFI_DEVICE_PATH_PROTOCOL              *Cursor = Value.Get ();
  while (Cursor != nullptr) {
    UINTN                                 Size = 0;
    vk::PoolPtr<EFI_DEVICE_PATH_PROTOCOL> Candidate (Utilities->GetNextDevicePathInstance (&Cursor, &Size));
    if (!Candidate) {
      // Writing what was gathered so far would drop the instances not yet
      // reached: keep the variable as it is.
      return;
    }
    // Instances match on their common leading part; an empty instance
    // matches, but an empty Instance only removes empty instances: it must
    // not take every device of the variable with it.
    const UINTN CandidateLength = Size - END_DEVICE_PATH_LENGTH;
    const UINTN Compared        = MIN (CandidateLength, InstanceLength);
    const bool  Matches         = InstanceLength == 0 ? CandidateLength == 0
                                                      : Compared == 0 || CompareMem (Candidate.Get (), Instance, Compared) == 0;
    if (Matches) {
      continue;
    }
    EFI_DEVICE_PATH_PROTOCOL *Appended = Utilities->AppendDevicePathInstance (NewValue.Get (), Candidate.Get ());
    if (Appended == nullptr) {
      return;
    }
    NewValue.Reset (Appended);
  }
  const UINTN NewSize = NewValue ? Utilities->GetDevicePathSize (NewValue.Get ()) : 0;
  (void)gRT->SetVariable (Name, &gEfiGlobalVariableGuid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, NewSize,
                          NewValue.Get ());
}
