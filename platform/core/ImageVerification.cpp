#include "ImageVerification.h"

#include "Authenticode.h"
#include "Boot.h"
#include "ImageLoader.h"
#include "Machine.h"

extern "C" {
#include <Library/PeCoffLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/Security2.h>
}

namespace vk::platform {

namespace {

// DxeImageVerificationHandler's GetImageType, as far as OVMF's policies tell
// the kinds apart: an image from a firmware volume always runs; removable
// and fixed media are denied on a failure (PcdRemovableMedia- and
// PcdFixedMediaImageVerificationPolicy, 0x04), and so is an image of no
// known kind (a memory-mapped buffer, or no device path at all).
bool FromFirmwareVolume (Boot &Bt, EFI_DEVICE_PATH_PROTOCOL *File)
{
  if (File == nullptr) {
    return false;
  }
  EFI_DEVICE_PATH_PROTOCOL *Path = File;
  EFI_HANDLE Device = nullptr;
  return !EFI_ERROR (Bt.BootServices ()->LocateDevicePath (&gEfiFirmwareVolume2ProtocolGuid, &Path, &Device));
}

}  // namespace

EFI_STATUS VerifyLoadedImage (Boot &Bt, EFI_DEVICE_PATH_PROTOCOL *File, const Bytes &Image, nlohmann::json &Entry)
{
  const SecureBootSpec &SecureBoot = Bt.machine.config.secureBoot;
  // The security (v1) protocol alone runs no image verification: OVMF
  // registers DxeImageVerificationHandler as a Security2 handler only.
  if (!SecureBoot.enabled || Bt.protocols.HandlesWith (&gEfiSecurity2ArchProtocolGuid).empty ()) {
    return EFI_SUCCESS;
  }
  if (FromFirmwareVolume (Bt, File)) {
    Entry["secure_boot"] = { { "verdict", "accepted" }, { "allowed_by", "its firmware volume (always executed)" } };
    return EFI_SUCCESS;
  }
  vk::image::SecureBootVerdict V;
  // The handler reads the image's headers with the PE/COFF library first;
  // what it cannot read fails verification.
  ImageSource Source{ Image.data (), Image.size () };
  PE_COFF_LOADER_IMAGE_CONTEXT Context{};
  Context.Handle    = &Source;
  Context.ImageRead = ReadImageSource;
  if (RETURN_ERROR (PeCoffLoaderGetImageInfo (&Context))) {
    V.refusal = vk::image::SecureBootRefusal::kUnreadable;
    V.why     = "the PE/COFF library cannot read the image's headers";
  } else {
    static const vk::image::SignatureDatabase kEmpty;
    V = vk::image::CheckSecureBoot (Image, SecureBoot.db ? *SecureBoot.db : kEmpty, SecureBoot.dbx ? *SecureBoot.dbx : kEmpty);
  }
  const bool Refused = V.refusal != vk::image::SecureBootRefusal::kNone;
  Entry["secure_boot"] = { { "verdict", Refused ? "refused" : "accepted" },
                           { "reason", Refused ? nlohmann::json (vk::image::SecureBootRefusalText (V.refusal)) : nlohmann::json () },
                           { "detail", Refused ? nlohmann::json (V.why) : nlohmann::json () },
                           { "allowed_by", Refused ? nlohmann::json () : nlohmann::json (V.allowedBy) },
                           { "image_sha256", V.imageHash.empty () ? nlohmann::json () : nlohmann::json (vk::image::HexDigits (V.imageHash)) } };
  return Refused ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

}  // namespace vk::platform
