// Firmware volumes behind EFI_FIRMWARE_VOLUME2_PROTOCOL: files by GUID, each
// with sections, read the way the DXE core's volume driver reads them.
#include <cstring>
#include <memory>

#include "Boot.h"
#include "FirmwareVolume.h"
#include "Machine.h"

extern "C" {
#include <Protocol/FirmwareVolume2.h>
}

namespace vk::platform {

namespace {

// The description is held by value next to the protocol, so the protocol pointer a caller gets
// back is enough to reach the volume's files.
struct Volume {
  EFI_FIRMWARE_VOLUME2_PROTOCOL  protocol;  // first, so This finds the volume
  FirmwareVolumeSpec             desc;
};

// Casts the protocol pointer straight back to its Volume. This holds only for the protocol
// embedded at offset 0 of a Volume; passing a copy of the protocol structure would yield a wrong
// address.
Volume *VolumeOf (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This)
{
  return reinterpret_cast<Volume *>(const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(This));
}

// Searches in description order, so of two files with the same GUID the first one wins. A null
// name matches nothing, which makes ReadFile answer EFI_NOT_FOUND for it. The result points into
// the volume's own file list and is not the caller's to free.
const FvFile *FindFile (const Volume &V, const EFI_GUID *Name)
{
  for (const FvFile &File : V.desc.files) {
    if (Name != nullptr && SameGuid (File.name, *Name)) {
      return &File;
    }
  }
  return nullptr;
}

EFI_STATUS EFIAPI GetVolumeAttributes (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *Attributes)
{
  Boot::Active ().Enter ();
  if (Attributes != nullptr) {
    *Attributes = EFI_FV2_READ_STATUS | EFI_FV2_READ_ENABLE_CAP;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetVolumeAttributes (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *)
{
  return EFI_UNSUPPORTED;
}

// Rebuilds the whole file image on each call, then picks one of three ways to answer: a null
// Buffer asks for the size only, a null *Buffer asks for a pool block, and anything else is the
// caller's own buffer of *BufferSize bytes.
EFI_STATUS EFIAPI ReadFile (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid, VOID **Buffer, UINTN *BufferSize,
                            EFI_FV_FILETYPE *FoundType, EFI_FV_FILE_ATTRIBUTES *FileAttributes, UINT32 *AuthenticationStatus)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  const FvFile *File = FindFile (*VolumeOf (This), NameGuid);
  if (File == nullptr) {
    return EFI_NOT_FOUND;
  }
  if (FoundType != nullptr) {
    *FoundType = EFI_FV_FILETYPE_FREEFORM;
  }
  if (FileAttributes != nullptr) {
    *FileAttributes = 0;
  }
  if (AuthenticationStatus != nullptr) {
    *AuthenticationStatus = 0;
  }
  // The file's contents are its sections back to back with their headers.
  Bytes Contents;
  for (const FvSection &Section : File->sections) {
    // The size counts the 4-byte header but not the padding. Ten bytes of data give 14, written as
    // 0E 00 00 and the type, then the data and two zero bytes, which makes 16 in all.
    const uint32_t Size = static_cast<uint32_t>(Section.data.size () + 4);
    Contents.push_back (Size & 0xFF);
    Contents.push_back ((Size >> 8) & 0xFF);
    Contents.push_back ((Size >> 16) & 0xFF);
    Contents.push_back (Section.type);
    Contents.insert (Contents.end (), Section.data.begin (), Section.data.end ());
    // Keeps the next header on a 4-byte boundary. The last section is padded as well, so the size
    // reported for a file is a multiple of 4.
    while (Contents.size () % 4 != 0) {
      Contents.push_back (0);
    }
  }
  if (Buffer == nullptr) {
    if (BufferSize != nullptr) {
      *BufferSize = Contents.size ();
    }
    return EFI_SUCCESS;
  }
  if (BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The pool block becomes the caller's to free, and the incoming *BufferSize is not read on this
  // path.
  if (*Buffer == nullptr) {
    *Buffer = Bt.pool.Allocate (Contents.size (), EfiBootServicesData);
  } else if (*BufferSize < Contents.size ()) {
    // Fills the buffer with what fits, then reports the full size so that the caller can retry.
    // The status is a warning, so EFI_ERROR () is false for it and a caller has to test for it by
    // name.
    std::memcpy (*Buffer, Contents.data (), *BufferSize);
    *BufferSize = Contents.size ();
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  std::memcpy (*Buffer, Contents.data (), Contents.size ());
  *BufferSize = Contents.size ();
  return EFI_SUCCESS;
}

// Hands out one section's data without the header that ReadFile puts before it.
EFI_STATUS EFIAPI ReadSection (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, CONST EFI_GUID *NameGuid, EFI_SECTION_TYPE SectionType,
                               UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Checked before the lookup, so a planned failure takes effect even when the volume has no such
  // file.
  if (auto Fail = Bt.faults.Check ("ReadSection", 0, NameGuid)) {
    return *Fail;
  }
  const FvFile *File = FindFile (*VolumeOf (This), NameGuid);
  if (File == nullptr) {
    return EFI_NOT_FOUND;
  }
  const FvSection *Found = nullptr;
  UINTN Instance = 0;
  for (const FvSection &Section : File->sections) {
    // Instance advances only on sections of the wanted type, because the type is compared first.
    // With types A, B, A, instance 1 of A is the third section.
    if (Section.type == SectionType && Instance++ == SectionInstance) {
      Found = &Section;
      break;
    }
  }
  if (Found == nullptr) {
    return EFI_NOT_FOUND;
  }
  *AuthenticationStatus = 0;
  // Recorded before the buffer is looked at, so a read that ends in a warning or a failed
  // allocation is listed too, and a retry adds a second entry.
  Bt.record.List ("section_reads").push_back ({ { "file", GuidToString (*NameGuid) }, { "type", SectionType },
                                                  { "size", Found->data.size () } });
  if (*Buffer == nullptr) {
    // Lets a planned AllocatePool failure reach this allocation as well. *Buffer is still null
    // when it does.
    if (auto Fail = Bt.faults.Check ("AllocatePool", Found->data.size ())) {
      return *Fail;
    }
    *Buffer = Bt.pool.Allocate (Found->data.size (), EfiBootServicesData);
  } else if (*BufferSize < Found->data.size ()) {
    std::memcpy (*Buffer, Found->data.data (), *BufferSize);
    *BufferSize = Found->data.size ();
    return EFI_WARN_BUFFER_TOO_SMALL;
  }
  // An empty section may have a null data pointer, so the copy is skipped; the read still succeeds
  // with size 0.
  if (!Found->data.empty ()) {
    std::memcpy (*Buffer, Found->data.data (), Found->data.size ());
  }
  *BufferSize = Found->data.size ();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteFile (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA *)
{
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI GetNextFile (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, VOID *Key, EFI_FV_FILETYPE *FileType, EFI_GUID *NameGuid,
                               EFI_FV_FILE_ATTRIBUTES *Attributes, UINTN *Size)
{
  Boot::Active ().Enter ();
  if (Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr || Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The key is the index of the next file to look at. The caller owns it and has to zero it before
  // the first call.
  auto &Index = *static_cast<UINTN *>(Key);
  const Volume &V = *VolumeOf (This);
  while (Index < V.desc.files.size ()) {
    // The index moves on before the type test, so a file passed over is not looked at again. Since
    // files are presented as FREEFORM, a search for another type runs to the end and returns
    // EFI_NOT_FOUND.
    const FvFile &File = V.desc.files[Index++];
    if (*FileType != EFI_FV_FILETYPE_ALL && *FileType != EFI_FV_FILETYPE_FREEFORM) {
      continue;
    }
    *FileType   = EFI_FV_FILETYPE_FREEFORM;
    *NameGuid   = File.name;
    *Attributes = 0;
    *Size       = 0;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetInfo (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *, UINTN *, VOID *)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetInfo (CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *, CONST EFI_GUID *, UINTN, CONST VOID *)
{
  return EFI_UNSUPPORTED;
}

}  // namespace

void AttachFirmwareVolume (Boot &Bt, const FirmwareVolumeSpec &Desc)
{
  auto V = std::make_shared<Volume> ();
  // The values follow the member order of the protocol. sizeof (UINTN) is the key size, which
  // tells callers how much room GetNextFile needs behind Key.
  V->protocol = EFI_FIRMWARE_VOLUME2_PROTOCOL{ GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection,
                                               WriteFile, GetNextFile, sizeof (UINTN), nullptr, GetInfo, SetInfo };
  V->desc = Desc;
  EFI_HANDLE Handle = nullptr;
  Bt.protocols.Install (&Handle, gEfiFirmwareVolume2ProtocolGuid, &V->protocol);
  // The installed interface is a pointer into V, so the boot has to keep V alive after this
  // function returns.
  Bt.owned.push_back (V);
}

void AttachFirmwareVolumes (Boot &Bt)
{
  for (const FirmwareVolumeSpec &Desc : Bt.machine.config.volumes) {
    AttachFirmwareVolume (Bt, Desc);
  }
}

}  // namespace vk::platform
