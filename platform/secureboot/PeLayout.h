// Where a PE/COFF file keeps what Authenticode signing touches: the checksum,
// the certificate-table directory entry, the headers and the raw data of the
// sections. Read with every offset held to the file; the loader's own checks
// stay with the driver's form check and EDK II's PE/COFF library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::image {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kMachineX64  = 0x8664;
constexpr uint16_t kMachineIa32 = 0x14C;
constexpr uint16_t kMagicPe32   = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kCertificateDirectory = 4;

struct PeSection {
  uint32_t  rawOffset = 0;  // PointerToRawData
  uint32_t  rawSize = 0;    // SizeOfRawData
};

struct PeLayout {
  uint16_t                machine = 0;
  uint16_t                magic = 0;
  uint64_t                checksumAt = 0;        // file offset of CheckSum
  uint32_t                directoryCount = 0;    // NumberOfRvaAndSizes
  uint64_t                directoryAt = 0;       // file offset of DataDirectory[0]
  uint32_t                optionalHeaderSize = 0;
  uint64_t                optionalHeaderAt = 0;
  uint32_t                sizeOfHeaders = 0;
  std::vector<PeSection>  sections;              // in section-table order
  uint32_t                certificateOffset = 0; // directory 4, when there is one
  uint32_t                certificateSize = 0;

  bool HasCertificateEntry () const { return directoryCount > kCertificateDirectory; }
  uint64_t CertificateEntryAt () const { return directoryAt + 8ull * kCertificateDirectory; }
};

// The layout of File, or nothing with Why set when its headers, as far as the
// fields above go, do not lie inside it. The PE header is found as EDK II's
// image verification finds it: at e_lfanew after "MZ", else at offset 0.
std::optional<PeLayout> ReadPeLayout (const Bytes &File, std::string &Why);

// The PE checksum of File (the CheckSum field counted as zero): the 16-bit
// folded sum of its words plus its length.
uint32_t PeChecksum (const Bytes &File, uint64_t ChecksumAt);

uint32_t Get32 (const Bytes &Data, uint64_t Offset);
void Set32 (Bytes &Data, uint64_t Offset, uint32_t Value);

}  // namespace vk::image
