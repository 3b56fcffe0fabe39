// Builders of update images for the image tests: the flash tools made by
// gnu-efi and sbsign at build time (PeFixtures.h), wrapped images and
// containers made by EDK II's Tiano compressor.
#pragma once

#include <chrono>
#include <fstream>
#include <string>

#include "image/ImageBuild.h"
#include "support/Harness.h"
#include "support/PeFixtures.h"

#include <VkFlashNames.h>

namespace vk::test {

using image::Chunk;
using image::CompressImage;
using image::CompressStream;
using image::MakeContainer;
using image::WrapWithHeader;

// Bytes that are easy to recognise after a move or a decompression.
inline Bytes Pattern (size_t Size, uint8_t Seed = 1)
{
  Bytes Data (Size);
  for (size_t I = 0; I < Size; I++) {
    Data[I] = static_cast<uint8_t>((I * 31 + Seed) ^ (I >> 7));
  }
  return Data;
}

inline Bytes Concat (Bytes A, const Bytes &B)
{
  A.insert (A.end (), B.begin (), B.end ());
  return A;
}

// A stream whose head is sound (CompSize fits, OrigSize 64) but whose bit
// stream describes code tables the decoder must refuse.
inline Bytes BadStream ()
{
  Bytes Stream (8 + 16, 0xFF);
  Put32At (Stream, 0, 16);
  Put32At (Stream, 4, 64);
  return Stream;
}

inline constexpr const auto &kImagePath = vk::names::kImagePathUtf8;

inline FileSpec ImageFile (Bytes Data, uint64_t Attributes = EFI_FILE_ARCHIVE)
{
  FileSpec File;
  File.path       = kImagePath;
  File.data       = std::move (Data);
  File.attributes = Attributes;
  return File;
}

inline FileSystemSpec VolumeWith (std::vector<FileSpec> Files, bool NoMedia = false, bool RefuseSetInfo = false)
{
  FileSystemSpec V;
  V.files         = std::move (Files);
  V.noMedia       = NoMedia;
  V.refuseSetInfo = RefuseSetInfo;
  return V;
}

// The image path as the driver receives it.
inline std::vector<CHAR16> ImagePathName ()
{
  return std::vector<CHAR16> (kImagePath, kImagePath + sizeof (kImagePath));
}

inline Bytes BytesAt (UINT64 Address, size_t Size)
{
  const auto *Data = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(Address));
  return Bytes (Data, Data + Size);
}

// What one call of the driver did to the boot's pool, and how long it took
// (printed beside the large images, never asserted).
struct PoolCost {
  size_t    liveBefore     = 0;  // pool buffers live when the call began
  uint64_t  allocations    = 0;
  uint64_t  allocatedBytes = 0;
  double    milliseconds   = 0;
};

template <typename Fn>
PoolCost MeasureCall (Boot &Bt, Fn &&Call)
{
  PoolCost Cost;
  Cost.liveBefore            = Bt.pool.LiveCount ();
  const uint64_t Allocations = Bt.pool.allocations;
  const uint64_t Bytes0      = Bt.pool.allocatedBytes;
  const auto     Start       = std::chrono::steady_clock::now ();
  Call ();
  Cost.milliseconds   = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now () - Start).count ();
  Cost.allocations    = Bt.pool.allocations - Allocations;
  Cost.allocatedBytes = Bt.pool.allocatedBytes - Bytes0;
  return Cost;
}

}  // namespace vk::test
