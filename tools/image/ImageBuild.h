// Building update images on the host: the header in front of the flash tool
// and the chunked container, compressed by EDK II's own Tiano compressor
// (BaseTools), never by the driver's code.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vk::image {

using Bytes = std::vector<uint8_t>;

// The header (signature, HeaderSize, zero padding up to HeaderSize) followed by
// the payload. HeaderSize below 20 still writes the 20-byte record, with the
// given value in its HeaderSize field (for images that must be wrong).
Bytes WrapWithHeader (const Bytes &Payload, uint32_t HeaderSize = 32);

// One stream in the Tiano format (version 2): CompSize, OrigSize, bit stream.
Bytes CompressStream (const Bytes &Data);

// One chunk of a container: the 8-byte head, then Data. DataLength defaults to
// the data's size.
struct Chunk {
  Bytes                    data;
  std::optional<uint32_t>  dataLength;
};

// A container of the given chunks; DecompressedSize as given.
Bytes MakeContainer (const std::vector<Chunk> &Chunks, uint32_t DecompressedSize);

// The image cut into ChunkSize pieces, each compressed; DecompressedSize is the
// image's size.
Bytes CompressImage (const Bytes &Image, size_t ChunkSize);

}  // namespace vk::image
