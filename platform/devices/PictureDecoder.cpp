// The platform's picture decoder (BMP, with EDK II's BaseBmpSupportLib) and
// the firmware volume that holds the sixteen pictures as raw sections.
#include <cstdlib>
#include <cstring>
#include <map>

#include "Display.h"
#include "common/InputFile.h"
#include "core/Boot.h"
#include "core/FirmwareVolume.h"
#include "core/Machine.h"

extern "C" {
#include <Library/BmpSupportLib.h>

#include <Protocol/PictureDecoder.h>
#include <Guid/UpdatePictures.h>

// BaseBmpSupportLib's pool, which is the running boot's.
VOID *EFIAPI VkHostBmpAllocatePool (UINTN Size)
{
  // The decoded pixels that Decode hands to its caller come from here, so they belong to the
  // running boot's pool and are freed through it.
  return vk::platform::Boot::Active ().pool.Allocate (Size, EfiBootServicesData);
}

VOID *EFIAPI VkHostBmpAllocateZeroPool (UINTN Size)
{
  VOID *Buffer = VkHostBmpAllocatePool (Size);
  if (Buffer != nullptr) {
    std::memset (Buffer, 0, Size);
  }
  return Buffer;
}

VOID EFIAPI VkHostBmpFreePool (VOID *Buffer)
{
  vk::platform::Boot::Active ().pool.Free (Buffer);
}
}

#ifndef VK_PICTURES_DIR
#error "the build names the folder of the generated pictures"
#endif

namespace vk::platform {

namespace {

// The protocol's own function type: a call through a pointer of another type
// (This as void *, say) is undefined, and clang's function sanitizer stops there.
struct Decoder {
  PICTURE_DECODER_DECODE  Decode;
};

Display &DisplayOfDecoder (PICTURE_DECODER_PROTOCOL *This)
{
  return Hosted<PictureDecoderInterface>::Owner (reinterpret_cast<PictureDecoderInterface *>(This));
}

EFI_STATUS EFIAPI Decode (PICTURE_DECODER_PROTOCOL *This, VOID *Image, UINTN ImageSize, EFI_GRAPHICS_OUTPUT_BLT_PIXEL **BltBuffer, UINTN *BltSize,
                          UINTN *Height, UINTN *Width)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (Image == nullptr || BltBuffer == nullptr || BltSize == nullptr || Height == nullptr || Width == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("Decode")) {
    return *Fail;
  }
  Display &D = DisplayOfDecoder (This);
  *BltBuffer = nullptr;
  *BltSize   = 0;
  const RETURN_STATUS Status = TranslateBmpToGopBlt (Image, ImageSize, BltBuffer, BltSize, Height, Width);
  if (RETURN_ERROR (Status)) {
    *BltBuffer = nullptr;
    return EFI_UNSUPPORTED;
  }
  for (const auto &[Guid, Bytes] : D.stored) {
    if (Bytes.size () == ImageSize && std::memcmp (Bytes.data (), Image, ImageSize) == 0) {
      D.decoded[*BltBuffer] = Guid;
      break;
    }
  }
  Bt.Advance (2ULL * *Width * *Height);
  return EFI_SUCCESS;
}

std::string PicturesDir ()
{
  const char *Override = std::getenv ("VKFLASH_PICTURES_DIR");
  return Override != nullptr ? Override : VK_PICTURES_DIR;
}

}  // namespace

// The order here is also the order of the files in the volume AttachPictures builds.
const std::vector<PictureName> &Pictures ()
{
  static const std::vector<PictureName> Names = {
    { gFramePictureGuid, "frame" },
    { gRunnerPictureAGuid, "runner-a" },
    { gRunnerPictureBGuid, "runner-b" },
    { gBarPiecePictureGuid, "bar-piece" },
    { gStepMarkPictureGuid, "step-mark" },
    { gAcPresentPictureGuid, "ac-present" },
    { gAcAbsentPictureGuid, "ac-absent" },
    { gBattery81To100PictureGuid, "battery-81-100" },
    { gBattery51To80PictureGuid, "battery-51-80" },
    { gBattery21To50PictureGuid, "battery-21-50" },
    { gBattery1To20PictureGuid, "battery-1-20" },
    { gNoBatteryPictureGuid, "no-battery" },
    { gCompletionMarkPictureGuid, "completion-mark" },
    { gVersionLineCoverPictureGuid, "version-line-cover" },
    { gResultBarCoverPictureGuid, "result-bar-cover" },
    { gEspPictureGuid, "esp" },
  };
  return Names;
}

// Aliases are tried first; other text must parse as a GUID, which need not be one of the listed
// pictures.
bool PictureFromName (const std::string &Text, EFI_GUID &Guid)
{
  for (const PictureName &P : Pictures ()) {
    if (Text == P.alias) {
      Guid = P.guid;
      return true;
    }
  }
  return GuidFromString (Text, Guid);
}

Bytes StoredPicture (const EFI_GUID &Guid)
{
  static std::map<EFI_GUID, Bytes> Cache;
  if (auto It = Cache.find (Guid); It != Cache.end ()) {
    return It->second;
  }
  const std::string Path = PicturesDir () + "/" + GuidToString (Guid) + ".bmp";
  // Read whole, not byte by byte: the pictures are most of a short run's
  // reading. A picture is a few MiB at most; VKFLASH_PICTURES_DIR may name
  // any folder, so whatever is there is read as a user's file is.
  tools::InputFile In = tools::ReadInputFile (Path, 64u << 20);
  if (In.outcome == tools::InputRead::kFailed || In.outcome == tools::InputRead::kMissing) {
    throw PlatformError ("no picture " + Path + " (the build's picture generator writes it): it " + In.why);
  }
  if (In.outcome != tools::InputRead::kRead) {
    throw PlatformError ("cannot read the picture " + Path + ": it " + In.why);
  }
  Bytes Data = std::move (In.bytes);
  return Cache.emplace (Guid, std::move (Data)).first->second;
}

// The published interface lies inside D, so D must live as long as the boot can call it.
void InstallPictureDecoder (Boot &Bt, Display &D)
{
  static_assert (sizeof (Decoder) == sizeof (PictureDecoderInterface));
  auto *Interface = reinterpret_cast<Decoder *>(&D.decoder.protocol);
  Interface->Decode = Decode;
  EFI_HANDLE Handle = nullptr;
  Bt.protocols.Install (&Handle, gPictureDecoderProtocolGuid, &D.decoder.protocol);
}

// Builds the volume even when D is null; only the copies that Decode compares against are left out
// then. A picture listed as missing goes into neither place.
void AttachPictures (Boot &Bt, Display *D, const DisplaySpec &Desc)
{
  if (!Desc.pictures) {
    return;
  }
  auto Listed = [](const std::vector<EFI_GUID> &List, const EFI_GUID &Guid) {
    for (const EFI_GUID &G : List) {
      if (SameGuid (G, Guid)) {
        return true;
      }
    }
    return false;
  };
  FirmwareVolumeSpec Volume;
  for (const PictureName &P : Pictures ()) {
    if (Listed (Desc.missingPictures, P.guid)) {
      continue;
    }
    Bytes Data = StoredPicture (P.guid);
    // The minimum keeps a file shorter than 64 bytes from being padded with zeros.
    if (Listed (Desc.corruptPictures, P.guid)) {
      // A header whose sizes do not match what follows.
      Data.resize (std::min<size_t> (Data.size (), 64));
    }
    // Copied after the cut, so that it equals what the volume holds, and before Data is moved into
    // the section below.
    if (D != nullptr) {
      D->stored.emplace_back (P.guid, Data);
    }
    FvFile File;
    File.name = P.guid;
    File.sections.push_back (FvSection{ EFI_SECTION_RAW, std::move (Data) });
    Volume.files.push_back (std::move (File));
  }
  AttachFirmwareVolume (Bt, Volume);
}

}  // namespace vk::platform
