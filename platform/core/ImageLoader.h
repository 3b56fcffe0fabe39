// The boot services' image loader: LoadImage from a buffer or, without one,
// through the load-file protocol of the handle the device path leads to;
// StartImage runs the machine's flash tool behaviour.
#pragma once

#include <vkplatform/Common.h>

namespace vk::platform {

EFI_STATUS LoadImageService (BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *Source,
                             UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS StartImageService (EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
EFI_STATUS UnloadImageService (EFI_HANDLE ImageHandle);

class Boot;

// The boot manager's part: every handle with a load-file protocol and a
// device path is loaded and started as a boot option; "boot_options".
void BootTheBootOptions (Boot &Bt, EFI_HANDLE BootManager);
// Reports what the boot leaves: "images_left_loaded" (LoadImage handles
// never unloaded) and "load_file_handles".
void FinishImages (Boot &Bt);

// The image bytes the PE/COFF library reads through ReadImageSource.
struct ImageSource {
  const uint8_t  *data = nullptr;
  size_t         size = 0;
};

// The PE/COFF library's reader over an ImageSource, as the DXE core's: a read
// past the end comes back short (and the library refuses the image), never
// beyond the buffer.
RETURN_STATUS EFIAPI ReadImageSource (VOID *Source, UINTN Offset, UINTN *ReadSize, VOID *Buffer);

}  // namespace vk::platform
