#include "ImageLoader.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "Boot.h"
#include "ImageVerification.h"
#include "Machine.h"
#include "devices/DevicePaths.h"
#include "devices/FlashTool.h"

extern "C" {
#include <Library/PeCoffLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/DevicePath.h>
#include <Protocol/LoadFile.h>
#include <Protocol/LoadedImage.h>
}

namespace vk::platform {

namespace {

struct LoadedImageRecord {
  EFI_LOADED_IMAGE_PROTOCOL  loaded{};
  Bytes                      filePath;
  uint64_t                   pages = 0;
  uint64_t                   pageBase = 0;
  uint64_t                   entryPoint = 0;
  bool                       started = false;
  // What LoadImage returned: an image the security check refused is loaded
  // all the same and comes back with EFI_SECURITY_VIOLATION, as in EDK II's
  // CoreLoadImageCommon; StartImage then refuses it with that status.
  EFI_STATUS                 loadStatus = EFI_SUCCESS;
  // The load entry as it stood before its status was added; FinishImages starts its report of a
  // leftover image from it.
  nlohmann::json             source;
};

struct ImageState {
  std::map<EFI_HANDLE, std::unique_ptr<LoadedImageRecord>> images;
};

// Borrowed from the state that the boot owns; null until the first use in a boot.
ImageState *gImages = nullptr;

ImageState &Images (Boot &Bt)
{
  if (gImages == nullptr) {
    auto State = std::make_shared<ImageState> ();
    gImages = State.get ();
    Bt.owned.push_back (State);
    // Without this reset the next boot would find a pointer to the state of the last one.
    Bt.atEnd.push_back ([]() { gImages = nullptr; });
  }
  return *gImages;
}

// Returns the bytes of the whole path including its end node, or 0 if a node is malformed. A
// 24-byte memory-map node and a 4-byte end node give 28.
size_t DevicePathSize (const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  const auto *Node = reinterpret_cast<const uint8_t *>(Path);
  size_t Size = 0;
  for (;;) {
    // The length is little-endian and put together from bytes, because device path nodes need not
    // be aligned.
    const uint16_t Length = static_cast<uint16_t>(Node[Size + 2] | (Node[Size + 3] << 8));
    // A node is at least its 4-byte header. A smaller length is refused, since a length of 0 would
    // keep the loop on the same node forever.
    if (Length < 4) {
      return 0;
    }
    // Only the end of the entire path stops the walk; a node that ends just one instance is
    // counted and passed.
    const bool End = Node[Size] == END_DEVICE_PATH_TYPE && Node[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    Size += Length;
    if (End) {
      return Size;
    }
  }
}

// Pulls the image through LoadFile: first with no buffer to learn the size,
// then into a buffer of that size, as a firmware loader does.
EFI_STATUS PullThroughLoadFile (Boot &Bt, BOOLEAN BootPolicy, EFI_DEVICE_PATH_PROTOCOL *DevicePath, EFI_HANDLE &Device,
                                EFI_DEVICE_PATH_PROTOCOL *&Remaining, Bytes &Image, nlohmann::json &Entry)
{
  // LocateDevicePath moves Remaining past the part that matched the device. What is left is handed
  // to LoadFile and later becomes the image's FilePath.
  Remaining = DevicePath;
  EFI_STATUS Status = Bt.BootServices ()->LocateDevicePath (&gEfiLoadFileProtocolGuid, &Remaining, &Device);
  if (EFI_ERROR (Status)) {
    // The caller sees EFI_NOT_FOUND whatever went wrong here; the actual status is kept in the
    // record.
    Entry["locate"] = StatusName (Status);
    return EFI_NOT_FOUND;
  }
  void *Interface = nullptr;
  Bt.protocols.Get (Device, gEfiLoadFileProtocolGuid, &Interface);
  auto *LoadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(Interface);
  nlohmann::json &Calls = Entry["load_file_calls"] = nlohmann::json::array ();
  UINTN Size = 0;
  Status     = LoadFile->LoadFile (LoadFile, Remaining, BootPolicy, &Size, nullptr);
  Calls.push_back ({ { "buffer_size", 0 }, { "status", StatusName (Status) }, { "size", Size } });
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // Nothing to load (a size of 0 comes back as success).
    return EFI_ERROR (Status) ? Status : EFI_LOAD_ERROR;
  }
  Image.assign (Size, 0);
  // A separate variable, because LoadFile overwrites it and the size of the buffer is still needed
  // for the record and the limit below.
  UINTN Given = Size;
  Status      = LoadFile->LoadFile (LoadFile, Remaining, BootPolicy, &Given, Image.data ());
  Calls.push_back ({ { "buffer_size", Size }, { "status", StatusName (Status) }, { "size", Given } });
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The second call may deliver fewer bytes than announced. The minimum keeps a larger answer from
  // stretching the image with zeros that were never loaded.
  Image.resize (std::min<size_t> (Given, Size));
  return EFI_SUCCESS;
}

EFI_STATUS LoadPeImage (Boot &Bt, Bytes &Image, LoadedImageRecord &Record, nlohmann::json &Entry)
{
  ImageSource Source{ Image.data (), Image.size () };
  PE_COFF_LOADER_IMAGE_CONTEXT Context{};
  Context.Handle    = &Source;
  Context.ImageRead = ReadImageSource;
  RETURN_STATUS Status = PeCoffLoaderGetImageInfo (&Context);
  if (RETURN_ERROR (Status) || Context.ImageSize == 0) {
    Entry["pe"] = "not a PE/COFF image";
    return EFI_LOAD_ERROR;
  }
  if (Context.Machine != EFI_IMAGE_MACHINE_X64 || Context.ImageType != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    Entry["pe"] = "not an X64 UEFI application";
    return EFI_UNSUPPORTED;
  }
  const uint64_t Pages = (Context.ImageSize + Context.SectionAlignment + kPageSize - 1) / kPageSize;
  uint64_t Address = 0;
  if (EFI_ERROR (Bt.memory.Allocate (AllocateAnyPages, EfiLoaderCode, Pages, Address))) {
    return EFI_OUT_OF_RESOURCES;
  }
  Context.ImageAddress = (Address + Context.SectionAlignment - 1) & ~static_cast<uint64_t>(Context.SectionAlignment - 1);
  Status = PeCoffLoaderLoadImage (&Context);
  if (!RETURN_ERROR (Status)) {
    Status = PeCoffLoaderRelocateImage (&Context);
  }
  if (RETURN_ERROR (Status)) {
    Bt.memory.Free (Address, Pages);
    Entry["pe"] = "load failed";
    return EFI_LOAD_ERROR;
  }
  Record.pages                  = Pages;
  Record.pageBase               = Address;
  Record.entryPoint             = Context.EntryPoint;
  Record.loaded.ImageBase       = reinterpret_cast<VOID *>(Context.ImageAddress);
  Record.loaded.ImageSize       = Context.ImageSize;
  Record.loaded.ImageCodeType   = EfiLoaderCode;
  Record.loaded.ImageDataType   = EfiLoaderData;
  Entry["pe"]                   = "loaded";
  Entry["image_size"]           = Context.ImageSize;
  return EFI_SUCCESS;
}

}  // namespace

namespace {

// What the security architectural protocols answer for an image: the
// machine's Secure Boot verification, unless the machine's image_security
// overrides it. EDK II's DxeImageVerificationLib denies an image that fails
// verification under the default policy (DENY_EXECUTE_ON_SECURITY_VIOLATION)
// and defers it under DEFER_EXECUTE_ON_SECURITY_VIOLATION.
EFI_STATUS SecurityVerdict (Boot &Bt, EFI_DEVICE_PATH_PROTOCOL *File, const Bytes &Image, nlohmann::json &Entry)
{
  switch (Bt.machine.config.imageSecurity) {
    case ImageSecurity::kVerify:
      return VerifyLoadedImage (Bt, File, Image, Entry);
    case ImageSecurity::kRefuse:
      return EFI_ACCESS_DENIED;
    case ImageSecurity::kDefer:
      return EFI_SECURITY_VIOLATION;
    case ImageSecurity::kAccept:
      break;
  }
  return EFI_SUCCESS;
}

// SecurityStubDxe's Defer3rdPartyImageLoad, which the loader asks before any
// other security handler once it holds the image's bytes: an image whose
// device path leads to no firmware volume is refused (EFI_ACCESS_DENIED,
// queued for the boot manager) before End of DXE, and noted after it.
EFI_STATUS DeferThirdPartyImage (Boot &Bt, EFI_DEVICE_PATH_PROTOCOL *File, nlohmann::json &Entry)
{
  if (!Bt.machine.config.defersThirdPartyImages || File == nullptr) {
    return EFI_SUCCESS;
  }
  EFI_DEVICE_PATH_PROTOCOL *Remaining = File;
  EFI_HANDLE               Volume    = nullptr;
  if (!EFI_ERROR (Bt.BootServices ()->LocateDevicePath (&gEfiFirmwareVolume2ProtocolGuid, &Remaining, &Volume))) {
    return EFI_SUCCESS;
  }
  if (!Bt.endOfDxe) {
    Entry["deferred"] = true;
    return EFI_ACCESS_DENIED;
  }
  Bt.thirdPartyLoadedAfterEndOfDxe = true;
  return EFI_SUCCESS;
}

}  // namespace

RETURN_STATUS EFIAPI ReadImageSource (VOID *Source, UINTN Offset, UINTN *ReadSize, VOID *Buffer)
{
  if (Source == nullptr || ReadSize == nullptr || Buffer == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }
  const auto &From = *static_cast<const ImageSource *>(Source);
  // Testing the offset first keeps the subtraction from wrapping. Of 100 bytes, a read of 20 at
  // offset 90 gives 10, and one at offset 100 gives 0, still with success; the PE loader learns of
  // a short read through *ReadSize.
  const size_t Count = Offset >= From.size ? 0 : std::min<size_t> (*ReadSize, From.size - Offset);
  if (Count != 0) {
    std::memcpy (Buffer, From.data + Offset, Count);
  }
  *ReadSize = Count;
  return RETURN_SUCCESS;
}

EFI_STATUS LoadImageService (BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *Source,
                             UINTN SourceSize, EFI_HANDLE *ImageHandle)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  // As CoreLoadImageCommon: the parent must be a loaded image.
  void *ParentImage = nullptr;
  if (ImageHandle == nullptr || !Bt.protocols.IsHandle (Parent)
      || EFI_ERROR (Bt.protocols.Get (Parent, gEfiLoadedImageProtocolGuid, &ParentImage))) {
    return EFI_INVALID_PARAMETER;
  }
  if (Source == nullptr && DevicePath == nullptr) {
    return EFI_NOT_FOUND;
  }
  nlohmann::json Entry = { { "source", Source != nullptr ? "buffer" : "device_path" }, { "source_size", SourceSize } };
  if (Source == nullptr && DevicePathSize (DevicePath) != 0 && DevicePath->Type == HARDWARE_DEVICE_PATH && DevicePath->SubType == HW_MEMMAP_DP
      && DevicePathSize (DevicePath) >= sizeof (MEMMAP_DEVICE_PATH)) {
    // Where in memory the image lies, so a reader of the record can tell
    // which buffer the loader was handed.
    MEMMAP_DEVICE_PATH Node;
    std::memcpy (&Node, DevicePath, sizeof (Node));
    Entry["memory_start"] = Node.StartingAddress;
  }
  auto Finish = [&](EFI_STATUS Status) {
    Entry["status"] = StatusName (Status);
    Bt.record.List ("images_loaded").push_back (Entry);
    return Status;
  };
  if (auto Fail = Bt.faults.Check ("LoadImage")) {
    return Finish (*Fail);
  }
  Bytes                    Image;
  EFI_HANDLE               Device    = nullptr;
  EFI_DEVICE_PATH_PROTOCOL *Remaining = DevicePath;
  if (Source != nullptr) {
    if (SourceSize == 0) {
      return Finish (EFI_LOAD_ERROR);
    }
    const auto *Raw = static_cast<const uint8_t *>(Source);
    Image.assign (Raw, Raw + SourceSize);
  } else if (EFI_STATUS Status = PullThroughLoadFile (Bt, BootPolicy, DevicePath, Device, Remaining, Image, Entry);
             EFI_ERROR (Status)) {
    return Finish (Status);
  }
  // The security verdict comes before the image is parsed, as in
  // CoreLoadImageCommon: an image the policy denies is never looked at and
  // gets no handle; a deferred one is loaded and StartImage refuses it.
  // SecurityStubDxe runs its Security2 handlers in the order they were
  // registered and stops at the first error: the image verification library's
  // constructor registers before the module's entry point adds the deferral
  // of third-party images.
  const EFI_STATUS Verdict = SecurityVerdict (Bt, DevicePath, Image, Entry);
  if (!EFI_ERROR (Verdict)) {
    if (EFI_STATUS Deferred = DeferThirdPartyImage (Bt, DevicePath, Entry); EFI_ERROR (Deferred)) {
      *ImageHandle = nullptr;
      return Finish (Deferred);
    }
  }
  if (EFI_ERROR (Verdict) && Verdict != EFI_SECURITY_VIOLATION) {
    Entry["security"] = StatusName (Verdict);
    *ImageHandle = nullptr;
    return Finish (Verdict);
  }
  auto Record = std::make_unique<LoadedImageRecord> ();
  if (EFI_STATUS Status = LoadPeImage (Bt, Image, *Record, Entry); EFI_ERROR (Status)) {
    return Finish (Status);
  }
  if (Remaining != nullptr && DevicePathSize (Remaining) != 0) {
    const auto *Raw = reinterpret_cast<const uint8_t *>(Remaining);
    Record->filePath.assign (Raw, Raw + DevicePathSize (Remaining));
    Record->loaded.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Record->filePath.data ());
  }
  Record->loaded.Revision     = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Record->loaded.ParentHandle = Parent;
  Record->loaded.SystemTable  = Bt.SystemTable ();
  Record->loaded.DeviceHandle = Device;
  Record->loadStatus = Verdict;
  Record->source     = Entry;
  EFI_HANDLE Handle = nullptr;
  Bt.protocols.Install (&Handle, gEfiLoadedImageProtocolGuid, &Record->loaded);
  Images (Bt).images[Handle] = std::move (Record);
  *ImageHandle = Handle;
  return Finish (Verdict);
}

namespace {

// Frees what LoadImage gave the image and removes its handle, as EDK II's
// CoreUnloadAndCloseImage does.
void UnloadRecord (Boot &Bt, EFI_HANDLE Handle, const char *How)
{
  auto &Loaded = Images (Bt).images;
  const auto It = Loaded.find (Handle);
  // A handle without a record is passed over silently.
  if (It == Loaded.end ()) {
    return;
  }
  if (It->second->pages != 0) {
    Bt.memory.Free (It->second->pageBase, It->second->pages);
  }
  (void)Bt.protocols.Uninstall (Handle, gEfiLoadedImageProtocolGuid, &It->second->loaded);
  Bt.record.List ("images_unloaded").push_back ({ { "by", How } });
  // Comes last, because it destroys the protocol structure whose address the uninstall needs.
  Loaded.erase (It);
}

}  // namespace

EFI_STATUS UnloadImageService (EFI_HANDLE ImageHandle)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  auto &Loaded = Images (Bt).images;
  const auto It = Loaded.find (ImageHandle);
  if (It == Loaded.end ()) {
    // A running driver of the platform's modules has no unload function
    // (its _gDriverUnloadImageCount is 0): EDK II answers EFI_UNSUPPORTED.
    return Bt.ModuleOfImage (ImageHandle) != nullptr ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
  // A started application is unloaded by StartImage when it returns; only
  // an image never started is left for UnloadImage.
  if (It->second->started) {
    return EFI_UNSUPPORTED;
  }
  UnloadRecord (Bt, ImageHandle, "UnloadImage");
  return EFI_SUCCESS;
}

EFI_STATUS StartImageService (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  auto &Loaded = Images (Bt).images;
  const auto It = Loaded.find (ImageHandle);
  if (It == Loaded.end () || It->second->started) {
    return EFI_INVALID_PARAMETER;
  }
  if (EFI_ERROR (It->second->loadStatus)) {
    return It->second->loadStatus;
  }
  It->second->started = true;
  if (ExitDataSize != nullptr) {
    *ExitDataSize = 0;
  }
  if (ExitData != nullptr) {
    *ExitData = nullptr;
  }
  const FlashToolSpec &Tool = Bt.machine.config.flashTool;
  const LoadedImageRecord &Image = *It->second;
  const EFI_STATUS Status
    = Tool.native ? RunNativeFlashTool (Bt, Tool, { ImageHandle, reinterpret_cast<uint64_t>(Image.loaded.ImageBase), Image.loaded.ImageSize, Image.entryPoint })
                  : RunFlashToolBehaviour (Bt, Tool);
  Bt.record.List ("images_started").push_back ({ { "status", StatusName (Status) }, { "native", Tool.native } });
  // An application that returns is unloaded by StartImage (EDK II's
  // CoreStartImage); its handle is gone afterwards.
  UnloadRecord (Bt, ImageHandle, "StartImage");
  return Status;
}

void BootTheBootOptions (Boot &Bt, EFI_HANDLE BootManager)
{
  nlohmann::json &Options = Bt.record.List ("boot_options");
  // EDK II's boot manager makes a boot option of every handle with a
  // load-file protocol (BmEnumerateBootOptions) and boots the options in
  // turn until one does not return; an option whose image fails to load or
  // start is skipped.
  for (EFI_HANDLE Handle : Bt.protocols.HandlesWith (&gEfiLoadFileProtocolGuid)) {
    void *Path = nullptr;
    // The path is the only source LoadImage gets here, so a handle without one cannot be booted.
    if (EFI_ERROR (Bt.protocols.Get (Handle, gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr) {
      continue;
    }
    nlohmann::json Option = { { "device_path", DevicePathToText (Path) } };
    EFI_HANDLE Image = nullptr;
    // With no source buffer, LoadImage comes back through PullThroughLoadFile and this handle's
    // load-file protocol. TRUE marks the request as coming from the boot manager.
    const EFI_STATUS Loaded = Bt.BootServices ()->LoadImage (TRUE, BootManager, static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path), nullptr, 0, &Image);
    Option["load"] = StatusName (Loaded);
    // StartImage unloads the image itself once it returns. A load refused for security fails but
    // still sets Image, so the other branch has to unload it; Image stays null if the load failed
    // before a handle was made.
    if (!EFI_ERROR (Loaded)) {
      UINTN ExitDataSize = 0;
      Option["start"] = StatusName (Bt.BootServices ()->StartImage (Image, &ExitDataSize, nullptr));
    } else if (Image != nullptr) {
      (void)Bt.BootServices ()->UnloadImage (Image);
    }
    Options.push_back (std::move (Option));
  }
}

void FinishImages (Boot &Bt)
{
  // What is left at the end of the boot: images loaded and never unloaded,
  // and the load-file handles the boot manager would offer for boot.
  nlohmann::json Left = nlohmann::json::array ();
  // Looks at gImages directly, because Images () would create state just for the report. With no
  // state the list is empty.
  if (gImages != nullptr) {
    for (const auto &[Handle, Record] : gImages->images) {
      // The entries follow the order of the handles in the map, not the order of loading.
      nlohmann::json Entry = Record->source;
      Entry["load_status"] = StatusName (Record->loadStatus);
      Entry["started"]     = Record->started;
      Left.push_back (std::move (Entry));
    }
  }
  Bt.record.extra["images_left_loaded"] = Left;
  nlohmann::json Handles = nlohmann::json::array ();
  for (EFI_HANDLE Handle : Bt.protocols.HandlesWith (&gEfiLoadFileProtocolGuid)) {
    void *Path = nullptr;
    (void)Bt.protocols.Get (Handle, gEfiDevicePathProtocolGuid, &Path);
    // A handle without a device path is listed with a JSON null instead of being left out.
    Handles.push_back ({ { "device_path", Path != nullptr ? nlohmann::json (DevicePathToText (Path)) : nlohmann::json () } });
  }
  Bt.record.extra["load_file_handles"] = Handles;
}

}  // namespace vk::platform
