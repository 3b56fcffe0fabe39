// Secure Boot's check of an image LoadImage is handed, as EDK II's DXE core
// asks for it: CoreLoadImageCommon calls the Security2 architectural
// protocol, whose handler is DxeImageVerificationLib's
// DxeImageVerificationHandler, before it parses the image.
#pragma once

#include <nlohmann/json.hpp>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

// The security status CoreLoadImageCommon gets for Image, loaded through
// File (nullptr: none), under the machine's Secure Boot: EFI_SUCCESS, or
// EFI_ACCESS_DENIED for an image that fails verification (every source
// other than a firmware volume is denied under OVMF's policies). With no
// Security2 protocol installed yet nothing verifies the image; neither does
// a machine with Secure Boot off. What was decided and why goes into
// Entry["secure_boot"].
EFI_STATUS VerifyLoadedImage (Boot &Bt, EFI_DEVICE_PATH_PROTOCOL *File, const Bytes &Image, nlohmann::json &Entry);

}  // namespace vk::platform
