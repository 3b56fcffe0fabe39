/** @file
  The update image file: the search on the mounted volumes, the file's size
  and attribute, the read of its payload and the check of what it holds.
**/
#include "../include/SecureFlashDxe.h"
#include "UpdateImageFile.h"
#include <Cxx/FileOwner.h>
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Guid/FileInfo.h>
#include <IndustryStandard/PeImage.h>
}

namespace {

// Opens Name below Directory; the owner takes the handle only on success.
[[nodiscard]] EFI_STATUS OpenFile (EFI_FILE_PROTOCOL *Directory, CHAR16 *Name, UINT64 Mode, vk::FileOwner &File)
{
  EFI_FILE_PROTOCOL *Opened = nullptr;
  const EFI_STATUS  Status  = Directory->Open (Directory, &Opened, Name, Mode, 0);
  File.Reset (EFI_ERROR (Status) ? nullptr : Opened);
  return Status;
}

// The volume search: the first volume, in handle order, on which FileName
// opens. Handles keeps the handle buffer for the caller, who holds it until
// the whole read is done.
[[nodiscard]] EFI_STATUS FindImageFile (CHAR16 *FileName, vk::PoolPtr<EFI_HANDLE> &Handles, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *&Volume,
                                        vk::FileOwner &Root, vk::FileOwner &File)
{
  UINTN      HandleCount = 0;
  EFI_STATUS Status      = gBS->LocateHandleBuffer (ByProtocol, &gEfiSimpleFileSystemProtocolGuid, nullptr, &HandleCount,
                                                    Handles.OutPointer ());
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < HandleCount && !File; Index++) {
    Root.Reset ();
    Volume = nullptr;
    Status = vk::HandleProtocol (Handles.Get ()[Index], Volume);
    if (EFI_ERROR (Status)) {
      continue;
    }
    EFI_FILE_PROTOCOL *Directory = nullptr;
    Status = Volume->OpenVolume (Volume, &Directory);
    if (EFI_ERROR (Status)) {
      continue;
    }
    Root.Reset (Directory);
    Status = OpenFile (Root.Get (), FileName, EFI_FILE_MODE_READ, File);
  }
  return File ? EFI_SUCCESS : Status;
}

// The file's size from its information, refused at 4 GiB or more before
// anything on the volume changes; then its read-only attribute cleared, so
// that the run can delete it once the tool is done. FileInfo keeps the
// information for the caller.
[[nodiscard]] EFI_STATUS TakeFileSize (vk::FileOwner &File, vk::PoolPtr<EFI_FILE_INFO> &FileInfo, UINT32 &Length)
{
  UINTN      InfoSize = 0;
  EFI_STATUS Status   = File->GetInfo (File.Get (), &gEfiFileInfoGuid, &InfoSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A file system that answers a zero-sized buffer with success gave no
    // information to go on.
    return EFI_ERROR (Status) ? Status : EFI_DEVICE_ERROR;
  }
  FileInfo.Reset (static_cast<EFI_FILE_INFO *>(AllocatePool (InfoSize)));
  if (!FileInfo) {
    return EFI_BUFFER_TOO_SMALL;
  }
  Status = File->GetInfo (File.Get (), &gEfiFileInfoGuid, &InfoSize, FileInfo.Get ());
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (InfoSize < SIZE_OF_EFI_FILE_INFO) {
    return EFI_DEVICE_ERROR;
  }
  if (FileInfo->FileSize > MAX_UINT32) {
    return EFI_ACCESS_DENIED;
  }

  if ((FileInfo->Attribute & EFI_FILE_READ_ONLY) != 0) {
    FileInfo->Attribute &= ~static_cast<UINT64>(EFI_FILE_READ_ONLY);
    Status = File->SetInfo (File.Get (), &gEfiFileInfoGuid, InfoSize, FileInfo.Get ());
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  Length = static_cast<UINT32>(FileInfo->FileSize);
  return EFI_SUCCESS;
}

// Reads the Length-byte file into Image, each byte once, and gives the
// length of the payload at the buffer's start. The header's fixed part is
// read first: behind a header the payload is then read straight to the
// buffer's start, instead of being moved down over the header afterwards;
// without one the rest of the file follows.
[[nodiscard]] EFI_STATUS ReadPayload (vk::FileOwner &File, UINT8 *Image, UINT32 Length, UINT32 &ImageLength)
{
  constexpr UINTN kHeadSize = sizeof (UPDATE_IMAGE_HEADER);
  UINTN           ReadSize  = Length < kHeadSize ? Length : kHeadSize;
  const UINTN     Asked     = ReadSize;
  EFI_STATUS      Status    = File->Read (File.Get (), &ReadSize, Image);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  ReadSize = ReadSize > Asked ? Asked : ReadSize;

  UINT32 HeaderSize = 0;
  if (ReadSize == kHeadSize && CompareGuid (reinterpret_cast<const GUID *>(Image), &gUpdateImageSignatureGuid)) {
    (void)vk::ByteView (Image, ReadSize).Read (OFFSET_OF (UPDATE_IMAGE_HEADER, HeaderSize), HeaderSize);
  }
  if (HeaderSize != 0 && HeaderSize <= Length) {
    const UINTN PayloadAsked = Length - HeaderSize;
    UINTN       PayloadSize  = PayloadAsked;
    if (PayloadAsked != 0) {
      Status = File->SetPosition (File.Get (), HeaderSize);
      if (!EFI_ERROR (Status)) {
        Status = File->Read (File.Get (), &PayloadSize, Image);
      }
      if (EFI_ERROR (Status)) {
        return Status;
      }
    }
    ImageLength = static_cast<UINT32>(PayloadSize > PayloadAsked ? PayloadAsked : PayloadSize);
    return EFI_SUCCESS;
  }
  if (ReadSize == kHeadSize && Length > kHeadSize) {
    const UINTN RestAsked = Length - kHeadSize;
    UINTN       RestSize  = RestAsked;
    Status = File->Read (File.Get (), &RestSize, Image + kHeadSize);
    if (EFI_ERROR (Status)) {
      return Status;
    }
    ReadSize += RestSize > RestAsked ? RestAsked : RestSize;
  }
  if (ReadSize < Length) {
    ZeroMem (Image + ReadSize, Length - ReadSize);
  }
  if (ReadSize == 0) {
    return EFI_ACCESS_DENIED;
  }
  // A header that moves nothing (HeaderSize 0) or claims more than the file.
  ImageLength = static_cast<UINT32>(ReadSize);
  if (!StripUpdateImageHeader (Image, &ImageLength)) {
    ImageLength = Length;
  }
  return EFI_SUCCESS;
}

}  // namespace

/**
  Finds FileName on the first volume, in handle order, on which it opens;
  clears its read-only attribute, reads it into one pool buffer of the
  file's size, each byte once: the image header first, then the payload
  straight to the buffer's start (or, without a header, the rest of the
  file), and checks that the payload is a signed PE image.

  On success Info holds the image (the caller owns the buffer) and
  *FileSystem the volume that held it. On failure Info and *FileSystem are
  unchanged; once the file has opened, no other volume is tried. A file of
  4 GiB or more does not fit the 32-bit image length and is refused as an
  unacceptable image before anything on the volume changes.

  @retval EFI_NOT_FOUND        (normally) no volume holds the file.
  @retval EFI_BUFFER_TOO_SMALL a buffer could not be allocated.
  @retval EFI_ACCESS_DENIED    the file is empty, too large, or not a signed PE image.
  @retval other                the failing file-system call's status.
**/
extern "C" EFI_STATUS
EFIAPI
ReadUpdateImageFile (
  IN OUT SECURE_FLASH_INFO                *Info,
  OUT EFI_SIMPLE_FILE_SYSTEM_PROTOCOL     **FileSystem,
  IN CHAR16                               *FileName
  )
{
  // Every buffer and handle of the read is held until the read ends.
  vk::PoolPtr<EFI_HANDLE>         Handles;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Volume = nullptr;
  vk::FileOwner                   Root;
  vk::FileOwner                   File;
  EFI_STATUS                      Status = FindImageFile (FileName, Handles, Volume, Root, File);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  vk::PoolPtr<EFI_FILE_INFO> FileInfo;
  UINT32                     Length = 0;
  Status = TakeFileSize (File, FileInfo, Length);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  File.Reset ();
  Status = OpenFile (Root.Get (), FileName, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, File);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Not zero-filled: Read fills it, and only a short read leaves a tail to clear.
  vk::PoolPtr<UINT8> Image (static_cast<UINT8 *>(AllocatePool (Length)));
  if (!Image) {
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT32 ImageLength = 0;
  Status = ReadPayload (File, Image.Get (), Length, ImageLength);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = CheckUpdateImagePayload (Image.Get (), ImageLength, nullptr);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Info->ImageSize    = ImageLength;
  Info->ImageAddress = reinterpret_cast<UINTN>(Image.Release ());
  *FileSystem        = Volume;
  return EFI_SUCCESS;
}
