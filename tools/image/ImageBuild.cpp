/*
 * Builds update images in memory, either with a header in front or as a container of compressed
 * chunks. For a container, CompressImage cuts the image, compresses each piece with CompressStream
 * and has MakeContainer write the heads and data. Sizes are stored in 32 bits, so input must stay
 * below 4 GiB.
 */
#include "ImageBuild.h"

#include "scenario/SampleImage.h"

#include <cstring>
#include <stdexcept>

#include <vkplatform/Edk2.h>

extern "C" {
#include <Guid/UpdateImage.h>

// BaseTools/Source/C/Common/TianoCompress.c: host code, native calling
// convention, BaseTools' EFI_STATUS (a UINTN).
uint64_t TianoCompress (uint8_t *SrcBuffer, uint32_t SrcSize, uint8_t *DstBuffer, uint32_t *DstSize);
}

namespace vk::image {

namespace {

void Put32 (Bytes &Out, uint32_t Value)
{
  // Low byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Out.push_back (static_cast<uint8_t>(Value >> Shift));
  }
}

constexpr uint64_t kBufferTooSmall = 0x8000000000000005ull;

}  // namespace

Bytes WrapWithHeader (const Bytes &Payload, uint32_t HeaderSize)
{
  return vk::platform::WrapUpdateImageHeader (Payload, HeaderSize);
}

Bytes CompressStream (const Bytes &Data)
{
  Bytes Source = Data;
  // Size goes in as the room available and comes back as the bytes needed or written, so the
  // second try can use it directly.
  uint32_t Size = static_cast<uint32_t>(Data.size () + 64);
  Bytes Out (Size);
  uint64_t Status = TianoCompress (Source.data (), static_cast<uint32_t>(Source.size ()), Out.data (), &Size);
  if (Status == kBufferTooSmall) {
    Out.resize (Size);
    Status = TianoCompress (Source.data (), static_cast<uint32_t>(Source.size ()), Out.data (), &Size);
  }
  if (Status != 0) {
    throw std::runtime_error ("TianoCompress failed");
  }
  Out.resize (Size);
  return Out;
}

Bytes MakeContainer (const std::vector<Chunk> &Chunks, uint32_t DecompressedSize)
{
  Bytes Out;
  Put32 (Out, static_cast<uint32_t>(Chunks.size ()));
  Put32 (Out, DecompressedSize);
  Put32 (Out, 0);
  for (const Chunk &C : Chunks) {
    Put32 (Out, 0);
    // An explicit dataLength changes only this field, not the data that follows.
    Put32 (Out, C.dataLength.value_or (static_cast<uint32_t>(C.data.size ())));
    Out.insert (Out.end (), C.data.begin (), C.data.end ());
  }
  return Out;
}

Bytes CompressImage (const Bytes &Image, size_t ChunkSize)
{
  // A step of 0 would never reach the end of the image.
  if (ChunkSize == 0) {
    throw std::invalid_argument ("chunk size must not be 0");
  }
  std::vector<Chunk> Chunks;
  // Ten bytes with a ChunkSize of 4 give pieces of 4, 4 and 2.
  for (size_t Offset = 0; Offset < Image.size (); Offset += ChunkSize) {
    const size_t Count = std::min (ChunkSize, Image.size () - Offset);
    Chunks.push_back ({ CompressStream (Bytes (Image.begin () + Offset, Image.begin () + Offset + Count)), std::nullopt });
  }
  return MakeContainer (Chunks, static_cast<uint32_t>(Image.size ()));
}

}  // namespace vk::image
