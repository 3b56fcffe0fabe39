/** @file
  Decompression of the chunked container of an image left in memory.
**/
#include "../include/SecureFlashDxe.h"
#include "UpdateImageFile.h"

#include "ChunkedContainer.h"

extern "C" {
#include <Library/UefiDecompressLib.h>

//
// The Tiano-mode entry of BaseUefiDecompressLib. Its library declares it in a
// private header, without EFIAPI; this declaration must match that one.
//
RETURN_STATUS
UefiTianoDecompress (
  IN CONST VOID  *Source,
  IN OUT VOID    *Destination,
  IN OUT VOID    *Scratch,
  IN UINT32      Version
  );
}

namespace {

constexpr UINT32 kTianoVersion = 2;

// The largest image a container may unpack to: the capsule region that holds
// an image in memory. Nothing that flashes a 32 MiB part is larger, and the
// bound keeps every stream's OrigSize far below 2 GiB, where EDK II's
// decompressor would shift a byte into the sign bit of an int.
constexpr UINT32 kMaxDecompressedSize = static_cast<UINT32>(vk::kCapsuleRegionPages * EFI_PAGE_SIZE);

}  // namespace

/**
  Decompresses the container at Info->ImageAddress (Info->ImageSize bytes)
  into one new buffer of DecompressedSize bytes; chunk k lands right after the
  output of chunks 0 to k-1, and what the chunks leave unwritten is zeros.

  A DecompressedSize beyond the capsule region (34 MiB) is refused as a bad
  container before the output buffer is allocated.

  Every read stays inside the container as the record describes it and every
  write inside the output buffer: a chunk head or stream that does not fit the
  container, a stream that claims more than its chunk holds, or outputs that
  add up to more than DecompressedSize fail like a bad stream.

  On success Info points to the output and the caller owns both buffers
  (*OutputBuffer and *ScratchBuffer) and frees them when the run ends. On
  failure both are freed here and Info is unchanged.

  @retval EFI_BUFFER_TOO_SMALL   a buffer could not be allocated.
  @retval EFI_INVALID_PARAMETER  the container or one of its streams is bad.
**/
extern "C" EFI_STATUS
EFIAPI
DecompressUpdateImage (
  IN OUT SECURE_FLASH_INFO  *Info,
  OUT VOID                  **ScratchBuffer,
  OUT VOID                  **OutputBuffer
  )
{
  *ScratchBuffer = nullptr;
  *OutputBuffer  = nullptr;

  vk::PoolPtr<VOID> Scratch (AllocatePool (UPDATE_IMAGE_SCRATCH_SIZE));
  if (!Scratch) {
    return EFI_BUFFER_TOO_SMALL;
  }

  const vk::ByteView Container (reinterpret_cast<const VOID *>(static_cast<UINTN>(Info->ImageAddress)), Info->ImageSize);
  UINT32             ChunkCount       = 0;
  UINT32             DecompressedSize = 0;
  if (!vk::ReadContainerHeader (Container, DecompressedSize, ChunkCount) || DecompressedSize > kMaxDecompressedSize) {
    return EFI_INVALID_PARAMETER;
  }

  vk::PoolPtr<UINT8> Output (static_cast<UINT8 *>(AllocatePool (DecompressedSize)));
  if (!Output) {
    return EFI_BUFFER_TOO_SMALL;
  }

  UINTN ChunkOffset  = vk::kFirstChunkOffset;
  UINTN OutputOffset = 0;
  for (UINT32 Chunk = 0; Chunk < ChunkCount; Chunk++) {
    vk::ByteView Stream;
    if (!vk::NextChunk (Container, ChunkOffset, Stream)) {
      return EFI_INVALID_PARAMETER;
    }
    const UINT8  *Data       = Stream.Data ();
    const UINT32 DataLength  = static_cast<UINT32>(Stream.Length ());

    // GetInfo refuses a stream whose CompSize does not fit DataLength; the
    // decompressor then reads no more than CompSize and writes no more than
    // OrigSize.
    UINT32 OrigSize    = 0;
    UINT32 ScratchSize = 0;
    if (RETURN_ERROR (UefiDecompressGetInfo (Data, DataLength, &OrigSize, &ScratchSize))
        || ScratchSize > UPDATE_IMAGE_SCRATCH_SIZE || OrigSize > DecompressedSize - OutputOffset
        || RETURN_ERROR (UefiTianoDecompress (Data, Output.Get () + OutputOffset, Scratch.Get (), kTianoVersion)))
    {
      return EFI_INVALID_PARAMETER;
    }
    OutputOffset += OrigSize;
  }
  // Chunks that write less than DecompressedSize leave a tail that would
  // otherwise hand on whatever the pool held before.
  if (OutputOffset < DecompressedSize) {
    ZeroMem (Output.Get () + OutputOffset, DecompressedSize - OutputOffset);
  }

  Info->ImageAddress = reinterpret_cast<UINTN>(Output.Get ());
  Info->ImageSize    = DecompressedSize;
  *OutputBuffer      = Output.Release ();
  *ScratchBuffer     = Scratch.Release ();
  return EFI_SUCCESS;
}
