// The requester's verdict on an update image before it stages one: what the
// driver's file path would do with it (the optional update image header
// taken off, then the driver's own PE/COFF form check with its certificate
// table, PeImageForm.h), and what the firmware's loader does after that (it
// takes only an X64 UEFI application). An image either would refuse is not
// staged: an update run would only end on "EFI ERROR CODE: 15".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vk::request {

// The file path's image length is a UINT32: a file of 4 GiB or more cannot
// be taken whole.
inline constexpr uint64_t kLargestImage = 0xFFFFFFFFull;

struct ImageVerdict {
  bool         accepted = false;
  std::string  reason;              // why not, when refused
  uint64_t     fileSize = 0;
  bool         headerFound = false;
  uint32_t     headerSize = 0;
  uint64_t     payloadSize = 0;     // what the form check sees
  bool         formChecked = false;
  uint32_t     formFault = 0;       // a vk::pe::FormFault, 0 when sound
  std::string  formFaultText;       // "sound", "certificate table", ...
  uint32_t     formFaultIndex = 0;
  uint16_t     optionalHeaderMagic = 0;
  uint32_t     certificateTableSize = 0;
  uint16_t     machine = 0;         // read once the form is sound
  uint16_t     subsystem = 0;
};

// Judges the bytes of an image file as the update run would.
ImageVerdict CheckImage (const std::vector<uint8_t> &File);

// "X64 (0x8664)", "IA32 (0x14C)", "0x1234" for a machine type.
std::string MachineName (uint16_t Machine);

}  // namespace vk::request
