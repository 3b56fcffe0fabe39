// A sample update image, made on the spot: a PE32+ flash tool with a
// certificate table, followed by the BIOS part the tag readers look into
// ("$BVDT", "$_VFLASH_EC", "$_VFLASH_BIOSIMG" with the PD firmware images).
// It lets a scenario, and the built-in default update, ship without files.
#pragma once

#include <string>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

struct SamplePdVersion {
  uint8_t  version = 0x21;   // window byte 0xE7: high and low nibble
  uint8_t  patch = 3;        // window byte 0xE6
};

struct SampleImageSpec {
  std::string                   biosVersion = "VK.01.00.0002";
  std::string                   ecVersion = "VK-EC 1.4.2";     // empty: no EC image
  std::vector<SamplePdVersion>  pds = { { 0x21, 3 }, { 0x12, 7 } };  // PD1, PD2, (PD3)
  bool                          header = true;                 // wrapped in UPDATE_IMAGE_HEADER
};

Bytes BuildSampleImage (const SampleImageSpec &Desc);

// Tool followed by the BIOS part with the version tags of Desc (its header
// flag is not looked at): what BuildSampleImage puts behind its own tool,
// for a flash tool of the caller's.
Bytes AppendVersionTags (const Bytes &Tool, const SampleImageSpec &Desc);

// The update image header (signature, HeaderSize, zero padding up to
// HeaderSize) in front of Payload. A HeaderSize below 20 still writes the
// 20-byte record with that value, for images that must be wrong.
Bytes WrapUpdateImageHeader (const Bytes &Payload, uint32_t HeaderSize);

}  // namespace vk::platform
