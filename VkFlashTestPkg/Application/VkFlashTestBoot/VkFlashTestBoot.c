/** @file
  Boot program of the OVMF harness: update requester or boot reporter.

  Report lines go straight to COM1 as "vkflash-boot: KEY VALUE", so the
  harness reads them apart from what the consoles draw.
**/
#include <Uefi.h>
#include <VkFlashNames.h>
#include <Guid/FileInfo.h>
#include <Guid/GlobalVariable.h>
#include <Guid/SmBios.h>
#include <IndustryStandard/SmBios.h>
#include <Guid/SecureFlashInfo.h>
#include <Guid/TelsiParamBuffer.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CapsuleFileRecordLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/SerialLineLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/UpdateRunMarkers.h>

// Plays one of two roles in an update test, chosen by whether \vkflash\request.bin can be read
// from the volume the program was loaded from. With the file, it writes the image to the update
// path, sets the variables that announce it and resets the machine. Otherwise, and also when the
// request fails or the reset returns, it prints the update results, the related variables and the
// slots of a memory block whose address a variable holds. It then ends QEMU through the debug exit
// port.
#define DEBUG_EXIT_PORT  0xF4
// QEMU exits with (value << 1) | 1 = 33.
#define DEBUG_EXIT_DONE  0x10
#define TELSI_SLOTS      9
// The requester copies at most this much; update images are far smaller.
#define MAX_IMAGE_SIZE   (32 * 1024 * 1024)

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
  SerialLineV ("vkflash-boot: ", Format, Marker);
  VA_END (Marker);
}

STATIC
EFI_STATUS
OpenRoot (
  IN  EFI_HANDLE         ImageHandle,
  OUT EFI_FILE_PROTOCOL  **Root
  )
{
  EFI_LOADED_IMAGE_PROTOCOL        *Loaded;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  *FileSystem;
  EFI_STATUS                       Status;

  Status = gBS->HandleProtocol (ImageHandle, &gEfiLoadedImageProtocolGuid, (VOID **)&Loaded);
  if (!EFI_ERROR (Status)) {
    // DeviceHandle is the device the program was loaded from, so request.bin is looked up and the
    // image is written on that same volume.
    Status = gBS->HandleProtocol (Loaded->DeviceHandle, &gEfiSimpleFileSystemProtocolGuid, (VOID **)&FileSystem);
  }

  if (!EFI_ERROR (Status)) {
    Status = FileSystem->OpenVolume (FileSystem, Root);
  }

  return Status;
}

STATIC
EFI_FILE_INFO *
FileHandleGetInfoLocal (
  IN EFI_FILE_PROTOCOL  *File
  )
{
  EFI_FILE_INFO  *Info;
  UINTN          Size;

  Size = 0;
  // The call with a size of 0 is expected to fail: EFI_BUFFER_TOO_SMALL is the answer that leaves
  // the needed size in Size. Any other status gives no usable size, so the result is NULL. On
  // success the caller frees the returned buffer.
  if (File->GetInfo (File, &gEfiFileInfoGuid, &Size, NULL) != EFI_BUFFER_TOO_SMALL) {
    return NULL;
  }

  Info = AllocatePool (Size);
  if ((Info != NULL) && EFI_ERROR (File->GetInfo (File, &gEfiFileInfoGuid, &Size, Info))) {
    FreePool (Info);
    Info = NULL;
  }

  return Info;
}

/**
  Reads a whole file into a new pool buffer.
**/
STATIC
EFI_STATUS
ReadWholeFile (
  IN  EFI_FILE_PROTOCOL  *Root,
  IN  CHAR16             *Path,
  OUT VOID               **Data,
  OUT UINTN              *Size
  )
{
  EFI_FILE_PROTOCOL  *File;
  EFI_FILE_INFO      *Info;
  EFI_STATUS         Status;

  *Data  = NULL;
  Status = Root->Open (Root, &File, Path, EFI_FILE_MODE_READ, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Info = FileHandleGetInfoLocal (File);
  // Set in advance for the two cases that skip the read: no file information, or a file above
  // MAX_IMAGE_SIZE.
  Status = EFI_VOLUME_CORRUPTED;
  // The limit is tested on the 64-bit FileSize, before it is narrowed to UINTN. A file of exactly
  // 32 MiB still passes.
  if ((Info != NULL) && (Info->FileSize <= MAX_IMAGE_SIZE)) {
    *Size = (UINTN)Info->FileSize;
    *Data = AllocatePool (*Size + 1);
    // Read sets *Size to the number of bytes it delivered. The buffer has one byte more than the
    // file, so that an empty file still asks for a nonzero allocation; nothing is stored in that
    // byte here.
    Status = (*Data == NULL) ? EFI_OUT_OF_RESOURCES : File->Read (File, Size, *Data);
  }

  if (Info != NULL) {
    FreePool (Info);
  }

  File->Close (File);
  // A failed read must not leave the caller a buffer: *Data is NULL on each error return, and the
  // caller owns it only on success.
  if (EFI_ERROR (Status) && (*Data != NULL)) {
    FreePool (*Data);
    *Data = NULL;
  }

  return Status;
}

/**
  Writes Data as Path, making the folders on the way.
**/
STATIC
EFI_STATUS
WriteWholeFile (
  IN EFI_FILE_PROTOCOL  *Root,
  IN CHAR16             *Folders[],
  IN UINTN              FolderCount,
  IN CHAR16             *Path,
  IN VOID               *Data,
  IN UINTN              Size
  )
{
  EFI_FILE_PROTOCOL  *File;
  EFI_STATUS         Status;
  UINTN              Index;

  // Folders must list a parent before its child, because creating a folder needs its parent to
  // exist. With the create mode, a folder that is already there is simply opened.
  for (Index = 0; Index < FolderCount; Index++) {
    Status = Root->Open (Root, &File, Folders[Index], EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    File->Close (File);
  }

  Status = Root->Open (Root, &File, Path, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = File->Write (File, &Size, Data);
  if (!EFI_ERROR (Status)) {
    // Flushing here turns a failure to reach the device into the returned status; the result of
    // Close is not looked at. Request resets the machine soon after.
    Status = File->Flush (File);
  }

  File->Close (File);
  return Status;
}

/**
  What an operating system's requester does: the image on the ESP, the
  request in "SecureFlashInfo", and a restart into the update boot.
**/
#define CAPSULE_FILE_NAME  VK_IMAGE_PATH

STATIC
EFI_STATUS
Request (
  IN EFI_FILE_PROTOCOL  *Root,
  IN VOID               *Image,
  IN UINTN              ImageSize
  )
{
  // Parent first, as WriteWholeFile needs it. The L"\\" in front also makes the joined literal a
  // wide one, as L"" does for the variable names below.
  STATIC CHAR16      *Folders[] = { L"\\EFI", L"\\" VK_IMAGE_FOLDER };
  SECURE_FLASH_INFO  Info;
  EFI_STATUS         Status;

  Status = WriteWholeFile (Root, Folders, ARRAY_SIZE (Folders), L"\\" VK_IMAGE_PATH, Image, ImageSize);
  Line ("request-file %r %u", Status, (UINT32)ImageSize);
  // The variable is set only after the file is completely written, so a pending update is not
  // announced without its image.
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Clears the fields that are not set below, so that no stack contents end up in the stored
  // variable.
  ZeroMem (&Info, sizeof (Info));
  Info.ImageSize     = (UINT32)ImageSize;
  Info.UpdatePending = 1;
  Status = gRT->SetVariable (L"" VK_SECURE_FLASH_INFO_NAME, &gSecureFlashInfoGuid, SECURE_FLASH_INFO_ATTRIBUTES, sizeof (Info), &Info);
  Line ("request-variable %r", Status);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The name of the capsule the request came from, which the flash keeps
  // in its capsule-file record while the flash tool runs.
  Status = gRT->SetVariable (
                  L"" VK_CAPSULE_FILE_NAME_NAME,
                  &gCapsuleFileNameVariableGuid,
                  EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  sizeof (CAPSULE_FILE_NAME) - 1,
                  CAPSULE_FILE_NAME
                  );
  // The status is only reported: unlike the two steps before, a failure here does not stop the
  // restart. The value is stored without its terminating NUL, hence the size of one less than the
  // literal.
  Line ("request-capsule-name %r", Status);

  Root->Close (Root);
  gRT->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, NULL);
  // Reached only if ResetSystem returns, which counts as a failed request.
  return EFI_DEVICE_ERROR;
}

STATIC
VOID
ReportVariable (
  IN CHAR16    *Name,
  IN EFI_GUID  *Guid
  )
{
  UINT8       Buffer[64];
  // Two digits for each byte of Buffer and one NUL: 64 * 2 + 1 = 129 characters.
  CHAR8       Hex[sizeof (Buffer) * 2 + 1];
  UINTN       Size;
  UINT32      Attributes;
  EFI_STATUS  Status;
  UINTN       Index;

  Size   = sizeof (Buffer);
  Status = gRT->GetVariable (Name, Guid, &Attributes, &Size, Buffer);
  // A variable longer than 64 bytes also ends here, with EFI_BUFFER_TOO_SMALL; the printed status
  // tells it from one that does not exist.
  if (EFI_ERROR (Status)) {
    Line ("variable %s absent %r", Name, Status);
    return;
  }

  for (Index = 0; Index < Size; Index++) {
    // The limit of 3 covers two digits and a NUL, which the next byte's digits overwrite. Bytes
    // 0x01 0x20 become "01" at offset 0 and "20" at offset 2, giving "0120".
    AsciiSPrint (Hex + 2 * Index, 3, "%02x", Buffer[Index]);
  }

  Hex[2 * Size] = '\0';
  Line ("variable %s attributes=%u size=%u data=%a", Name, Attributes, (UINT32)Size, Hex);
}

/**
  SMBIOS type 0's BIOS version as an operating system reads it: from the
  SMBIOS table the system table points to (3.0, else 2.x: QEMU's tables,
  which OVMF installs, are 2.8).
**/
STATIC
VOID
ReportBiosVersion (
  VOID
  )
{
  SMBIOS_TABLE_3_0_ENTRY_POINT  *Entry;
  SMBIOS_TABLE_ENTRY_POINT      *Entry2;
  UINT8                         *At;
  UINT8                         *End;
  CONST CHAR8                   *Text;
  UINTN                         Number;

  if (!EFI_ERROR (EfiGetSystemConfigurationTable (&gEfiSmbios3TableGuid, (VOID **)&Entry)) && (Entry != NULL)) {
    At  = (UINT8 *)(UINTN)Entry->TableAddress;
    End = At + Entry->TableMaximumSize;
  } else if (!EFI_ERROR (EfiGetSystemConfigurationTable (&gEfiSmbiosTableGuid, (VOID **)&Entry2)) && (Entry2 != NULL)) {
    At  = (UINT8 *)(UINTN)Entry2->TableAddress;
    End = At + Entry2->TableLength;
  } else {
    Line ("smbios-bios-version none");
    return;
  }
  while (At + sizeof (SMBIOS_STRUCTURE) <= End && ((SMBIOS_STRUCTURE *)At)->Type != 0 && ((SMBIOS_STRUCTURE *)At)->Type != 127) {
    // The formatted area, then the strings up to the double NUL.
    At += ((SMBIOS_STRUCTURE *)At)->Length;
    while (At + 1 < End && (At[0] != 0 || At[1] != 0)) {
      At++;
    }

    At += 2;
  }

  if ((At + sizeof (SMBIOS_TABLE_TYPE0) > End) || (((SMBIOS_STRUCTURE *)At)->Type != 0)) {
    Line ("smbios-bios-version none");
    return;
  }

  Number = ((SMBIOS_TABLE_TYPE0 *)At)->BiosVersion;
  Text   = (CONST CHAR8 *)At + ((SMBIOS_STRUCTURE *)At)->Length;
  while (Number > 1 && *Text != '\0') {
    Text += AsciiStrLen (Text) + 1;
    Number--;
  }

  Line ("smbios-bios-version %a", Number == 0 ? "" : Text);
}

STATIC
VOID
Report (
  VOID
  )
{
  EFI_HANDLE  *Handles;
  UINTN       Count;
  EFI_STATUS  *Result;
  UINT64      Block;
  UINT64      *Slots;
  UINTN       Size;
  UINTN       Index;

  Handles = NULL;
  if (!EFI_ERROR (gBS->LocateHandleBuffer (ByProtocol, &gUpdateResultProtocolGuid, NULL, &Count, &Handles))) {
    for (Index = 0; Index < Count; Index++) {
      if (!EFI_ERROR (gBS->HandleProtocol (Handles[Index], &gUpdateResultProtocolGuid, (VOID **)&Result)) && (Result != NULL)) {
        Line ("update-result 0x%lx", (UINT64)*Result);
      }
    }

    FreePool (Handles);
  } else {
    Line ("update-result none");
  }

  ReportVariable (L"" VK_SECURE_FLASH_INFO_NAME, &gSecureFlashInfoGuid);
  ReportVariable (L"" VK_SECURE_FLASH_SETUP_MODE_NAME, &gSecureFlashInfoGuid);
  ReportBiosVersion ();

  Size = sizeof (Block);
  if (!EFI_ERROR (gRT->GetVariable (L"" VK_TELSI_PARAM_BUFFER_NAME, &gTelsiParamBufferGuid, NULL, &Size, &Block)) &&
      (Size == sizeof (Block)) && (Block != 0))
  {
    Slots = (UINT64 *)(UINTN)Block;
    for (Index = 0; Index < TELSI_SLOTS; Index++) {
      Line ("telsi-slot %u 0x%lx", (UINT32)Index, Slots[Index]);
    }
  } else {
    Line ("telsi-block none");
  }
}

EFI_STATUS
EFIAPI
VkFlashTestBootMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  EFI_FILE_PROTOCOL  *Root;
  VOID               *Image;
  UINTN              ImageSize;
  EFI_STATUS         Status;

  Line ("start");
  ReportVariable (L"SecureBoot", &gEfiGlobalVariableGuid);
  Status = OpenRoot (ImageHandle, &Root);
  if (EFI_ERROR (Status)) {
    Line ("no-volume %r", Status);
  } else if (!EFI_ERROR (ReadWholeFile (Root, L"\\vkflash\\request.bin", &Image, &ImageSize))) {
    // A successful request ends in the reset, so returning at all means failure and the next line
    // needs no test of Status.
    Status = Request (Root, Image, ImageSize);
    Line ("request-failed %r", Status);
  } else {
    Root->Close (Root);
  }

  Report ();
  Line ("done");
  IoWrite8 (DEBUG_EXIT_PORT, DEBUG_EXIT_DONE);
  // Holds the processor if the port write did not end the machine.
  CpuDeadLoop ();
  return EFI_SUCCESS;
}
