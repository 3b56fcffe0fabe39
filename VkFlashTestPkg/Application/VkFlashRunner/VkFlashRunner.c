/** @file
  Boot program of the QEMU harness. OVMF starts it from the removable-media
  path; it loads the secure-flash driver from the same volume, drives the
  scenario named in \vkflash\scenario.txt ("a": no pending update, "b": a
  pending update whose image is not on any disk) and checks what the driver
  left behind through the interfaces a peer module would use: the variable,
  the shared checkpoint registry and the result protocol.

  Verdict lines go straight to COM1 so they stay apart from the text the
  consoles draw; the verdict itself ends QEMU through isa-debug-exit.
**/
#include <Uefi.h>
#include <VkFlashNames.h>
#include <Guid/CheckpointRegistry.h>
#include <Guid/FileInfo.h>
#include <Guid/SecureFlashInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CheckpointLib.h>
#include <Library/DevicePathLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialLineLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>

#define DEBUG_EXIT_PORT     0xF4
// QEMU exits with (value << 1) | 1: 33 for a pass, 3 for a failure, so
// neither can be mistaken for QEMU's own 0/1 or for timeout's 124.
#define DEBUG_EXIT_PASS     0x10
#define DEBUG_EXIT_FAIL     0x01

#define IMAGE_FILE_MISSING  ENCODE_ERROR (0x3C)

// A registry list longer than this is taken to be corrupt rather than walked
// for ever.
#define MAX_REGISTRY_LINKS  4096

STATIC UINTN  mFailures;

STATIC
VOID
EFIAPI
Line (
  IN CONST CHAR8  *Format,
  ...
  )
{
  VA_LIST  Marker;

  VA_START (Marker, Format);
  SerialLineV ("", Format, Marker);
  VA_END (Marker);
}

STATIC
VOID
Check (
  IN BOOLEAN      Passed,
  IN CONST CHAR8  *What
  )
{
  Line ("vkflash-runner: %a: %a", Passed ? "PASS" : "FAIL", What);
  if (!Passed) {
    mFailures++;
  }
}

STATIC
VOID
Finish (
  VOID
  )
{
  Line ("vkflash-runner: RESULT %a (%u failed)", mFailures == 0 ? "PASS" : "FAIL", (UINT32)mFailures);
  IoWrite8 (DEBUG_EXIT_PORT, mFailures == 0 ? DEBUG_EXIT_PASS : DEBUG_EXIT_FAIL);
  // Only reached without an isa-debug-exit device; the harness's timeout ends it.
  CpuDeadLoop ();
}

/**
  Reads the first bytes of Path on the runner's own volume.
**/
STATIC
EFI_STATUS
ReadOwnFile (
  IN  EFI_HANDLE  Device,
  IN  CHAR16      *Path,
  OUT CHAR8       *Buffer,
  IN  UINTN       BufferSize
  )
{
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_FILE_PROTOCOL                *Root;
  EFI_FILE_PROTOCOL                *File;
  EFI_STATUS                       Status;
  UINTN                            Size;

  Status = gBS->HandleProtocol (Device, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = FileSystem->OpenVolume (FileSystem, &Root);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Root->Open (Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (!EFI_ERROR (Status)) {
    ZeroMem (Buffer, BufferSize);
    Size   = BufferSize - 1;
    Status = File->Read (File, &Size, Buffer);
    File->Close (File);
  }
  Root->Close (Root);
  return Status;
}

/**
  Counts the live registrations on Checkpoint at Priority in the shared
  registry, walked the way any module of the boot would see it.
**/
STATIC
UINTN
CountRegistrations (
  IN CONST EFI_GUID  *Checkpoint,
  IN UINT32          Priority
  )
{
  LIST_ENTRY          *Head;
  LIST_ENTRY          *Link;
  LIST_ENTRY          *Entry;
  CHECKPOINT_HEADER   *Header;
  CHECKPOINT_HANDLER  *Record;
  UINTN               Steps;
  UINTN               Count;
  UINTN               Index;

  Head = NULL;
  if (EFI_ERROR (gBS->LocateProtocol (&gCheckpointRegistryProtocolGuid, NULL, (VOID **)&Head)) || (Head == NULL)) {
    return 0;
  }
  Count = 0;
  Steps = 0;
  for (Link = Head->ForwardLink; Link != Head && Steps < MAX_REGISTRY_LINKS; Link = Link->ForwardLink, Steps++) {
    Header = BASE_CR (Link, CHECKPOINT_HEADER, Link);
    if ((Header->Signature != CHECKPOINT_HEADER_SIGNATURE) || !CompareGuid (&Header->CheckpointGuid, Checkpoint)) {
      continue;
    }
    for (Index = 0; Index < CHECKPOINT_PRIORITY_LISTS; Index++) {
      for (Entry = Header->HandlerList[Index].ForwardLink;
           Entry != &Header->HandlerList[Index] && Steps < MAX_REGISTRY_LINKS;
           Entry = Entry->ForwardLink, Steps++)
      {
        Record = BASE_CR (Entry, CHECKPOINT_HANDLER, Link);
        if ((Record->Signature == CHECKPOINT_HANDLER_SIGNATURE) && (Record->Removed == 0) &&
            (Record->Priority == Priority) && CompareGuid (&Record->CheckpointGuid, Checkpoint))
        {
          Count++;
        }
      }
    }
  }
  return Count;
}

STATIC
EFI_STATUS
ReadInfo (
  OUT SECURE_FLASH_INFO  *Info,
  OUT UINTN              *Size,
  OUT UINT32             *Attributes
  )
{
  UINT8       Buffer[64];
  EFI_STATUS  Status;

  *Size  = sizeof (Buffer);
  Status = gRT->GetVariable (L"" VK_SECURE_FLASH_INFO_NAME, &gSecureFlashInfoGuid, Attributes, Size, Buffer);
  ZeroMem (Info, sizeof (*Info));
  if (!EFI_ERROR (Status)) {
    CopyMem (Info, Buffer, MIN (*Size, sizeof (*Info)));
  }
  return Status;
}

// Ticks of the time-stamp counter per second, measured against the ACPI
// timer behind Stall: under TCG the counter follows the host's clock.
STATIC
UINT64
MeasureTscRate (
  VOID
  )
{
  UINT64  Start;

  Start = AsmReadTsc ();
  gBS->Stall (200000);
  return (AsmReadTsc () - Start) * 5;
}

STATIC
VOID
ScenarioNoPendingUpdate (
  VOID
  )
{
  SECURE_FLASH_INFO  Info;
  SECURE_FLASH_INFO  Zero;
  UINTN              Size;
  UINT32             Attributes;
  EFI_STATUS         Status;

  Attributes = 0;
  Status     = ReadInfo (&Info, &Size, &Attributes);
  ZeroMem (&Zero, sizeof (Zero));
  Line ("vkflash-runner: SecureFlashInfo: %r, %u bytes, attributes %u", Status, (UINT32)Size, Attributes);
  Check (!EFI_ERROR (Status), "SecureFlashInfo exists");
  Check (Size == sizeof (SECURE_FLASH_INFO) && CompareMem (&Info, &Zero, sizeof (Info)) == 0, "SecureFlashInfo is 14 zero bytes");
  Check (Attributes == SECURE_FLASH_INFO_ATTRIBUTES, "SecureFlashInfo attributes are NV+BS+RT");
  Check (CountRegistrations (&gUpdateCheckpoint3Guid, 7) == 1, "one registration on the third checkpoint at priority 7");
  Check (CountRegistrations (&gUpdateCheckpoint2Guid, 7) + CountRegistrations (&gUpdateCheckpoint2Guid, 8) == 0,
    "no update run armed on the second checkpoint");
}

STATIC
VOID
ScenarioPendingUpdate (
  IN EFI_HANDLE  DriverHandle
  )
{
  CHECKPOINT_DATA    Data;
  EFI_STATUS         Status;
  EFI_STATUS         *Result;
  SECURE_FLASH_INFO  Info;
  UINTN              Size;
  UINT32             Attributes;
  UINT64             Rate;
  UINT64             Start;
  UINT64             Ticks;

  Check (CountRegistrations (&gUpdateCheckpoint2Guid, 7) == 1, "update run registered on the second checkpoint at priority 7");
  Check (CountRegistrations (&gUpdateCheckpoint2Guid, 8) == 1, "device connection registered on the second checkpoint at priority 8");
  Check (CountRegistrations (&gUpdateCheckpoint3Guid, 7) == 0, "no TELSI call armed on the third checkpoint");

  Rate = MeasureTscRate ();
  Line ("vkflash-runner: TSC %lu ticks/s", Rate);

  Data.Size   = sizeof (Data);
  Data.Status = 0;
  Start       = AsmReadTsc ();
  Status      = CheckpointTrigger (&gUpdateCheckpoint2Guid, &Data);
  Ticks       = AsmReadTsc () - Start;
  Line (
    "vkflash-runner: trigger of the second checkpoint: %r after %lu ticks (%lu ms)",
    Status,
    Ticks,
    Rate == 0 ? 0 : DivU64x64Remainder (MultU64x32 (Ticks, 1000), Rate, NULL)
    );
  Check (Status == EFI_SUCCESS, "CheckpointTrigger succeeded");

  Result = NULL;
  Status = gBS->HandleProtocol (DriverHandle, &gUpdateResultProtocolGuid, (VOID **)&Result);
  Check (!EFI_ERROR (Status) && Result != NULL, "result protocol on the driver's image handle");
  if (!EFI_ERROR (Status) && (Result != NULL)) {
    Line ("vkflash-runner: mUpdateStatus 0x%lx", (UINT64)*Result);
    Check (*Result == IMAGE_FILE_MISSING, "mUpdateStatus is 0x800000000000003C (image file missing)");
  }

  Status = ReadInfo (&Info, &Size, &Attributes);
  Line ("vkflash-runner: SecureFlashInfo after the run: %r", Status);
  Check (Status == EFI_NOT_FOUND, "SecureFlashInfo deleted by the run");
  Check (CountRegistrations (&gUpdateCheckpoint2Guid, 7) + CountRegistrations (&gUpdateCheckpoint2Guid, 8) == 0,
    "the run's registrations withdrawn");
}

EFI_STATUS
EFIAPI
VkFlashRunnerMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_LOADED_IMAGE_PROTOCOL  *Loaded;
  EFI_LOADED_IMAGE_PROTOCOL  *DriverImage;
  EFI_DEVICE_PATH_PROTOCOL   *DriverPath;
  EFI_HANDLE                 DriverHandle;
  EFI_STATUS                 Status;
  CHAR8                      Scenario[16];
  SECURE_FLASH_INFO          Pending;
  UINTN                      Index;
  CHAR8                      Name;

  // The runner waits on nothing, but the update run holds screens for
  // seconds; the boot manager's five-minute watchdog is not ours to keep.
  gBS->SetWatchdogTimer (0, 0, 0, NULL);
  Line ("vkflash-runner: started");

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (EFI_ERROR (Status)) {
    Check (FALSE, "own LoadedImage");
    Finish ();
  }

  Status = ReadOwnFile (Loaded->DeviceHandle, L"\\vkflash\\scenario.txt", Scenario, sizeof (Scenario));
  Name   = 0;
  for (Index = 0; !EFI_ERROR (Status) && Index < sizeof (Scenario) && Scenario[Index] != '\0'; Index++) {
    if ((Scenario[Index] == 'a') || (Scenario[Index] == 'b')) {
      Name = Scenario[Index];
      break;
    }
  }
  if (Name == 0) {
    Line ("vkflash-runner: \\vkflash\\scenario.txt: %r", Status);
    Check (FALSE, "scenario named (a or b)");
    Finish ();
  }
  Line ("vkflash-runner: scenario %c", (UINTN)Name);

  if (Name == 'b') {
    ZeroMem (&Pending, sizeof (Pending));
    Pending.UpdatePending = 1;
    Status = gRT->SetVariable (L"" VK_SECURE_FLASH_INFO_NAME, &gSecureFlashInfoGuid, SECURE_FLASH_INFO_ATTRIBUTES, sizeof (Pending), &Pending);
    Check (!EFI_ERROR (Status), "pending update requested in SecureFlashInfo");
  }

  DriverPath = FileDevicePath (Loaded->DeviceHandle, L"\\vkflash\\SecureFlashDxe.efi");
  if (DriverPath == NULL) {
    Check (FALSE, "driver device path built");
    Finish ();
  }
  DriverHandle = NULL;
  Status       = gBS->LoadImage (FALSE, ImageHandle, DriverPath, NULL, 0, &DriverHandle);
  FreePool (DriverPath);
  Line ("vkflash-runner: LoadImage: %r", Status);
  Check (!EFI_ERROR (Status), "driver image loaded");
  if (EFI_ERROR (Status)) {
    Finish ();
  }
  // The load address turns an address in a hang or a fault into a line of
  // the driver's map file.
  if (!EFI_ERROR (gBS->HandleProtocol (DriverHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&DriverImage))) {
    Line ("vkflash-runner: driver image at 0x%lx, %lu bytes", (UINT64)(UINTN)DriverImage->ImageBase, DriverImage->ImageSize);
  }
  Status = gBS->StartImage (DriverHandle, NULL, NULL);
  Line ("vkflash-runner: StartImage: %r", Status);
  Check (Status == EFI_SUCCESS, "driver entry returned EFI_SUCCESS");
  if (EFI_ERROR (Status)) {
    Finish ();
  }

  if (Name == 'a') {
    ScenarioNoPendingUpdate ();
  } else {
    ScenarioPendingUpdate (DriverHandle);
  }
  Finish ();
  return EFI_SUCCESS;
}
