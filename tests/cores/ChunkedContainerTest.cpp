// The walk over a compressed image's chunks compiled into the test itself:
// the header, each head and stream, and every way a length can leave the
// container.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../../VkFlashPkg/SecureFlashDxe/image/ChunkedContainer.h"

namespace vk::test {
namespace {

// A container with the given header fields and chunks; each chunk's head
// announces Announced[i] bytes and Held[i] bytes follow it.
std::vector<uint8_t> Container (UINT32 Size, UINT32 Count, std::vector<std::pair<UINT32, size_t>> Chunks)
{
  std::vector<uint8_t> Bytes (sizeof (COMPRESSED_IMAGE_HEADER));
  std::memcpy (Bytes.data () + OFFSET_OF (COMPRESSED_IMAGE_HEADER, DecompressedSize), &Size, sizeof (Size));
  std::memcpy (Bytes.data () + OFFSET_OF (COMPRESSED_IMAGE_HEADER, ChunkCount), &Count, sizeof (Count));
  for (const auto &[Announced, Held] : Chunks) {
    COMPRESSED_IMAGE_CHUNK Head{};
    Head.DataLength = Announced;
    const size_t At = Bytes.size ();
    Bytes.resize (At + sizeof (Head) + Held, 0x5A);
    std::memcpy (Bytes.data () + At, &Head, sizeof (Head));
  }
  return Bytes;
}

TEST (ChunkedContainerCore, HeaderNeedsAllItsBytes)
{
  const std::vector<uint8_t> Bytes = Container (0x1234, 3, {});
  for (size_t Given = 0; Given <= Bytes.size (); Given++) {
    SCOPED_TRACE (Given);
    UINT32 Size  = 7;
    UINT32 Count = 7;
    const bool Ok = ReadContainerHeader (ByteView (Bytes.data (), Given), Size, Count);
    EXPECT_EQ (Ok, Given == sizeof (COMPRESSED_IMAGE_HEADER));
    if (Ok) {
      EXPECT_EQ (Size, 0x1234u);
      EXPECT_EQ (Count, 3u);
    }
  }
}

TEST (ChunkedContainerCore, WalkStopsAtTheFirstChunkThatLeavesTheContainer)
{
  struct Case {
    const char                              *name;
    std::vector<std::pair<UINT32, size_t>>  chunks;
    size_t                                  cut;     // bytes dropped from the end
    size_t                                  walked;  // chunks the walk yields
  };
  const Case Cases[] = {
    { "no chunks", {}, 0, 0 },
    { "three chunks that fit exactly", { { 10, 10 }, { 1, 1 }, { 32, 32 } }, 0, 3 },
    { "an empty stream", { { 0, 0 }, { 4, 4 } }, 0, 2 },
    { "the last stream one byte short", { { 10, 10 }, { 8, 8 } }, 1, 1 },
    { "a stream longer than what is left", { { 10, 10 }, { 100, 8 } }, 0, 1 },
    { "a length that would wrap", { { 0xFFFFFFFFu, 4 } }, 0, 0 },
    { "a head cut off", { { 4, 4 }, { 4, 4 } }, 4 + 5, 1 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    std::vector<uint8_t> Bytes = Container (0, static_cast<UINT32>(C.chunks.size ()), C.chunks);
    Bytes.resize (Bytes.size () - C.cut);
    const ByteView Whole (Bytes.data (), Bytes.size ());
    UINTN Offset = kFirstChunkOffset;
    size_t Walked = 0;
    for (; Walked < C.chunks.size (); Walked++) {
      const UINTN  Before = Offset;
      ByteView     Stream (Bytes.data (), 1);
      if (!NextChunk (Whole, Offset, Stream)) {
        // A refused chunk moves nothing.
        EXPECT_EQ (Offset, Before);
        EXPECT_EQ (Stream.Length (), 1u);
        break;
      }
      EXPECT_EQ (Stream.Data (), Bytes.data () + Before + sizeof (COMPRESSED_IMAGE_CHUNK));
      EXPECT_EQ (Stream.Length (), C.chunks[Walked].first);
      EXPECT_EQ (Offset, Before + sizeof (COMPRESSED_IMAGE_CHUNK) + C.chunks[Walked].first);
      EXPECT_LE (Offset, Bytes.size ());
    }
    EXPECT_EQ (Walked, C.walked);
  }
}

}  // namespace
}  // namespace vk::test
