// Decompression of the chunked container: containers made by EDK II's own
// Tiano compressor (BaseTools), read back by the driver's decoder.
#include "support/ImageFixtures.h"

extern "C" {
#include <Library/UefiDecompressLib.h>
}

namespace vk::test {
namespace {

using DecompressFn = decltype (DecompressUpdateImage);

struct Outcome {
  EFI_STATUS  status = EFI_SUCCESS;
  UINT32      imageSize = 0;
  Bytes       output;          // the first imageSize bytes at ImageAddress
  // Compares the whole record byte by byte, so a change to any of its fields shows, not just to
  // size and address.
  bool        infoUnchanged = false;
  bool        outputIsImage = false;
  size_t      leakedBuffers = 0;  // pool buffers left besides the two handed on
  PoolCost    cost;            // the driver's call alone
};

// Puts Container in pool memory of exactly its size and decompresses it.
Outcome Decompress (const Bytes &Container, const FaultPlan &Faults = {})
{
  Outcome Result;
  Machine M{ MachineConfig{} };
  BootPlan Plan;
  Plan.faults = Faults;
  M.RunBoot (Plan, [&](Boot &Bt) {
    void *Image = Bt.pool.Allocate (Container.size (), EfiBootServicesData);
    if (!Container.empty ()) {
      std::memcpy (Image, Container.data (), Container.size ());
    }
    SECURE_FLASH_INFO Info{ static_cast<UINT32>(Container.size ()), reinterpret_cast<UINTN>(Image), 1, 1 };
    const SECURE_FLASH_INFO Before = Info;
    VOID *Scratch = nullptr;
    VOID *Output  = nullptr;
    Result.cost = MeasureCall (Bt, [&] { Result.status = Driver (Bt, seam::DecompressUpdateImage) (&Info, &Scratch, &Output); });
    const size_t Live     = Result.cost.liveBefore;
    Result.infoUnchanged  = std::memcmp (&Info, &Before, sizeof (Info)) == 0;
    if (!EFI_ERROR (Result.status)) {
      Result.imageSize     = Info.ImageSize;
      Result.outputIsImage = Info.ImageAddress == reinterpret_cast<UINTN>(Output);
      Result.output        = BytesAt (Info.ImageAddress, Info.ImageSize);
      EXPECT_EQ (Bt.pool.SizeOf (Scratch), UPDATE_IMAGE_SCRATCH_SIZE);
      EXPECT_EQ (Bt.pool.SizeOf (Output), Info.ImageSize);
      Result.leakedBuffers = Bt.pool.LiveCount () - Live - 2;
    } else {
      EXPECT_EQ (Scratch, nullptr);
      EXPECT_EQ (Output, nullptr);
      Result.leakedBuffers = Bt.pool.LiveCount () - Live;
    }
  });
  return Result;
}

// The driver allocates a constant scratch size, while the library states the size it needs. The
// two must agree, because a smaller constant would let the decoder write past the scratch area.
TEST (ImageDecompression, ScratchAreaIsWhatTheDecompressorReports)
{
  const Bytes Stream = CompressStream (Pattern (1000));
  UINT32 Destination = 0;
  UINT32 Scratch = 0;
  ASSERT_EQ (UefiDecompressGetInfo (Stream.data (), static_cast<UINT32>(Stream.size ()), &Destination, &Scratch), RETURN_SUCCESS);
  EXPECT_EQ (Destination, 1000u);
  EXPECT_EQ (Scratch, static_cast<UINT32>(UPDATE_IMAGE_SCRATCH_SIZE));
}

TEST (ImageDecompression, WellFormedContainers)
{
  const Bytes A = Pattern (3000, 1);
  const Bytes B = Pattern (5000, 2);
  const Bytes Empty;
  struct Case {
    const char          *name;
    std::vector<Chunk>  chunks;
    uint32_t            decompressedSize;
    Bytes               written;  // what the chunks write from offset 0
  } Cases[] = {
    { "two chunks back to back", { { CompressStream (A), {} }, { CompressStream (B), {} } }, 8000, Concat (A, B) },
    { "no chunks", {}, 100, {} },
    { "no chunks, nothing to allocate", {}, 0, {} },
    { "outputs short of the size", { { CompressStream (A), {} } }, 4096, A },
    { "an empty chunk writes nothing", { { CompressStream (A), {} }, { CompressStream (Empty), {} }, { CompressStream (B), {} } }, 8000,
      Concat (A, B) },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const Outcome R = Decompress (MakeContainer (C.chunks, C.decompressedSize));
    ASSERT_EQ (R.status, EFI_SUCCESS);
    EXPECT_EQ (R.imageSize, C.decompressedSize);
    EXPECT_TRUE (R.outputIsImage);
    EXPECT_EQ (Bytes (R.output.begin (), R.output.begin () + C.written.size ()), C.written);
    // The pool hands out memory filled with a pattern: what the chunks did
    // not write must still come out as zeros.
    EXPECT_EQ (Bytes (R.output.begin () + C.written.size (), R.output.end ()), Bytes (C.decompressedSize - C.written.size (), 0));
    EXPECT_EQ (R.leakedBuffers, 0u);
    // The scratch area and one output buffer, nothing else.
    EXPECT_EQ (R.cost.allocations, 2u);
    EXPECT_EQ (R.cost.allocatedBytes, UPDATE_IMAGE_SCRATCH_SIZE + C.decompressedSize);
  }
}

TEST (ImageDecompression, BadContainersFailAndFreeBoth)
{
  const Bytes A = CompressStream (Pattern (3000, 1));
  Bytes Overlong = A;
  // The stream now claims A.size () bytes after its own 8-byte head, so it reaches 8 bytes beyond
  // a chunk that is A.size () long.
  Put32At (Overlong, 0, static_cast<uint32_t>(A.size ()));  // CompSize past the chunk's data
  Bytes Cut = MakeContainer ({ { A, {} } }, 3000);
  // Dropping the last byte leaves the chunk's announced length as it was, so its data ends one
  // byte past the container.
  Cut.resize (Cut.size () - 1);
  struct Case {
    const char  *name;
    Bytes       container;
  } Cases[] = {
    { "a bad chunk after good ones", MakeContainer ({ { A, {} }, { A, {} }, { BadStream (), {} } }, 9064) },
    { "outputs beyond the size", MakeContainer ({ { A, {} } }, 2999) },
    { "chunk data past the container", Cut },
    { "DataLength past the container", MakeContainer ({ { A, static_cast<uint32_t>(A.size () + 1) } }, 3000) },
    { "DataLength beyond 4 GiB of walk", MakeContainer ({ { A, 0xFFFFFFFF } }, 3000) },
    { "chunk head past the container", MakeContainer ({ { A, {} } }, 6000) },
    { "stream longer than its chunk", MakeContainer ({ { Overlong, {} } }, 3000) },
    { "chunk shorter than a stream head", MakeContainer ({ { Bytes (7, 0), {} } }, 3000) },
    { "container shorter than its header", Bytes (11, 0) },
  };
  // One more chunk announced than the bytes hold.
  Put32At (Cases[5].container, 0, 2);
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const Outcome R = Decompress (C.container);
    EXPECT_EQ (R.status, EFI_INVALID_PARAMETER);
    // The record must go on describing the container after a failure, even when earlier chunks
    // were already decoded, as in the first case, where two good chunks precede the bad one.
    EXPECT_TRUE (R.infoUnchanged);
    EXPECT_EQ (R.leakedBuffers, 0u);
  }
}

TEST (ImageDecompression, AllocationFailures)
{
  const Bytes Container = MakeContainer ({ { CompressStream (Pattern (3000)), {} } }, 3000);
  struct Case {
    const char  *name;
    // The fault picks its allocation by size. The second value must therefore stay equal to the
    // decompressed size given to MakeContainer above, 3000, or the fault would miss the output
    // buffer.
    uint64_t    size;
  } Cases[] = {
    { "scratch area", UPDATE_IMAGE_SCRATCH_SIZE },
    { "output buffer", 3000 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    FaultPlan Faults;
    Faults.Add (Fault ("AllocatePool", {}, C.size));
    const Outcome R = Decompress (Container, Faults);
    // A refused allocation is reported differently from a malformed container, which gives
    // EFI_INVALID_PARAMETER.
    EXPECT_EQ (R.status, EFI_BUFFER_TOO_SMALL);
    EXPECT_TRUE (R.infoUnchanged);
    EXPECT_EQ (R.leakedBuffers, 0u);
  }
}

TEST (ImageDecompression, DecompressedImageKeepsItsHeaderForTheStrip)
{
  const Bytes Wrapped = WrapWithHeader (SignedX64 (), 48);
  const Outcome R = Decompress (CompressImage (Wrapped, 1024));
  ASSERT_EQ (R.status, EFI_SUCCESS);
  EXPECT_EQ (R.output, Wrapped);
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    Bytes Image = R.output;
    UINT32 Length = static_cast<UINT32>(Image.size ());
    EXPECT_TRUE (Driver (Bt, seam::StripUpdateImageHeader) (Image.data (), &Length));
    EXPECT_EQ (Length, SignedX64 ().size ());
    EXPECT_EQ (Bytes (Image.begin (), Image.begin () + Length), SignedX64 ());
  });
}

// A 32 MiB image from 512 chunks costs the scratch area and one output
// buffer; every chunk lands in its final place.
TEST (ImageDecompression, LargeImageGoesStraightIntoOneBuffer)
{
  const Bytes Piece = Pattern (64 << 10, 7);
  // 512 chunks of 64 KiB give exactly the claimed 32 MiB: 512 * 65536 = 33554432.
  const std::vector<Chunk> Chunks (512, Chunk{ CompressStream (Piece), {} });
  const Outcome R = Decompress (MakeContainer (Chunks, 32u << 20));
  ASSERT_EQ (R.status, EFI_SUCCESS);
  EXPECT_EQ (R.cost.allocations, 2u);
  EXPECT_EQ (R.cost.allocatedBytes, UPDATE_IMAGE_SCRATCH_SIZE + (32u << 20));
  // The final 64 KiB start at offset 511 * 65536, so they hold the piece only if the output
  // position advanced over the preceding chunks.
  EXPECT_TRUE (Bytes (R.output.end () - Piece.size (), R.output.end ()) == Piece);
  std::cout << "[ measured ] 32 MiB container of 512 chunks: " << R.cost.allocations << " allocations, " << R.cost.allocatedBytes
            << " bytes, " << R.cost.milliseconds << " ms\n";
}

// Mutations of a good container: whatever the bytes, the walk stays inside
// both buffers (AddressSanitizer watches) and ends in success or a failure.
TEST (ImageDecompression, MutatedContainersStayInsideTheirBuffers)
{
  const Bytes Good = CompressImage (Pattern (4000), 1500);
  uint32_t Seed = 12345;
  // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same mutations on each
  // run, so a failing round number can be reproduced.
  auto Next = [&Seed]() { return Seed = Seed * 1103515245u + 12345u; };
  for (int Round = 0; Round < 40; Round++) {
    Bytes Container = Good;
    // One to four bit flips per round. Two flips may hit the same bit and cancel each other, which
    // is harmless because success is an accepted outcome.
    for (int Flip = 0; Flip < 1 + Round % 4; Flip++) {
      Container[Next () % Container.size ()] ^= static_cast<uint8_t>(1u << (Next () % 8));
    }
    // Every fifth round, eight of the 40, also cuts the container to between 0 and size - 1 bytes,
    // so lengths below the container's header can occur.
    if (Round % 5 == 0) {
      Container.resize (Next () % Container.size ());
    }
    const Outcome R = Decompress (Container);
    // A flipped bit may still leave a decodable container, so the exact status is open. What is
    // fixed is the set of statuses and that no buffer is left behind.
    EXPECT_TRUE (R.status == EFI_SUCCESS || R.status == EFI_INVALID_PARAMETER || R.status == EFI_BUFFER_TOO_SMALL) << Round;
    EXPECT_EQ (R.leakedBuffers, 0u);
  }
}

}  // namespace
}  // namespace vk::test

namespace vk::test {
namespace {

// The decompressed size is bounded by the capsule region before any output
// buffer exists: a container claiming more (here a stream of 2 GiB, which
// would reach a signed shift overflow in EDK II's decoder if the pool granted
// the size) is a bad container.
TEST (ImageDecompression, DecompressedSizeIsBoundedByTheCapsuleRegion)
{
  constexpr uint32_t kLimit = kCapsuleRegionPages * EFI_PAGE_SIZE;
  // An 8-byte head and 16 bytes of data. The compressed size at offset 0 says 16 and so fits the
  // chunk; only the output size at offset 4, 2 GiB, is out of bounds.
  Bytes HugeStream (8 + 16, 0);
  Put32At (HugeStream, 0, 16);
  Put32At (HugeStream, 4, 0x80000000u);
  struct Case {
    const char  *name;
    Bytes       container;
    EFI_STATUS  status;
    uint64_t    allocatedBytes;
  } Cases[] = {
    { "a 2 GiB stream", MakeContainer ({ { HugeStream, {} } }, 0x80000000u), EFI_INVALID_PARAMETER, UPDATE_IMAGE_SCRATCH_SIZE },
    { "4 GiB - 1 claimed", MakeContainer ({}, 0xFFFFFFFFu), EFI_INVALID_PARAMETER, UPDATE_IMAGE_SCRATCH_SIZE },
    { "one byte past the region", MakeContainer ({}, kLimit + 1), EFI_INVALID_PARAMETER, UPDATE_IMAGE_SCRATCH_SIZE },
    { "the whole region", MakeContainer ({}, kLimit), EFI_SUCCESS, UPDATE_IMAGE_SCRATCH_SIZE + kLimit },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const Outcome R = Decompress (C.container);
    EXPECT_EQ (R.status, C.status);
    // Shows the order of the steps: a refused size has cost the scratch area and nothing more, so
    // the bound is checked before the output buffer is requested. The limit is inclusive: kLimit
    // passes and kLimit + 1 does not.
    EXPECT_EQ (R.cost.allocatedBytes, C.allocatedBytes);
    EXPECT_EQ (R.leakedBuffers, 0u);
  }
}

}  // namespace
}  // namespace vk::test
