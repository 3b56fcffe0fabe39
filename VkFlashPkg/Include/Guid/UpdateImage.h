/** @file
  The update image formats: the optional header in front of the flash tool
  and the chunked compressed container of an image left in memory. All
  integers little-endian; no alignment is assumed, so readers copy fields out
  instead of casting untrusted bytes.
**/
#ifndef UPDATE_IMAGE_H_
#define UPDATE_IMAGE_H_

#include <Uefi.h>

///
/// The 16-byte signature that opens a wrapped update image, stored in
/// EFI_GUID byte order: EE 36 04 82 08 82 3B 46 92 B8 82 77 D6 38 4D 93.
///
extern EFI_GUID  gUpdateImageSignatureGuid;

#pragma pack(1)

///
/// In front of the flash tool image. HeaderSize counts from the header's first
/// byte to the payload's; bytes 20 to HeaderSize - 1 are not interpreted.
///
typedef struct {
  EFI_GUID    Signature;
  UINT32      HeaderSize;
} UPDATE_IMAGE_HEADER;

///
/// At the first byte of a compressed image in memory; ChunkCount chunks follow
/// back to back.
///
typedef struct {
  UINT32    ChunkCount;
  UINT32    DecompressedSize;
  UINT32    Reserved;
} COMPRESSED_IMAGE_HEADER;

///
/// One chunk: DataLength bytes of one Tiano-compressed stream follow. The next
/// chunk starts right after them.
///
typedef struct {
  UINT32    Reserved;
  UINT32    DataLength;
} COMPRESSED_IMAGE_CHUNK;

///
/// The head of each compressed stream.
///
typedef struct {
  UINT32    CompSize;
  UINT32    OrigSize;
} COMPRESSED_STREAM_HEADER;

#pragma pack()

STATIC_ASSERT (sizeof (UPDATE_IMAGE_HEADER) == 20, "update image header is 20 bytes");
STATIC_ASSERT (OFFSET_OF (UPDATE_IMAGE_HEADER, HeaderSize) == 16, "HeaderSize at offset 16");
STATIC_ASSERT (sizeof (COMPRESSED_IMAGE_HEADER) == 12, "container header is 12 bytes");
STATIC_ASSERT (OFFSET_OF (COMPRESSED_IMAGE_HEADER, ChunkCount) == 0, "ChunkCount at offset 0");
STATIC_ASSERT (OFFSET_OF (COMPRESSED_IMAGE_HEADER, DecompressedSize) == 4, "DecompressedSize at offset 4");
STATIC_ASSERT (sizeof (COMPRESSED_IMAGE_CHUNK) == 8, "chunk head is 8 bytes");
STATIC_ASSERT (OFFSET_OF (COMPRESSED_IMAGE_CHUNK, DataLength) == 4, "DataLength at offset 4");
STATIC_ASSERT (sizeof (COMPRESSED_STREAM_HEADER) == 8, "stream head is 8 bytes");
STATIC_ASSERT (OFFSET_OF (COMPRESSED_STREAM_HEADER, OrigSize) == 4, "OrigSize at offset 4");

///
/// The scratch area of the Tiano decompressor on X64 (what
/// UefiDecompressGetInfo reports).
///
#define UPDATE_IMAGE_SCRATCH_SIZE  13376

///
/// PE fields the image check reads.
///
#define UPDATE_IMAGE_DOS_MAGIC           0x5A4D
#define UPDATE_IMAGE_PE_OFFSET_FIELD     0x3C
#define UPDATE_IMAGE_PE_SIGNATURE        0x00004550
#define UPDATE_IMAGE_MAGIC_OFFSET        24
#define UPDATE_IMAGE_PE32_MAGIC          0x10B
#define UPDATE_IMAGE_PE32_CERT_SIZE      156
#define UPDATE_IMAGE_PE32PLUS_CERT_SIZE  172

#endif
