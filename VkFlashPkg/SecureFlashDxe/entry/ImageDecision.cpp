/** @file
  The decision on the update image: the file first, the image in memory as
  the fallback, the versions read from what was found, and a memory image
  unwrapped and checked after the run's gate. The run acts on it; the image
  tool reports it.
**/
#include "../include/SecureFlashDxe.h"
#include "../image/VersionTags.h"
#include "ImageDecision.h"

extern "C" {
#include <Guid/SecureFlashResult.h>
}

extern "C" {
#include <Library/DebugLib.h>
}

namespace {

// The image a requester left in memory is used only where the platform
// reported memory: an address of 0, an empty image or a range outside the
// memory map is refused without touching it.
bool InReportedMemory (UINT64 Address, UINT64 Size)
{
  if (Address == 0 || Size == 0 || Address + Size < Address) {
    return false;
  }
  UINTN  MapSize = 0;
  UINTN  MapKey = 0;
  UINTN  DescriptorSize = 0;
  UINT32 Version = 0;
  if (gBS->GetMemoryMap (&MapSize, nullptr, &MapKey, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL || DescriptorSize == 0) {
    return false;
  }
  // Room for the descriptors that the allocation itself may add.
  MapSize += 4 * DescriptorSize;
  vk::PoolPtr<EFI_MEMORY_DESCRIPTOR> Map (static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocatePool (MapSize)));
  if (!Map || EFI_ERROR (gBS->GetMemoryMap (&MapSize, Map.Get (), &MapKey, &DescriptorSize, &Version))) {
    return false;
  }
  // The map's descriptors come in no promised order, so the range is walked
  // forward, descriptor by descriptor, until it is covered or a gap shows.
  UINT64 Cursor = Address;
  const UINT64 End = Address + Size;
  bool Progress = true;
  while (Cursor < End && Progress) {
    Progress = false;
    for (UINTN Offset = 0; Offset + sizeof (EFI_MEMORY_DESCRIPTOR) <= MapSize; Offset += DescriptorSize) {
      EFI_MEMORY_DESCRIPTOR Entry;
      CopyMem (&Entry, reinterpret_cast<UINT8 *>(Map.Get ()) + Offset, sizeof (Entry));
      const UINT64 First = Entry.PhysicalStart;
      const UINT64 Last  = First + EFI_PAGES_TO_SIZE (static_cast<UINTN>(Entry.NumberOfPages));
      if (Entry.Type == EfiMemoryMappedIO || Entry.Type == EfiMemoryMappedIOPortSpace || Entry.Type == EfiUnusableMemory) {
        continue;
      }
      if (Cursor >= First && Cursor < Last) {
        Cursor   = Last;
        Progress = true;
      }
    }
  }
  return Cursor >= End;
}

}  // namespace

extern "C" EFI_STATUS
EFIAPI
DecideUpdateImage (
  IN OUT UPDATE_IMAGE_DECISION  *Decision,
  IN CHAR16                     *Path,
  IN BOOLEAN                    WithRunGate,
  OUT VOID                      **ScratchBuffer,
  OUT VOID                      **OutputBuffer
  )
{
  SECURE_FLASH_INFO &Info = Decision->Info;
  // Kept in the record alone, not also in a local: the smaller code.
  EFI_STATUS        &SearchStatus = Decision->FileStatus;
  SearchStatus = ReadUpdateImageFile (&Info, &Decision->FileSystem, Path);

  // Without a file the tags are read from the image the requester left in
  // memory, which is looked at only where the platform reported memory.
  const bool MemoryImageUsable = EFI_ERROR (SearchStatus) && InReportedMemory (Info.ImageAddress, Info.ImageSize);
  if (!EFI_ERROR (SearchStatus)) {
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: image source: file %s (%u bytes)\n", Path, Info.ImageSize));
  } else {
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: image file %s: %r; image in reported memory: %u\n", Path, SearchStatus, MemoryImageUsable));
  }
  SECURE_FLASH_INFO TagInfo = Info;
  if (EFI_ERROR (SearchStatus) && !MemoryImageUsable) {
    TagInfo.ImageSize = 0;
  }
  // One pass over the image finds all three tags.
  UPDATE_VERSIONS &Versions = Decision->Versions;
  LocateVersionTags (&TagInfo);
  (void)ReadBiosVersionTag (&TagInfo, &Versions);
  (void)ReadEcVersionTag (&TagInfo, &Versions);
  (void)ReadPdVersionsFromImage (&TagInfo, &Versions);
  ForgetVersionTags ();
  DEBUG ((DEBUG_INFO, "SecureFlashDxe: versions read: BIOS \"%s\", EC \"%s\", PD \"%s\"\n", Versions.NewBios, Versions.NewEc,
          Versions.Pd1));

  if (WithRunGate) {
    const EFI_STATUS Status = PassRunGate (Decision);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  if (SearchStatus == EFI_NOT_FOUND) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: no image file %s on any volume: %r\n", Path, SearchStatus));
    return vk::kImageFileMissing;
  }
  if (EFI_ERROR (SearchStatus)) {
    if (!MemoryImageUsable) {
      DEBUG ((DEBUG_ERROR, "SecureFlashDxe: image file %s unusable and no image in reported memory: %r\n", Path, SearchStatus));
      return EFI_ACCESS_DENIED;
    }
    Decision->ImageSource = Info.ImageCompressed != 0 ? SECURE_FLASH_RESULT_SOURCE_MEMORY_COMPRESSED : SECURE_FLASH_RESULT_SOURCE_MEMORY;
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: image source: memory at 0x%lx (%u bytes)\n", Info.ImageAddress, Info.ImageSize));
    if (Info.ImageCompressed != 0) {
      const EFI_STATUS Status = DecompressUpdateImage (&Info, ScratchBuffer, OutputBuffer);
      if (EFI_ERROR (Status)) {
        DEBUG ((DEBUG_ERROR, "SecureFlashDxe: decompressing the image in memory: %r\n", Status));
        return Status;
      }
    }
    UINT32 Length = Info.ImageSize;
    Decision->HeaderFound = StripUpdateImageHeader (reinterpret_cast<VOID *>(static_cast<UINTN>(Info.ImageAddress)), &Length);
    Info.ImageSize = Length;
    // The file is checked as it is read; the image from memory once it is unwrapped.
    const EFI_STATUS Status = CheckUpdateImagePayload (reinterpret_cast<VOID *>(static_cast<UINTN>(Info.ImageAddress)), Info.ImageSize, nullptr);
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "SecureFlashDxe: the image in memory is no flash tool: %r\n", Status));
      return EFI_ACCESS_DENIED;
    }
  } else {
    Decision->ImageSource = SECURE_FLASH_RESULT_SOURCE_FILE;
  }
  return EFI_SUCCESS;
}
