/** @file
  Typed protocol look-ups: the GUID is a trait of the protocol's type, so a
  look-up can neither name the wrong GUID nor store the interface into a
  pointer of another type.
**/
#pragma once

#include <Cxx/Edk2.h>

extern "C" {
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ConsoleControl.h>
#include <Protocol/DevicePathUtilities.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/FlashDevice.h>
#include <Protocol/FlashEraseWrite.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiFont.h>
#include <Protocol/PciIo.h>
#include <Protocol/PictureDecoder.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/SmmCommBuffer.h>
#include <Protocol/SmmCommunication.h>
}

namespace vk {

// Only protocols given a GUID below can be looked up.
template <typename Protocol>
struct ProtocolGuid;

#define VK_PROTOCOL_GUID(Protocol, Guid)                        \
  template <>                                                   \
  struct ProtocolGuid<Protocol> {                               \
    static EFI_GUID *Get () noexcept { return &(Guid); }        \
  }

VK_PROTOCOL_GUID (EFI_CONSOLE_CONTROL_PROTOCOL, gEfiConsoleControlProtocolGuid);
VK_PROTOCOL_GUID (EFI_DEVICE_PATH_UTILITIES_PROTOCOL, gEfiDevicePathUtilitiesProtocolGuid);
VK_PROTOCOL_GUID (EFI_FIRMWARE_VOLUME2_PROTOCOL, gEfiFirmwareVolume2ProtocolGuid);
VK_PROTOCOL_GUID (FLASH_DEVICE_PROTOCOL, gFlashDeviceProtocolGuid);
VK_PROTOCOL_GUID (FLASH_ERASE_WRITE_PROTOCOL, gFlashEraseWriteProtocolGuid);
VK_PROTOCOL_GUID (EFI_GRAPHICS_OUTPUT_PROTOCOL, gEfiGraphicsOutputProtocolGuid);
VK_PROTOCOL_GUID (EFI_HII_FONT_PROTOCOL, gEfiHiiFontProtocolGuid);
VK_PROTOCOL_GUID (EFI_PCI_IO_PROTOCOL, gEfiPciIoProtocolGuid);
VK_PROTOCOL_GUID (PICTURE_DECODER_PROTOCOL, gPictureDecoderProtocolGuid);
VK_PROTOCOL_GUID (EFI_PCD_PROTOCOL, gEfiPcdProtocolGuid);
VK_PROTOCOL_GUID (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, gEfiSimpleFileSystemProtocolGuid);
VK_PROTOCOL_GUID (EFI_SIMPLE_TEXT_INPUT_PROTOCOL, gEfiSimpleTextInProtocolGuid);
VK_PROTOCOL_GUID (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, gEfiSimpleTextOutProtocolGuid);
VK_PROTOCOL_GUID (SMM_COMM_BUFFER_PROTOCOL, gSmmCommBufferProtocolGuid);
VK_PROTOCOL_GUID (EFI_SMM_COMMUNICATION_PROTOCOL, gEfiSmmCommunicationProtocolGuid);

#undef VK_PROTOCOL_GUID

// LocateProtocol of the first instance of Protocol.
template <typename Protocol>
[[nodiscard]] EFI_STATUS Locate (Protocol *&Interface) noexcept
{
  return gBS->LocateProtocol (ProtocolGuid<Protocol>::Get (), nullptr, reinterpret_cast<VOID **>(&Interface));
}

// HandleProtocol: the instance of Protocol on Handle.
template <typename Protocol>
[[nodiscard]] EFI_STATUS HandleProtocol (EFI_HANDLE Handle, Protocol *&Interface) noexcept
{
  return gBS->HandleProtocol (Handle, ProtocolGuid<Protocol>::Get (), reinterpret_cast<VOID **>(&Interface));
}

}  // namespace vk
