// The PE form check compiled into the test itself, over the flash tools that
// gnu-efi and sbsign build: the tools as they are, and one change each of the
// kinds that take EDK II's loader out of the image, every one on a buffer of
// exactly its length.
#include <gtest/gtest.h>

#include <functional>

#include "support/PeFixtures.h"
#include "../../VkFlashPkg/SecureFlashDxe/image/PeImageForm.h"

namespace vk::test {
namespace {

using pe::FormFault;

pe::FormVerdict CheckExact (const Bytes &Image)
{
  const Bytes Exact (Image);  // its own allocation of exactly this size
  return pe::CheckPeForm (ByteView (Exact.data (), Exact.size ()));
}

#define VK_SECTION(Index, Field)  L.Section (Index, OFFSET_OF (EFI_IMAGE_SECTION_HEADER, Field))
#define VK_FILE(Field)            L.File (OFFSET_OF (EFI_IMAGE_FILE_HEADER, Field))
#define VK_OPTIONAL(Field)        L.Optional (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, Field), OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, Field))

constexpr uint32_t kDynamic = 0x5000;  // .dynamic: 0xE0 bytes from the file
constexpr uint32_t kDynsym  = 0x6000;  // .dynsym: 0x108 bytes from the file, the last section
constexpr uint32_t kReloc   = 0x3000;  // .reloc: the base relocation table, one block of 12 bytes

// One debug directory entry at .dynamic, for CodeView data of Size bytes
// that the entry places at Rva and FileOffset.
void PutDebugEntry (Bytes &Tool, uint32_t Size, uint32_t Rva, uint32_t FileOffset, uint32_t Entries = 1)
{
  const PeLayout L = LayoutOf (Tool);
  Put32At (Tool, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), kDynamic);
  Put32At (Tool, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), Entries * sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY));
  for (uint32_t Index = 0; Index < Entries; Index++) {
    EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry{};
    Entry.Type       = EFI_IMAGE_DEBUG_TYPE_CODEVIEW;
    Entry.SizeOfData = Size;
    Entry.RVA        = Rva;
    Entry.FileOffset = FileOffset;
    std::memcpy (Tool.data () + FileOffsetOf (Tool, kDynamic) + Index * sizeof (Entry), &Entry, sizeof (Entry));
  }
}

// An RSDS record at .dynsym, with its name's NUL or without it.
uint32_t PutCodeView (Bytes &Tool, bool Nul)
{
  EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY Record{};
  Record.Signature = CODEVIEW_SIGNATURE_RSDS;
  const size_t At = FileOffsetOf (Tool, kDynsym);
  std::memcpy (Tool.data () + At, &Record, sizeof (Record));
  std::memcpy (Tool.data () + At + sizeof (Record), "tool.pdb", 9);
  return static_cast<uint32_t>(sizeof (Record) + (Nul ? 9 : 8));
}

// A resource directory at .dynsym as the loader looks for it: a root with
// one named entry "HII" whose data entry names 16 bytes at DataRva. Size is
// the directory's Size; Nested puts an empty directory between the two.
void PutHiiResource (Bytes &Tool, uint32_t Size, uint32_t DataRva, bool Nested = false)
{
  const PeLayout L = LayoutOf (Tool);
  Put32At (Tool, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE), kDynsym);
  Put32At (Tool, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE), Size);
  const size_t At = FileOffsetOf (Tool, kDynsym);
  std::memset (Tool.data () + At, 0, 0x40);
  Put16At (Tool, At + OFFSET_OF (EFI_IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries), 1);
  Put32At (Tool, At + 16, 0x80000000u | 0x18);                      // the name, a string at 0x18
  Put32At (Tool, At + 20, Nested ? 0x80000000u | 0x30 : 0x20);      // the data entry, or a directory
  Put16At (Tool, At + 0x18, 3);
  Put16At (Tool, At + 0x1A, 'H');
  Put16At (Tool, At + 0x1C, 'I');
  Put16At (Tool, At + 0x1E, 'I');
  Put32At (Tool, At + 0x20 + OFFSET_OF (EFI_IMAGE_RESOURCE_DATA_ENTRY, OffsetToData), DataRva);
  Put32At (Tool, At + 0x20 + OFFSET_OF (EFI_IMAGE_RESOURCE_DATA_ENTRY, Size), 16);
}

// The first block of the base relocation table: its page, its size and its
// first entry.
void PutRelocation (Bytes &Tool, uint32_t Page, uint32_t BlockSize, uint16_t Entry)
{
  const size_t At = FileOffsetOf (Tool, kReloc);
  Put32At (Tool, At, Page);
  Put32At (Tool, At + 4, BlockSize);
  Put16At (Tool, At + 8, Entry);
}

// The PE header moved to offset 0, with no DOS header in front: the loader
// reads such an image too.
Bytes WithoutDosHeader (Bytes Tool)
{
  const PeLayout L = LayoutOf (Tool);
  const size_t End = L.Section (5, 0);
  std::memmove (Tool.data (), Tool.data () + L.pe, End - L.pe);
  std::memset (Tool.data () + (End - L.pe), 0, L.pe);
  return Tool;
}

struct Case {
  const char                    *name;
  std::function<void (Bytes &)> change;
  FormFault                     fault;
  uint32_t                      index;
};

TEST (PeImageFormCore, OneChangeOfTheSignedTool)
{
  const Bytes &Tool = SignedX64 ();
  ASSERT_FALSE (Tool.empty ());
  const PeLayout L = LayoutOf (Tool);
  const uint32_t ImageSize = Get32At (Tool, VK_OPTIONAL (SizeOfImage));
  const uint32_t Length    = static_cast<uint32_t>(Tool.size ());
  const Case Cases[] = {
    { "untouched", [](Bytes &) {}, FormFault::kNone, 0 },

    // What crashed BasePeCoffLib, each a change of a few bytes.
    { "VirtualAddress + VirtualSize wraps in 32 bits", [&](Bytes &T) { Put32At (T, VK_SECTION (0, Misc.VirtualSize), 0xFFFFF000); },
      FormFault::kSectionVirtual, 0 },
    { "VirtualSize 0 with raw data past the image", [&](Bytes &T) {
        Put32At (T, VK_SECTION (4, Misc.VirtualSize), 0);
        Put32At (T, VK_SECTION (4, PointerToRawData), 0x400);
        Put32At (T, VK_SECTION (4, SizeOfRawData), ImageSize - kDynsym + 0x100);
      }, FormFault::kSectionVirtual, 4 },
    { "resource directory Size reaching far outside", [&](Bytes &T) {
        Put32At (T, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE), kDynsym);
        Put32At (T, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE), 0xFFFF0000);
      }, FormFault::kDirectory, EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE },
    { "entry point outside the image", [&](Bytes &T) { Put32At (T, VK_OPTIONAL (AddressOfEntryPoint), ImageSize + 0x10); },
      FormFault::kEntryPoint, 0 },
    { "entry point in a data section", [&](Bytes &T) { Put32At (T, VK_OPTIONAL (AddressOfEntryPoint), 0x4000); }, FormFault::kEntryPoint, 0 },
    { "entry point in a section that is not executable", [&](Bytes &T) {
        Put32At (T, VK_SECTION (0, Characteristics), EFI_IMAGE_SCN_CNT_INITIALIZED_DATA | EFI_IMAGE_SCN_MEM_READ);
      }, FormFault::kEntryPoint, 0 },
    { "certificate table cut off", [](Bytes &T) { T.resize (T.size () - 16); }, FormFault::kCertificateTable, 0 },

    // The headers.
    { "e_lfanew past the end", [&](Bytes &T) { Put32At (T, 0x3C, 0xFF00); }, FormFault::kPeHeaders, 0 },
    { "e_lfanew beyond the 16 bits the PDB lookup reads", [&](Bytes &T) { Put32At (T, 0x3C, 0x10000 + static_cast<uint32_t>(L.pe)); },
      FormFault::kDosHeader, 0 },
    { "e_lfanew inside the DOS header", [&](Bytes &T) { Put32At (T, 0x3C, 0x20); }, FormFault::kDosHeader, 0 },
    { "no PE signature", [&](Bytes &T) { T[L.pe] = 'Q'; }, FormFault::kPeSignature, 0 },
    { "unknown optional header magic", [&](Bytes &T) { Put16At (T, L.optional, 0x999); }, FormFault::kOptionalHeaderMagic, 0 },
    { "PE32 magic on an X64 image", [&](Bytes &T) { Put16At (T, L.optional, EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC); },
      FormFault::kOptionalHeaderMagic, 0 },
    { "NumberOfRvaAndSizes above 16", [&](Bytes &T) { Put32At (T, VK_OPTIONAL (NumberOfRvaAndSizes), 17); }, FormFault::kDirectoryCount, 0 },
    { "NumberOfRvaAndSizes 5", [&](Bytes &T) {
        Put32At (T, VK_OPTIONAL (NumberOfRvaAndSizes), 5);
        Put16At (T, VK_FILE (SizeOfOptionalHeader), 112 + 5 * 8);
      }, FormFault::kDirectoryCount, 0 },
    { "SizeOfOptionalHeader of a PE32 image", [&](Bytes &T) { Put16At (T, VK_FILE (SizeOfOptionalHeader), 224); },
      FormFault::kOptionalHeaderSize, 0 },
    { "no sections", [&](Bytes &T) { Put16At (T, VK_FILE (NumberOfSections), 0); }, FormFault::kSectionCount, 0 },
    { "too many sections", [&](Bytes &T) { Put16At (T, VK_FILE (NumberOfSections), pe::kMaxSections + 1); }, FormFault::kSectionCount, 0 },
    { "section table past SizeOfHeaders", [&](Bytes &T) { Put16At (T, VK_FILE (NumberOfSections), 20); }, FormFault::kSizeOfHeaders, 0 },
    { "SizeOfHeaders short of the section table", [&](Bytes &T) { Put32At (T, VK_OPTIONAL (SizeOfHeaders), static_cast<uint32_t>(L.Section (4, 0))); },
      FormFault::kSizeOfHeaders, 0 },
    { "SizeOfHeaders past the file", [&](Bytes &T) { Put32At (T, VK_OPTIONAL (SizeOfHeaders), Length + 1); }, FormFault::kSizeOfHeaders, 0 },
    { "SectionAlignment not a power of two", [&](Bytes &T) { Put32At (T, VK_OPTIONAL (SectionAlignment), 0x1800); },
      FormFault::kSectionAlignment, 0 },

    // The sections.
    { "a section over the headers", [&](Bytes &T) { Put32At (T, VK_SECTION (0, VirtualAddress), 0x200); }, FormFault::kSectionVirtual, 0 },
    { "two sections overlapping", [&](Bytes &T) { Put32At (T, VK_SECTION (1, VirtualAddress), 0x2100); }, FormFault::kSectionVirtual, 1 },
    { "the last section past SizeOfImage", [&](Bytes &T) { Put32At (T, VK_OPTIONAL (SizeOfImage), kDynsym + 0x100); },
      FormFault::kSectionVirtual, 4 },
    { "raw data past the end of the file", [&](Bytes &T) { Put32At (T, VK_SECTION (4, PointerToRawData), Length - 0x100); },
      FormFault::kSectionRaw, 4 },
    { "raw data whose end wraps", [&](Bytes &T) { Put32At (T, VK_SECTION (4, PointerToRawData), 0xFFFFFF00); }, FormFault::kSectionRaw, 4 },
    { "raw data inside the headers", [&](Bytes &T) { Put32At (T, VK_SECTION (2, PointerToRawData), 0x200); }, FormFault::kSectionRaw, 2 },

    // The data directories.
    { "a directory whose end wraps", [&](Bytes &T) {
        Put32At (T, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_EXPORT), 0xFFFFFF00);
        Put32At (T, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_EXPORT), 0x200);
      }, FormFault::kDirectory, EFI_IMAGE_DIRECTORY_ENTRY_EXPORT },
    { "certificate table whose end wraps", [&](Bytes &T) { Put32At (T, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_SECURITY), 0xFFFFFF00); },
      FormFault::kCertificateTable, 0 },
    { "certificate table shorter than a certificate", [&](Bytes &T) { Put32At (T, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_SECURITY), 4); },
      FormFault::kCertificateTable, 0 },

    // The base relocation table (one block of 12 bytes at .reloc).
    { "a DIR64 fixup inside the image", [](Bytes &T) { PutRelocation (T, 0x4000, 12, 0xA000); }, FormFault::kNone, 0 },
    { "relocation block with SizeOfBlock below 8", [](Bytes &T) { PutRelocation (T, 0x1000, 4, 0); }, FormFault::kRelocations, 0 },
    { "relocation block past the table", [](Bytes &T) { PutRelocation (T, 0x1000, 16, 0); }, FormFault::kRelocations, 0 },
    { "relocation block of a page outside the image", [&](Bytes &T) { PutRelocation (T, ImageSize, 12, 0); }, FormFault::kRelocations, 0 },
    { "DIR64 fixup whose last bytes leave the image", [&](Bytes &T) { PutRelocation (T, ImageSize - 4, 12, 0xA000); },
      FormFault::kRelocations, 8 },
    { "fixup of the headers", [](Bytes &T) { PutRelocation (T, 0, 12, 0xA000 | 0x100); }, FormFault::kRelocations, 8 },
    { "fixup of the relocation table", [](Bytes &T) { PutRelocation (T, kReloc, 12, 0x3000 | 0x4); }, FormFault::kRelocations, 8 },
    { "relocation type the loader refuses", [](Bytes &T) { PutRelocation (T, 0x4000, 12, 0x4000); }, FormFault::kRelocations, 8 },

    // The debug directory (at .dynamic) and its CodeView data (at .dynsym).
    { "a CodeView name in the image", [](Bytes &T) { PutDebugEntry (T, PutCodeView (T, true), kDynsym, static_cast<uint32_t>(FileOffsetOf (T, kDynsym))); },
      FormFault::kNone, 0 },
    { "debug directory past the image", [&](Bytes &T) {
        Put32At (T, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), ImageSize - 0x100);
        Put32At (T, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), 0x1C0);
      }, FormFault::kDirectory, EFI_IMAGE_DIRECTORY_ENTRY_DEBUG },
    { "debug directory between sections", [&](Bytes &T) {
        Put32At (T, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), 0x2800);
        Put32At (T, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY));
      }, FormFault::kDebugDirectory, 0 },
    { "debug directory with part of an entry", [&](Bytes &T) {
        PutDebugEntry (T, PutCodeView (T, true), kDynsym, static_cast<uint32_t>(FileOffsetOf (T, kDynsym)));
        Put32At (T, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG), sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) + 4);
      }, FormFault::kDebugDirectory, 0 },
    { "CodeView data past the end of the file", [&](Bytes &T) { PutDebugEntry (T, 64, 0, Length - 32); }, FormFault::kDebugDirectory, 0 },
    { "CodeView data past the image", [&](Bytes &T) { PutDebugEntry (T, 64, ImageSize - 32, 0); }, FormFault::kDebugDirectory, 0 },
    { "CodeView name without its NUL", [](Bytes &T) { PutDebugEntry (T, PutCodeView (T, false), kDynsym, 0); }, FormFault::kDebugDirectory, 0 },
    { "two CodeView entries", [](Bytes &T) { PutDebugEntry (T, PutCodeView (T, true), kDynsym, 0, 2); }, FormFault::kDebugDirectory, 1 },

    // The resource directory (at .dynsym) as the loader walks it for "HII".
    { "an HII resource", [](Bytes &T) { PutHiiResource (T, 0x30, kDynsym + 0x40); }, FormFault::kNone, 0 },
    { "resource name past the directory", [](Bytes &T) { PutHiiResource (T, 0x1C, kDynsym + 0x40); }, FormFault::kResources, 0x18 },
    { "HII data past the image", [&](Bytes &T) { PutHiiResource (T, 0x30, ImageSize - 8); }, FormFault::kResources, 0x20 },
    { "resource directory with no entries on the way", [](Bytes &T) { PutHiiResource (T, 0x40, kDynsym + 0x40, true); },
      FormFault::kResources, 0x30 },
    { "resource directory between sections", [&](Bytes &T) {
        Put32At (T, L.DirectoryAddress (EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE), 0x2800);
        Put32At (T, L.DirectorySize (EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE), 0x30);
      }, FormFault::kResources, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Bytes Changed = Tool;
    C.change (Changed);
    const pe::FormVerdict V = CheckExact (Changed);
    EXPECT_EQ (V.fault, C.fault) << pe::FormFaultText (V.fault);
    EXPECT_EQ (V.index, C.index);
  }
}

TEST (PeImageFormCore, TheToolsAsBuilt)
{
  const struct {
    const char  *name;
    Bytes       image;
    FormFault   fault;
    uint16_t    magic;
  } Cases[] = {
    { "signed PE32+", SignedX64 (), FormFault::kNone, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC },
    { "signed PE32", SignedIa32 (), FormFault::kNone, EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC },
    { "unsigned PE32+, sound otherwise", UnsignedX64 (), FormFault::kCertificateTable, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC },
    { "unsigned PE32, sound otherwise", UnsignedIa32 (), FormFault::kCertificateTable, EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC },
    { "PE header at offset 0, no DOS header", WithoutDosHeader (SignedX64 ()), FormFault::kNone, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC },
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE (C.name);
    const pe::FormVerdict V = CheckExact (C.image);
    EXPECT_EQ (V.fault, C.fault) << pe::FormFaultText (V.fault);
    EXPECT_EQ (V.optionalHeaderMagic, C.magic);
  }
}

// Every prefix of the signed tools is refused, none read past its end: the
// certificate table ends where the file does.
TEST (PeImageFormCore, EveryPrefixIsRefused)
{
  for (const Bytes *Tool : { &SignedX64 (), &SignedIa32 () }) {
    ASSERT_TRUE (CheckExact (*Tool).Sound ());
    for (size_t Length = 0; Length < Tool->size (); Length++) {
      EXPECT_FALSE (CheckExact (Bytes (Tool->begin (), Tool->begin () + Length)).Sound ()) << "length " << Length;
    }
  }
}

}  // namespace
}  // namespace vk::test
