#include "SampleImage.h"

#include <algorithm>
#include <cstring>

#include <vkplatform/PeImageBuilder.h>

extern "C" {
#include <Guid/UpdateImage.h>
}

namespace vk::platform {

namespace {

// Where the PD firmware images lie from the first byte of "$_VFLASH_BIOSIMG".
constexpr size_t kPdImageBase[] = { 0x21018, 0x61018, 0x1CCA018 };
constexpr size_t kPdRowSize     = 256;   // the PD model's default mode byte selects 256-byte rows
constexpr size_t kMetadataRow   = 1022;  // the row that names the version row ("FI")
constexpr size_t kVersionRow    = 7;

void Put (Bytes &Image, size_t At, const std::string &Text, bool Nul = true)
{
  std::memcpy (Image.data () + At, Text.data (), Text.size ());
  if (Nul) {
    Image[At + Text.size ()] = 0;
  }
}

}  // namespace

Bytes WrapUpdateImageHeader (const Bytes &Payload, uint32_t HeaderSize)
{
  Bytes Out (reinterpret_cast<const uint8_t *>(&gUpdateImageSignatureGuid),
             reinterpret_cast<const uint8_t *>(&gUpdateImageSignatureGuid) + sizeof (EFI_GUID));
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back (static_cast<uint8_t>(HeaderSize >> Shift));
  }
  Out.resize (std::max<size_t>(Out.size (), HeaderSize), 0);
  Out.insert (Out.end (), Payload.begin (), Payload.end ());
  return Out;
}

Bytes BuildSampleImage (const SampleImageSpec &Desc)
{
  const Bytes Image = AppendVersionTags (PeImageBuilder{}.Build (), Desc);
  return Desc.header ? WrapUpdateImageHeader (Image, 32) : Image;
}

Bytes AppendVersionTags (const Bytes &Tool, const SampleImageSpec &Desc)
{
  Bytes Image = Tool;

  // The BIOS part behind the tool: the version block, the EC image and the
  // BIOS image with the PD firmware at its fixed offsets.
  const size_t Bvdt = Image.size ();
  const size_t Ec   = Bvdt + 0x100;
  const size_t Bios = Ec + 0x200;
  const size_t Pds  = std::min<size_t> (Desc.pds.size (), 3);
  const size_t End  = Pds == 0 ? Bios + 0x100 : Bios + kPdImageBase[Pds - 1] + (kMetadataRow + 1) * kPdRowSize;
  Image.resize (End, 0xFF);

  Put (Image, Bvdt, "$BVDT", false);
  Put (Image, Bvdt + 14, Desc.biosVersion);
  if (!Desc.ecVersion.empty ()) {
    Put (Image, Ec, "$_VFLASH_EC", false);
    Put (Image, Ec + 412, Desc.ecVersion);
  }
  Put (Image, Bios, "$_VFLASH_BIOSIMG", false);
  for (size_t I = 0; I < Pds; I++) {
    const size_t Base     = Bios + kPdImageBase[I];
    const size_t Metadata = Base + kMetadataRow * kPdRowSize;
    Image[Metadata + 0xD6] = 'F';
    Image[Metadata + 0xD7] = 'I';
    Image[Metadata + 0x81] = static_cast<uint8_t>(kVersionRow);
    Image[Metadata + 0x82] = 0;
    Image[Base + kVersionRow * kPdRowSize + 0xE7] = Desc.pds[I].version;
    Image[Base + kVersionRow * kPdRowSize + 0xE6] = Desc.pds[I].patch;
  }
  return Image;
}

}  // namespace vk::platform
