#include "ImageCheck.h"

#include <cstdio>
#include <cstring>

#include <SecureFlashDxe/image/PeImageForm.h>
#include <SecureFlashDxe/image/UpdateImageHeaderParse.h>

extern "C" {
#include <Guid/UpdateImage.h>
}

namespace vk::request {
namespace {

// Both optional header layouts keep Subsystem at the same offset.
static_assert (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, Subsystem));
constexpr UINTN kSubsystemOffset = OFFSET_OF (EFI_IMAGE_NT_HEADERS64, OptionalHeader) + OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, Subsystem);
constexpr UINTN kMachineOffset   = OFFSET_OF (EFI_IMAGE_NT_HEADERS64, FileHeader) + OFFSET_OF (EFI_IMAGE_FILE_HEADER, Machine);

std::string Hex (uint64_t Value)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

constexpr char kCode15[] = "; the update would end with \"EFI ERROR CODE: 15\"";

}  // namespace

std::string MachineName (uint16_t Machine)
{
  const char *Name = Machine == EFI_IMAGE_MACHINE_X64               ? "X64"
                     : Machine == EFI_IMAGE_MACHINE_IA32            ? "IA32"
                     : Machine == EFI_IMAGE_MACHINE_AARCH64         ? "AARCH64"
                     : Machine == EFI_IMAGE_MACHINE_ARMTHUMB_MIXED  ? "ARM"
                     : Machine == EFI_IMAGE_MACHINE_EBC             ? "EBC"
                     : Machine == EFI_IMAGE_MACHINE_RISCV64         ? "RISCV64"
                     : Machine == EFI_IMAGE_MACHINE_LOONGARCH64     ? "LOONGARCH64"
                                                                    : nullptr;
  return Name != nullptr ? std::string (Name) + " (" + Hex (Machine) + ")" : Hex (Machine);
}

ImageVerdict CheckImage (const std::vector<uint8_t> &File)
{
  ImageVerdict V;
  V.fileSize = File.size ();
  if (File.empty ()) {
    V.reason = "is empty: the driver reads nothing from it and refuses it" + std::string (kCode15);
    return V;
  }
  if (File.size () > kLargestImage) {
    V.reason = "is 4 GiB or larger: the driver's image length is 32 bits";
    return V;
  }

  // The header as StripUpdateImageHeader takes it off: a HeaderSize past
  // the end leaves nothing of the image.
  const ByteView Whole (File.data (), File.size ());
  const image::HeaderParse Header = image::ParseUpdateImageHeader (Whole);
  ByteView Payload = Whole;
  if (Header.found) {
    V.headerFound = true;
    V.headerSize  = Header.headerSize;
    if (!Header.fits) {
      V.reason = "has an update image header whose HeaderSize (" + std::to_string (Header.headerSize) + ") is larger than the file ("
                 + std::to_string (File.size ()) + " bytes): nothing is left of the image" + kCode15;
      return V;
    }
    Payload = Whole.Sub (Header.headerSize, File.size () - Header.headerSize);
  }
  V.payloadSize = Payload.Length ();
  if (Payload.Length () == 0) {
    V.reason = "holds nothing behind its update image header" + std::string (kCode15);
    return V;
  }

  const pe::FormVerdict Form = pe::CheckPeForm (Payload);
  V.formChecked          = true;
  V.formFault            = static_cast<uint32_t>(Form.fault);
  V.formFaultText        = pe::FormFaultText (Form.fault);
  V.formFaultIndex       = Form.index;
  V.optionalHeaderMagic  = Form.optionalHeaderMagic;
  V.certificateTableSize = Form.certificateTableSize;
  if (!Form.Sound ()) {
    V.reason = "is refused by the driver's PE/COFF form check: " + V.formFaultText;
    if (Form.fault == pe::FormFault::kCertificateTable) {
      V.reason += " (an update image must be a signed flash tool)";
    } else if (Form.index != 0) {
      V.reason += " (at " + std::to_string (Form.index) + ")";
    }
    V.reason += kCode15;
    return V;
  }

  // The form check has read the whole optional header: both fields lie in it.
  (void)Payload.Read (Form.peHeaderOffset + kMachineOffset, V.machine);
  (void)Payload.Read (Form.peHeaderOffset + kSubsystemOffset, V.subsystem);
  if (V.machine != EFI_IMAGE_MACHINE_X64 || V.subsystem != EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION) {
    V.reason = "passes the driver's checks, but is " + MachineName (V.machine) + " with subsystem " + std::to_string (V.subsystem)
               + ": the firmware's loader takes only an X64 UEFI application (subsystem 10)" + kCode15;
    return V;
  }
  V.accepted = true;
  return V;
}

}  // namespace vk::request
