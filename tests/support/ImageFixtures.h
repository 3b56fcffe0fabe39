// Builders of update images for the image tests: the flash tools made by
// gnu-efi and sbsign at build time, small synthetic PE headers, wrapped images
// and containers made by EDK II's Tiano compressor.
#pragma once

#include <chrono>
#include <fstream>
#include <string>

#include "image/ImageBuild.h"
#include "support/Harness.h"

#include "support/DriverHeaders.h"
#include <VkFlashNames.h>

namespace vk::test {

using image::Chunk;
using image::CompressImage;
using image::CompressStream;
using image::MakeContainer;
using image::WrapWithHeader;

inline Bytes FixtureFile (const std::string &Name)
{
  std::ifstream In (std::string (VK_FIXTURE_DIR) + "/" + Name, std::ios::binary);
  if (!In) {
    ADD_FAILURE () << "missing fixture " << Name;
    return {};
  }
  return Bytes (std::istreambuf_iterator<char> (In), {});
}

inline const Bytes &SignedX64 ()
{
  static const Bytes Tool = FixtureFile ("tool-x64.signed.efi");
  return Tool;
}
inline const Bytes &UnsignedX64 ()
{
  static const Bytes Tool = FixtureFile ("tool-x64.efi");
  return Tool;
}
inline const Bytes &SignedIa32 ()
{
  static const Bytes Tool = FixtureFile ("tool-ia32.signed.efi");
  return Tool;
}
inline const Bytes &UnsignedIa32 ()
{
  static const Bytes Tool = FixtureFile ("tool-ia32.efi");
  return Tool;
}

inline void Put32At (Bytes &Data, size_t Offset, uint32_t Value)
{
  if (Data.size () < Offset + 4) {
    Data.resize (Offset + 4);
  }
  std::memcpy (Data.data () + Offset, &Value, 4);
}

inline uint32_t Get32At (const Bytes &Data, size_t Offset)
{
  uint32_t Value = 0;
  std::memcpy (&Value, Data.data () + Offset, 4);
  return Value;
}

// The smallest bytes the form check reads: "MZ" with the PE offset at 0x3C
// (or no DOS header when PeOffset is 0), the PE signature, the optional header
// magic and the certificate-table size at the place the magic selects.
inline Bytes SyntheticPe (uint16_t Magic, uint32_t CertSize, uint32_t PeOffset = 0x40)
{
  const uint32_t SizeAt = Magic == 0x10B ? 156 : 172;
  Bytes Data (PeOffset + SizeAt + 4, 0);
  if (PeOffset != 0) {
    Data[0] = 'M';
    Data[1] = 'Z';
    Put32At (Data, 0x3C, PeOffset);
  }
  Put32At (Data, PeOffset, 0x00004550);
  Data[PeOffset + 24] = static_cast<uint8_t>(Magic);
  Data[PeOffset + 25] = static_cast<uint8_t>(Magic >> 8);
  Put32At (Data, PeOffset + SizeAt, CertSize);
  return Data;
}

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
