// The flash tools made by gnu-efi and sbsign when the tests build, where the
// fields of a PE image lie in them, and the one-field changes of them that
// the tests feed to the form check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
#include <IndustryStandard/PeImage.h>
}

namespace vk::test {

using Bytes = std::vector<uint8_t>;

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

inline void Put16At (Bytes &Data, size_t Offset, uint16_t Value)
{
  if (Data.size () < Offset + 2) {
    Data.resize (Offset + 2);
  }
  std::memcpy (Data.data () + Offset, &Value, 2);
}

inline uint32_t Get32At (const Bytes &Data, size_t Offset)
{
  uint32_t Value = 0;
  std::memcpy (&Value, Data.data () + Offset, 4);
  return Value;
}

// Where the fields of a PE image lie, read from the image (with a DOS header).
struct PeLayout {
  size_t  pe = 0;          // the "PE\0\0" signature
  size_t  optional = 0;    // the optional header
  bool    plus = false;    // PE32+
  size_t  directories = 0; // DataDirectory[0]
  size_t  sections = 0;    // the first section header

  size_t File (size_t Field) const { return pe + sizeof (UINT32) + Field; }
  size_t Optional (size_t Pe32Field, size_t Pe32PlusField) const { return optional + (plus ? Pe32PlusField : Pe32Field); }
  size_t DirectoryAddress (size_t Index) const { return directories + Index * sizeof (EFI_IMAGE_DATA_DIRECTORY); }
  size_t DirectorySize (size_t Index) const { return DirectoryAddress (Index) + sizeof (UINT32); }
  size_t Section (size_t Index, size_t Field) const { return sections + Index * sizeof (EFI_IMAGE_SECTION_HEADER) + Field; }
};

inline PeLayout LayoutOf (const Bytes &Image)
{
  PeLayout L;
  L.pe       = Get32At (Image, OFFSET_OF (EFI_IMAGE_DOS_HEADER, e_lfanew));
  L.optional = L.pe + OFFSET_OF (EFI_IMAGE_NT_HEADERS64, OptionalHeader);
  L.plus     = Image[L.optional] == 0x0B && Image[L.optional + 1] == 0x02;
  L.directories = L.plus ? L.optional + OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory)
                         : L.optional + OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  uint16_t OptionalSize = 0;
  std::memcpy (&OptionalSize, Image.data () + L.File (OFFSET_OF (EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader)), 2);
  L.sections = L.optional + OptionalSize;
  return L;
}

// The file offset that holds the loaded image's byte at Rva, through the
// section table.
inline size_t FileOffsetOf (const Bytes &Image, uint32_t Rva)
{
  const PeLayout L = LayoutOf (Image);
  uint16_t Count = 0;
  std::memcpy (&Count, Image.data () + L.File (OFFSET_OF (EFI_IMAGE_FILE_HEADER, NumberOfSections)), 2);
  for (uint16_t Index = 0; Index < Count; Index++) {
    const uint32_t Address = Get32At (Image, L.Section (Index, OFFSET_OF (EFI_IMAGE_SECTION_HEADER, VirtualAddress)));
    const uint32_t Size    = Get32At (Image, L.Section (Index, OFFSET_OF (EFI_IMAGE_SECTION_HEADER, SizeOfRawData)));
    if (Rva >= Address && Rva - Address < Size) {
      return Get32At (Image, L.Section (Index, OFFSET_OF (EFI_IMAGE_SECTION_HEADER, PointerToRawData))) + (Rva - Address);
    }
  }
  ADD_FAILURE () << "no section holds RVA " << Rva;
  return 0;
}

// The signed X64 tool with the four-byte change that made EDK II's loader
// zero 4 GiB: its code section's VirtualAddress + VirtualSize wraps past 2^32.
inline Bytes ToolWithWrappingSection ()
{
  Bytes Tool = SignedX64 ();
  const PeLayout L = LayoutOf (Tool);
  Put32At (Tool, L.Section (0, OFFSET_OF (EFI_IMAGE_SECTION_HEADER, Misc.VirtualSize)), 0xFFFFF000);
  return Tool;
}

}  // namespace vk::test
