/*
  The module glue EDK II's build generates into SecureFlashDxe's AutoGen.c:
  the library constructors in dependency order, the entry point list and the
  module identity.
*/
#include <Uefi.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiBootServicesTableLib.h>

// These prototypes must agree with the definitions in the linked libraries. C linkage does not
// check the parameters, so a mismatch would go unnoticed at link time.
EFI_STATUS EFIAPI UefiBootServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DxeServicesTableLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI HobLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI UefiLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI CheckpointConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI VarLibConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashDeviceMapConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI FlashDeviceConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI CapsuleFileRecordConstructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI SecureFlashDriverEntry (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI VarLibDestructor (EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The identity that the EDK II libraries refer to through the extern declarations in
// AutoGenHost.h.
GLOBAL_REMOVE_IF_UNREFERENCED EFI_GUID  gEfiCallerIdGuid   = { 0x2E3A1B8C, 0x6F1D, 0x4B0A, { 0x9C, 0x51, 0x7E, 0x0D, 0x3A, 0x55, 0x10, 0x01 } };
GLOBAL_REMOVE_IF_UNREFERENCED CHAR8     *gEfiCallerBaseName = "SecureFlashDxe";
// The entry point library compares this with the system table's revision and refuses to start the
// driver on a lower one.
GLOBAL_REMOVE_IF_UNREFERENCED const UINT32  _gUefiDriverRevision     = 0x00010000U;
// With a count of 0 the entry point library installs no unload handler for the image.
GLOBAL_REMOVE_IF_UNREFERENCED const UINT8   _gDriverUnloadImageCount = 0U;

// The entry point library calls this before the driver's entry point. The statuses are not looked
// at, so the sequence runs to its end even when a constructor fails.
VOID
EFIAPI
ProcessLibraryConstructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  // Comes first because it sets gBS, gST and gImageHandle, which library code run later may use.
  UefiBootServicesTableLibConstructor (ImageHandle, SystemTable);
  UefiRuntimeServicesTableLibConstructor (ImageHandle, SystemTable);
  DxeServicesTableLibConstructor (ImageHandle, SystemTable);
  HobLibConstructor (ImageHandle, SystemTable);
  UefiLibConstructor (ImageHandle, SystemTable);
  CheckpointConstructor (ImageHandle, SystemTable);
  VarLibConstructor (ImageHandle, SystemTable);
  // The map before the record area, which is looked up in it.
  FlashDeviceMapConstructor (ImageHandle, SystemTable);
  FlashDeviceConstructor (ImageHandle, SystemTable);
  // Last: the record area comes from the map.
  CapsuleFileRecordConstructor (ImageHandle, SystemTable);
}

// Called by the entry point library when the driver's entry point returns an error. VarLib is the
// one library here with a destructor; one added for another library belongs in this list, in the
// reverse of the constructor order.
VOID
EFIAPI
ProcessLibraryDestructorList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  VarLibDestructor (ImageHandle, SystemTable);
}

// The status goes back unchanged, since the entry point library decides by it whether the
// destructors run.
EFI_STATUS
EFIAPI
ProcessModuleEntryPointList (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return SecureFlashDriverEntry (ImageHandle, SystemTable);
}

// Ends the image through the boot services without exit data. It needs gBS and gImageHandle, so
// the first constructor must have run.
VOID
EFIAPI
ExitDriver (
  IN EFI_STATUS  Status
  )
{
  gBS->Exit (gImageHandle, Status, 0, NULL);
}

// There is no unload work to do, in line with the unload count of 0 above.
EFI_STATUS
EFIAPI
ProcessModuleUnloadList (
  IN EFI_HANDLE  ImageHandle
  )
{
  return EFI_SUCCESS;
}
