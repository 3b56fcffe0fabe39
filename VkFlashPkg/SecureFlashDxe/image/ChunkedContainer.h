/** @file
  The walk over the chunked container of a compressed image: its header, then
  each chunk's head and the stream behind it. Every read stays inside the
  container; nothing here decompresses or allocates.
**/
#pragma once

#include <Cxx/Support.h>

extern "C" {
#include <Guid/UpdateImage.h>
}

namespace vk {

//
// The header's output size and chunk count; false when Container is shorter
// than its header, although the header's last field is never read.
//
inline bool ReadContainerHeader (ByteView Container, UINT32 &DecompressedSize, UINT32 &ChunkCount)
{
  return Container.Contains (0, sizeof (COMPRESSED_IMAGE_HEADER))
         && Container.Read (OFFSET_OF (COMPRESSED_IMAGE_HEADER, DecompressedSize), DecompressedSize)
         && Container.Read (OFFSET_OF (COMPRESSED_IMAGE_HEADER, ChunkCount), ChunkCount);
}

// Where the head of the first chunk starts.
constexpr UINTN kFirstChunkOffset = sizeof (COMPRESSED_IMAGE_HEADER);

//
// The stream of the chunk whose head starts at Offset, with Offset moved on to
// the next head; false, with both unchanged, when the head or the stream it
// announces does not fit the container.
//
inline bool NextChunk (ByteView Container, UINTN &Offset, ByteView &Stream)
{
  UINT32 DataLength = 0;
  if (!Container.Read (Offset + OFFSET_OF (COMPRESSED_IMAGE_CHUNK, DataLength), DataLength)
      || !Container.Contains (Offset + sizeof (COMPRESSED_IMAGE_CHUNK), DataLength))
  {
    return false;
  }
  Stream  = Container.Sub (Offset + sizeof (COMPRESSED_IMAGE_CHUNK), DataLength);
  Offset += sizeof (COMPRESSED_IMAGE_CHUNK) + DataLength;
  return true;
}

}  // namespace vk
