/*
 * Turns the bytes of a PE file into a PeLayout of file offsets and sizes, and computes the image
 * checksum. ReadPeLayout works down the headers, testing each range with Inside before reading
 * from it, because Get16, Get32 and Set32 do no bounds check themselves. The first test that fails
 * sets Why and returns nothing.
 */
#include "PeLayout.h"

#include <cstring>

namespace vk::image {

namespace {

constexpr uint64_t kDosHeaderSize   = 64;
constexpr uint64_t kLfanewAt        = 0x3C;
constexpr uint64_t kFileHeaderSize  = 20;
constexpr uint64_t kSectionSize     = 40;
// Offsets inside the optional header; the same for PE32 and PE32+ up to the
// checksum.
constexpr uint64_t kSizeOfHeadersAt = 60;
constexpr uint64_t kCheckSumAt      = 64;

uint16_t Get16 (const Bytes &Data, uint64_t Offset)
{
  return static_cast<uint16_t>(Data[Offset] | Data[Offset + 1] << 8);
}

bool Inside (const Bytes &Data, uint64_t Offset, uint64_t Size)
{
  // Subtracting only after the first test keeps the sum from wrapping: in a 10-byte file, offset 2
  // with size 9 fails because 9 > 8.
  return Offset <= Data.size () && Size <= Data.size () - Offset;
}

}  // namespace

uint32_t Get32 (const Bytes &Data, uint64_t Offset)
{
  uint32_t Value = 0;
  std::memcpy (&Value, Data.data () + Offset, sizeof (Value));
  return Value;
}

void Set32 (Bytes &Data, uint64_t Offset, uint32_t Value)
{
  std::memcpy (Data.data () + Offset, &Value, sizeof (Value));
}

std::optional<PeLayout> ReadPeLayout (const Bytes &File, std::string &Why)
{
  uint64_t PeAt = 0;
  if (File.size () >= 2 && File[0] == 'M' && File[1] == 'Z') {
    if (!Inside (File, 0, kDosHeaderSize)) {
      Why = "is shorter than a DOS header";
      return std::nullopt;
    }
    PeAt = Get32 (File, kLfanewAt);
  }
  static constexpr uint8_t kSignature[] = { 'P', 'E', 0, 0 };
  // Covers 26 bytes: the signature, the file header and the magic that is read below before the
  // optional header's own range is tested.
  if (!Inside (File, PeAt, sizeof (kSignature) + kFileHeaderSize + 2) || std::memcmp (File.data () + PeAt, kSignature, 4) != 0) {
    Why = "is not a PE/COFF image (no \"PE\\0\\0\" header)";
    return std::nullopt;
  }
  PeLayout L;
  const uint64_t FileHeader = PeAt + 4;
  L.machine            = Get16 (File, FileHeader);
  const uint16_t Count = Get16 (File, FileHeader + 2);
  L.optionalHeaderSize = Get16 (File, FileHeader + 16);
  L.optionalHeaderAt   = FileHeader + kFileHeaderSize;
  L.magic              = Get16 (File, L.optionalHeaderAt);
  if (L.magic != kMagicPe32 && L.magic != kMagicPe32Plus) {
    Why = "has an optional header that is neither PE32 nor PE32+";
    return std::nullopt;
  }
  // The directory count sits at 92 or 108, so the directories start at 96 or 112. The range test
  // below also covers the checksum and sizeOfHeaders, which lie lower.
  const uint64_t CountAt = L.magic == kMagicPe32 ? 92 : 108;
  L.directoryAt          = L.optionalHeaderAt + CountAt + 4;
  if (!Inside (File, L.optionalHeaderAt, CountAt + 4)) {
    Why = "ends inside its optional header";
    return std::nullopt;
  }
  L.checksumAt     = L.optionalHeaderAt + kCheckSumAt;
  L.sizeOfHeaders  = Get32 (File, L.optionalHeaderAt + kSizeOfHeadersAt);
  L.directoryCount = Get32 (File, L.optionalHeaderAt + CountAt);
  // Entry 4 exists only from a count of 5 up; otherwise both certificate fields stay 0.
  if (L.HasCertificateEntry ()) {
    if (!Inside (File, L.CertificateEntryAt (), 8)) {
      Why = "ends inside its data directories";
      return std::nullopt;
    }
    L.certificateOffset = Get32 (File, L.CertificateEntryAt ());
    L.certificateSize   = Get32 (File, L.CertificateEntryAt () + 4);
  }
  // The section table is located by the declared optional header size, not by the directory count.
  const uint64_t SectionsAt = L.optionalHeaderAt + L.optionalHeaderSize;
  if (!Inside (File, SectionsAt, Count * kSectionSize)) {
    Why = "ends inside its section table";
    return std::nullopt;
  }
  for (uint16_t I = 0; I < Count; I++) {
    const uint64_t At = SectionsAt + I * kSectionSize;
    // Offset comes before size here, the reverse of their order in the file. Neither is compared
    // with the file's length.
    L.sections.push_back ({ Get32 (File, At + 20), Get32 (File, At + 16) });
  }
  return L;
}

uint32_t PeChecksum (const Bytes &File, uint64_t ChecksumAt)
{
  // Reads past the end give 0, which pads the last word of an odd-sized file.
  auto Byte = [&](uint64_t I) -> uint32_t {
    return I >= File.size () || (I >= ChecksumAt && I < ChecksumAt + 4) ? 0 : File[I];
  };
  uint64_t Sum = 0;
  for (uint64_t I = 0; I < File.size (); I += 2) {
    Sum += Byte (I) | Byte (I + 1) << 8;
    // Adds the carry back in: 0xFFFF + 2 = 0x10001 becomes 2.
    Sum = (Sum & 0xFFFF) + (Sum >> 16);
  }
  Sum = (Sum & 0xFFFF) + (Sum >> 16);
  return static_cast<uint32_t>(Sum + File.size ());
}

}  // namespace vk::image
