// The boot services' image loader: LoadImage from a buffer or, without one,
// through the load-file protocol of the handle the device path leads to;
// StartImage runs the machine's flash tool behaviour.
#pragma once

#include <vkplatform/Common.h>

namespace vk::platform {

EFI_STATUS LoadImageService (BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *Source,
                             UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS StartImageService (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);

}  // namespace vk::platform
