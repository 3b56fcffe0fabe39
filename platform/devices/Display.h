// The graphics console of the machine: graphics output over a framebuffer,
// the text console on the same handle, the HII font (1-bit "ttf" font
// packages, drawn as EDK II's HII database draws them),
// the picture decoder and the pictures' firmware volume. Every picture
// transfer and every text drawn is recorded ("pictures", "texts"), and the
// framebuffer can be written as PNG ("screens").
#pragma once

#include <map>
#include <string>
#include <vector>

#include <vkplatform/Common.h>

#include "core/Machine.h"

extern "C" {
#include <Protocol/GraphicsOutput.h>
#include <Protocol/HiiFont.h>
#include <Protocol/SimpleTextOut.h>
}

namespace vk::platform {

class Boot;
struct DisplaySpec;

// The sixteen pictures of the update screens: file GUID, short name.
struct PictureName {
  EFI_GUID     guid;
  const char  *alias;
};
const std::vector<PictureName> &Pictures ();
// "frame", "runner-a", ... or a GUID; false when neither.
bool PictureFromName (const std::string &Text, EFI_GUID &Guid);
// The stored (BMP) form of a picture, as the build's generator wrote it.
Bytes StoredPicture (const EFI_GUID &Guid);

class Display;

// A protocol interface of the display, followed by its owner: the This of
// every call finds the display.
template <typename Protocol>
struct Hosted {
  Protocol  protocol{};
  Display   *owner = nullptr;
  static Display &Owner (const Protocol *This) { return *reinterpret_cast<const Hosted *>(This)->owner; }
};

struct PictureDecoderInterface {
  void  *decode;
};

class Display {
public:
  Hosted<EFI_GRAPHICS_OUTPUT_PROTOCOL>     gop;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE        mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION     info{};
  Hosted<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>  conOut;
  EFI_SIMPLE_TEXT_OUTPUT_MODE              textMode{};
  Hosted<EFI_HII_FONT_PROTOCOL>            font;
  Hosted<PictureDecoderInterface>          decoder;
  EFI_HANDLE                            handle = nullptr;

  std::vector<DisplayMode>              modes;
  std::vector<std::string>              fontNames;    // the font packages the HII database holds
  uint32_t                              fontStyle = 0;  // the style each of them carries
  std::vector<uint32_t>                 framebuffer;  // 0x00RRGGBB, row after row
  std::string                           screensDir;
  size_t                                bootIndex = 0;
  size_t                                captures = 0;
  size_t                                textsAtLastCapture = 0;
  std::string                           lastHoldLabel;
  // Decoded pixel buffers and the picture each came from.
  std::map<const void *, EFI_GUID>      decoded;
  // Stored pictures as placed into the volume, to know what is decoded.
  std::vector<std::pair<EFI_GUID, Bytes>> stored;

  uint32_t Width () const { return info.HorizontalResolution; }
  uint32_t Height () const { return info.VerticalResolution; }
  uint32_t Pixel (uint32_t X, uint32_t Y) const { return framebuffer.at (static_cast<size_t>(Y) * Width () + X); }
  void SetMode (uint32_t Number);

  // Writes the framebuffer as PNG into screensDir (when set) and lists it
  // under "screens"; the file's path, or empty.
  std::string Capture (Boot &Bt, const std::string &Label);
  // Writes the framebuffer as PNG to Path.
  void WritePng (const std::string &Path) const;

  static Display *Of (Boot &Bt);
};

// The graphics device the GPU's driver creates when the GPU is connected:
// with DisplaySpec::onConnect the GOP appears with it.
inline constexpr const char *kDisplayDevice = "PciRoot(0x0)/Pci(0x1,0x0)/AcpiAdr(0x80010100)";

// Attaches the display of Bt's machine (MachineConfig::display).
void AttachDisplay (Boot &Bt);

void InstallHiiFont (Boot &Bt, Display &D);
void InstallPictureDecoder (Boot &Bt, Display &D);
void AttachPictures (Boot &Bt, Display *D, const DisplaySpec &Desc);

}  // namespace vk::platform
