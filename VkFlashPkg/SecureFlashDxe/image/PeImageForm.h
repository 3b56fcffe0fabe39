/** @file
  The form of a flash tool image: a PE32 or PE32+ file whose geometry the
  firmware's loader can follow without leaving the image.

  EDK II's BasePeCoffLib checks little of what it follows. It copies a
  section's raw data to VirtualAddress with no check of where the copy ends
  and zero-fills VirtualSize bytes computed in 32 bits; it walks the resource
  directory against the directory's own Size, which nothing bounds; it
  applies relocations whose targets it checks only for their first byte; and
  the DXE core prints the CodeView name until a NUL, wherever that is. So
  every range that the loader, the DXE core and the image verification copy,
  zero, walk, patch or print from is checked here first, against the buffer
  (file offsets) or SizeOfImage (image offsets), in 64 bits so that no sum
  wraps.

  Pure: bytes and a length in, a verdict out. Nothing here allocates or
  calls a service, and every read goes through a bounded view.

  Left to the loader and to the platform's policy: the signature itself
  (only a certificate table that fits the file is asked for), the machine
  type and the subsystem.
**/
#pragma once

#include <Cxx/Support.h>

extern "C" {
#include <Guid/WinCertificate.h>
#include <IndustryStandard/PeImage.h>
}

namespace vk::pe {

//
// What made an image fail; Index says which section, data directory, debug
// entry or byte of the relocation or resource directory.
//
enum class FormFault : UINT32 {
  kNone = 0,
  kDosHeader,           // shorter than a DOS header, or e_lfanew out of range
  kPeHeaders,           // the PE signature, file header and optional header do not fit
  kPeSignature,         // no "PE\0\0" where the DOS header says
  kOptionalHeaderMagic, // neither PE32 nor PE32+, or not the one the machine type implies
  kDirectoryCount,      // NumberOfRvaAndSizes below 6 or above 16
  kOptionalHeaderSize,  // SizeOfOptionalHeader does not match the magic and the directories
  kSectionCount,        // no section, or more than kMaxSections
  kSizeOfHeaders,       // the headers or the section table do not fit SizeOfHeaders, the file or the image
  kSectionAlignment,    // not a power of two
  kSectionVirtual,      // a section's memory range wraps, leaves SizeOfImage or overlaps the headers or another section
  kSectionRaw,          // a section's raw data wraps, leaves the file or overlaps the headers
  kEntryPoint,          // not inside an executable section
  kDirectory,           // a data directory wraps or leaves the image
  kRelocations,         // the base relocation table is not file-backed, a block or an entry is bad
  kDebugDirectory,      // the debug directory, an entry or its CodeView data is bad
  kResources,           // the resource directory as the loader walks it for HII resources
  kCertificateTable,    // missing, empty, too short for a certificate, wraps or leaves the file
};

struct FormVerdict {
  FormFault  fault = FormFault::kNone;
  UINT32     index = 0;
  // What was found, as far as it was found.
  UINT32     peHeaderOffset = 0;     // where "PE\0\0" was looked for; MAX_UINT32 when not even that
  UINT16     optionalHeaderMagic = 0;
  UINT32     certificateTableSize = 0;

  constexpr bool Sound () const noexcept { return fault == FormFault::kNone; }
};

// The section count past which an image is not taken: the limit the Windows
// loader holds to, far above the five or so sections of a flash tool.
constexpr UINT32 kMaxSections = 96;

// The directories an image must declare. The certificate table is the fifth;
// with exactly five, BasePeCoffLib's relocation pass (which tests "fewer than
// five") reads a sixth entry from the first bytes of the section table.
constexpr UINT32 kMinDirectories = EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC + 1;

namespace detail {

static_assert (sizeof (EFI_IMAGE_DOS_HEADER) == 64, "DOS header");
static_assert (sizeof (EFI_IMAGE_FILE_HEADER) == 20, "file header");
static_assert (sizeof (EFI_IMAGE_NT_HEADERS32) == 248, "PE32 headers");
static_assert (sizeof (EFI_IMAGE_NT_HEADERS64) == 264, "PE32+ headers");
static_assert (sizeof (EFI_IMAGE_OPTIONAL_HEADER_UNION) == 264, "header union");
static_assert (sizeof (EFI_IMAGE_SECTION_HEADER) == EFI_IMAGE_SIZEOF_SECTION_HEADER, "section header");
static_assert (sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28, "debug directory entry");
static_assert (sizeof (EFI_IMAGE_BASE_RELOCATION) == 8, "relocation block head");
static_assert (sizeof (EFI_IMAGE_RESOURCE_DIRECTORY) == 16, "resource directory");
static_assert (sizeof (EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY) == 8, "resource directory entry");
static_assert (sizeof (EFI_IMAGE_RESOURCE_DATA_ENTRY) == 16, "resource data entry");
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24, "PE32 optional header");
static_assert (OFFSET_OF (EFI_IMAGE_NT_HEADERS64, OptionalHeader) == 24, "PE32+ optional header");

constexpr UINT32 kPe32Fixed     = OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
constexpr UINT32 kPe32PlusFixed = OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
static_assert (kPe32Fixed == 96 && kPe32PlusFixed == 112, "optional headers without their directories");

constexpr UINT32 kHighBit = 0x80000000u;

// The fields of the optional header the check uses, from either layout.
struct Headers {
  UINT32                    peOffset;
  UINT16                    machine;
  UINT16                    magic;
  UINT32                    sectionCount;
  UINT64                    sectionTable;   // file offset of the first section header
  UINT32                    entryPoint;
  UINT32                    sectionAlignment;
  UINT64                    sizeOfImage;
  UINT64                    sizeOfHeaders;
  UINT32                    directoryCount;
  EFI_IMAGE_DATA_DIRECTORY  directories[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};

struct Section {
  UINT64    address;
  UINT64    virtualSize;
  UINT64    rawSize;
  UINT64    rawPointer;
  UINT32    characteristics;

  // What PeCoffLoaderLoadImage copies from the file: VirtualSize bytes, or
  // SizeOfRawData where VirtualSize is 0 or larger.
  constexpr UINT64 Copied () const noexcept
  {
    return virtualSize == 0 || virtualSize > rawSize ? rawSize : virtualSize;
  }
  // What it writes from VirtualAddress, the copy and then the zero fill.
  constexpr UINT64 Written () const noexcept { return virtualSize != 0 ? virtualSize : rawSize; }
  // The range the check holds the section to: the larger of the two sizes,
  // so that neither reading of the header leaves the image.
  constexpr UINT64 Span () const noexcept { return virtualSize > rawSize ? virtualSize : rawSize; }
};

struct Range {
  UINT64    first;
  UINT64    size;
  constexpr bool Overlaps (UINT64 First, UINT64 Size) const noexcept
  {
    return size != 0 && Size != 0 && First < first + size && first < First + Size;
  }
};

class Form {
public:
  // The large members are cleared by call: a compiler may turn an
  // initializer into a memset, which a firmware image does not have.
  explicit Form (ByteView Image) : mImage (Image)
  {
    ZeroMem (&mHeaders, sizeof (mHeaders));
    ZeroMem (mProtected, sizeof (mProtected));
  }

  FormVerdict Check ()
  {
    if (ReadHeaders () && ReadSections () && CheckEntryPoint () && CheckDirectories () && CheckCertificateTable ()
        && CheckDebugDirectory () && CheckResources () && CheckRelocations ())
    {
      mVerdict.fault = FormFault::kNone;
      mVerdict.index = 0;
    }
    return mVerdict;
  }

private:
  bool Fail (FormFault Fault, UINT64 Index = 0)
  {
    mVerdict.fault = Fault;
    mVerdict.index = static_cast<UINT32>(Index);
    return false;
  }

  const EFI_IMAGE_DATA_DIRECTORY *Directory (UINT32 Index) const
  {
    return Index < mHeaders.directoryCount && mHeaders.directories[Index].Size != 0 ? &mHeaders.directories[Index] : nullptr;
  }

  // Whether [First, First + Size) lies inside the image as loaded.
  bool InImage (UINT64 First, UINT64 Size) const { return First <= mHeaders.sizeOfImage && Size <= mHeaders.sizeOfImage - First; }

  //
  // The file bytes that the loaded image holds at [Rva, Rva + Size): the
  // headers, copied whole, or the copied part of one section. Gaps between
  // sections, and the zero-filled tails, hold no file bytes: the loader
  // leaves the first as the allocation found them.
  //
  bool FileBacked (UINT64 Rva, UINT64 Size, ByteView &Bytes) const
  {
    if (Size == 0) {
      return false;
    }
    if (Rva <= mHeaders.sizeOfHeaders && Size <= mHeaders.sizeOfHeaders - Rva) {
      Bytes = mImage.Sub (static_cast<UINTN>(Rva), static_cast<UINTN>(Size));
      return true;
    }
    for (UINT32 Index = 0; Index < mHeaders.sectionCount; Index++) {
      const Section &S = mSections[Index];
      if (Rva >= S.address && Rva - S.address <= S.Copied () && Size <= S.Copied () - (Rva - S.address)) {
        Bytes = mImage.Sub (static_cast<UINTN>(S.rawPointer + (Rva - S.address)), static_cast<UINTN>(Size));
        return true;
      }
    }
    return false;
  }

  bool ReadHeaders ()
  {
    mVerdict.peHeaderOffset = MAX_UINT32;
    EFI_IMAGE_DOS_HEADER Dos;
    // The loader reads the whole DOS header before it looks at the magic.
    if (!mImage.Read (0, Dos)) {
      return Fail (FormFault::kDosHeader);
    }
    UINT32 PeOffset = 0;
    if (Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE) {
      // PeCoffLoaderGetPdbPointer takes e_lfanew's low 16 bits alone.
      PeOffset = Dos.e_lfanew;
      mVerdict.peHeaderOffset = PeOffset;
      if (PeOffset < sizeof (EFI_IMAGE_DOS_HEADER) || PeOffset > MAX_UINT16) {
        return Fail (FormFault::kDosHeader);
      }
    } else {
      mVerdict.peHeaderOffset = 0;
    }
    mHeaders.peOffset = PeOffset;

    UINT32 Signature = 0;
    if (mImage.Read (PeOffset, Signature) && Signature != EFI_IMAGE_NT_SIGNATURE) {
      return Fail (FormFault::kPeSignature);
    }
    // The loader reads the larger layout at once, whatever the magic.
    EFI_IMAGE_OPTIONAL_HEADER_UNION Nt;
    if (!mImage.Read (PeOffset, Nt)) {
      (void)mImage.Read (PeOffset + OFFSET_OF (EFI_IMAGE_NT_HEADERS32, OptionalHeader.Magic), mVerdict.optionalHeaderMagic);
      return Fail (FormFault::kPeHeaders);
    }
    const EFI_IMAGE_FILE_HEADER &File = Nt.Pe32.FileHeader;
    mHeaders.machine = File.Machine;
    mHeaders.magic   = Nt.Pe32.OptionalHeader.Magic;
    mVerdict.optionalHeaderMagic = mHeaders.magic;

    // PeCoffLoaderGetPdbPointer picks the layout by the machine type for
    // these three, and by the magic for the rest: both must agree.
    UINT16 Implied = mHeaders.magic;
    if (File.Machine == IMAGE_FILE_MACHINE_I386) {
      Implied = EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC;
    } else if (File.Machine == IMAGE_FILE_MACHINE_X64 || File.Machine == IMAGE_FILE_MACHINE_IA64) {
      Implied = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    }
    UINT32 Fixed = 0;
    if (mHeaders.magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
      const EFI_IMAGE_OPTIONAL_HEADER32 &O = Nt.Pe32.OptionalHeader;
      Fixed                     = kPe32Fixed;
      mHeaders.entryPoint       = O.AddressOfEntryPoint;
      mHeaders.sectionAlignment = O.SectionAlignment;
      mHeaders.sizeOfImage      = O.SizeOfImage;
      mHeaders.sizeOfHeaders    = O.SizeOfHeaders;
      mHeaders.directoryCount   = O.NumberOfRvaAndSizes;
      CopyMem (mHeaders.directories, O.DataDirectory, sizeof (mHeaders.directories));
    } else if (mHeaders.magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
      const EFI_IMAGE_OPTIONAL_HEADER64 &O = Nt.Pe32Plus.OptionalHeader;
      Fixed                     = kPe32PlusFixed;
      mHeaders.entryPoint       = O.AddressOfEntryPoint;
      mHeaders.sectionAlignment = O.SectionAlignment;
      mHeaders.sizeOfImage      = O.SizeOfImage;
      mHeaders.sizeOfHeaders    = O.SizeOfHeaders;
      mHeaders.directoryCount   = O.NumberOfRvaAndSizes;
      CopyMem (mHeaders.directories, O.DataDirectory, sizeof (mHeaders.directories));
    }
    if (Fixed == 0 || Implied != mHeaders.magic) {
      return Fail (FormFault::kOptionalHeaderMagic);
    }
    if (mHeaders.directoryCount > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES || mHeaders.directoryCount < kMinDirectories) {
      return Fail (FormFault::kDirectoryCount);
    }
    mVerdict.certificateTableSize = mHeaders.directories[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY].Size;
    // Only the declared directories are the image's; the rest of the array
    // is whatever follows the optional header.
    for (UINT32 Index = mHeaders.directoryCount; Index < EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES; Index++) {
      mHeaders.directories[Index] = EFI_IMAGE_DATA_DIRECTORY{};
    }
    if (File.SizeOfOptionalHeader != Fixed + mHeaders.directoryCount * sizeof (EFI_IMAGE_DATA_DIRECTORY)) {
      return Fail (FormFault::kOptionalHeaderSize);
    }
    mHeaders.sectionCount = File.NumberOfSections;
    if (mHeaders.sectionCount == 0 || mHeaders.sectionCount > kMaxSections) {
      return Fail (FormFault::kSectionCount);
    }
    mHeaders.sectionTable = UINT64 (PeOffset) + sizeof (UINT32) + sizeof (EFI_IMAGE_FILE_HEADER) + File.SizeOfOptionalHeader;
    const UINT64 TableEnd = mHeaders.sectionTable + UINT64 (mHeaders.sectionCount) * EFI_IMAGE_SIZEOF_SECTION_HEADER;
    // The loader copies SizeOfHeaders bytes of the file to the image's
    // start; the section table must be inside them, and they inside both.
    if (TableEnd > mHeaders.sizeOfHeaders || mHeaders.sizeOfHeaders > mImage.Length ()
        || mHeaders.sizeOfHeaders >= mHeaders.sizeOfImage)
    {
      return Fail (FormFault::kSizeOfHeaders);
    }
    if (mHeaders.sectionAlignment == 0 || (mHeaders.sectionAlignment & (mHeaders.sectionAlignment - 1)) != 0) {
      return Fail (FormFault::kSectionAlignment);
    }
    return true;
  }

  bool ReadSections ()
  {
    UINT64 PreviousEnd = mHeaders.sizeOfHeaders;
    for (UINT32 Index = 0; Index < mHeaders.sectionCount; Index++) {
      EFI_IMAGE_SECTION_HEADER Header;
      if (!mImage.Read (static_cast<UINTN>(mHeaders.sectionTable + UINT64 (Index) * EFI_IMAGE_SIZEOF_SECTION_HEADER), Header)) {
        return Fail (FormFault::kSizeOfHeaders);
      }
      Section &S        = mSections[Index];
      S.address         = Header.VirtualAddress;
      S.virtualSize     = Header.Misc.VirtualSize;
      S.rawSize         = Header.SizeOfRawData;
      S.rawPointer      = Header.PointerToRawData;
      S.characteristics = Header.Characteristics;
      // In address order, clear of the headers and of each other, so that
      // each byte of the loaded image comes from one place in the file.
      if (S.address < PreviousEnd || !InImage (S.address, S.Span ())) {
        return Fail (FormFault::kSectionVirtual, Index);
      }
      PreviousEnd = S.address + S.Span ();
      if (S.rawSize != 0
          && (S.rawPointer < mHeaders.sizeOfHeaders || S.rawPointer > mImage.Length () || S.rawSize > mImage.Length () - S.rawPointer))
      {
        return Fail (FormFault::kSectionRaw, Index);
      }
    }
    return true;
  }

  bool CheckEntryPoint ()
  {
    const UINT64 Entry = mHeaders.entryPoint;
    for (UINT32 Index = 0; Index < mHeaders.sectionCount; Index++) {
      const Section &S = mSections[Index];
      if (Entry >= S.address && Entry - S.address < S.Written ()) {
        if ((S.characteristics & (EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_CNT_CODE)) != 0) {
          return true;
        }
        break;
      }
    }
    return Fail (FormFault::kEntryPoint);
  }

  // Every image-offset directory inside the image; the certificate table's
  // offset is a file offset and has a check of its own.
  bool CheckDirectories ()
  {
    for (UINT32 Index = 0; Index < mHeaders.directoryCount; Index++) {
      const EFI_IMAGE_DATA_DIRECTORY &D = mHeaders.directories[Index];
      if (Index != EFI_IMAGE_DIRECTORY_ENTRY_SECURITY && D.Size != 0 && !InImage (D.VirtualAddress, D.Size)) {
        return Fail (FormFault::kDirectory, Index);
      }
    }
    return true;
  }

  // The table the image verification reads certificates from: file bytes.
  bool CheckCertificateTable ()
  {
    const EFI_IMAGE_DATA_DIRECTORY *D = Directory (EFI_IMAGE_DIRECTORY_ENTRY_SECURITY);
    if (D == nullptr || D->Size < sizeof (WIN_CERTIFICATE) || !mImage.Contains (D->VirtualAddress, D->Size)) {
      return Fail (FormFault::kCertificateTable);
    }
    return true;
  }

  //
  // The debug directory: PeCoffLoaderGetImageInfo reads its entries from the
  // file, PeCoffLoaderLoadImage the CodeView entry again from the loaded
  // image and its data from either, and PeCoffLoaderGetPdbPointer walks every
  // entry in the loaded image and returns a name the DXE core prints to its
  // NUL.
  //
  bool CheckDebugDirectory ()
  {
    const EFI_IMAGE_DATA_DIRECTORY *D = Directory (EFI_IMAGE_DIRECTORY_ENTRY_DEBUG);
    if (D == nullptr) {
      return true;
    }
    ByteView Entries;
    if (D->Size % sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) != 0 || !FileBacked (D->VirtualAddress, D->Size, Entries)) {
      return Fail (FormFault::kDebugDirectory);
    }
    mProtected[0] = { D->VirtualAddress, D->Size };
    bool CodeViewSeen = false;
    for (UINT32 Index = 0; Index < D->Size / sizeof (EFI_IMAGE_DEBUG_DIRECTORY_ENTRY); Index++) {
      EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
      (void)Entries.Read (Index * sizeof (Entry), Entry);
      if (Entry.SizeOfData != 0
          && ((Entry.RVA != 0 && !InImage (Entry.RVA, Entry.SizeOfData))
              || (Entry.FileOffset != 0 && !mImage.Contains (Entry.FileOffset, Entry.SizeOfData))))
      {
        return Fail (FormFault::kDebugDirectory, Index);
      }
      if (Entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW) {
        continue;
      }
      // The loader takes the first CodeView entry and the PDB lookup the
      // first with a known signature: one entry keeps them on the same data.
      if (CodeViewSeen || !CheckCodeView (Entry)) {
        return Fail (FormFault::kDebugDirectory, Index);
      }
      CodeViewSeen = true;
    }
    return true;
  }

  // A CodeView entry whose data the loader can reach: from the image where
  // RVA is set, else from the file (the loader then copies it behind the
  // last section). A known signature needs its record and a NUL-ended name.
  bool CheckCodeView (const EFI_IMAGE_DEBUG_DIRECTORY_ENTRY &Entry)
  {
    ByteView Data;
    if (Entry.RVA != 0) {
      if (!FileBacked (Entry.RVA, Entry.SizeOfData, Data)) {
        return false;
      }
      mProtected[1] = { Entry.RVA, Entry.SizeOfData };
    } else if (Entry.FileOffset != 0) {
      Data = mImage.Sub (Entry.FileOffset, Entry.SizeOfData);
    }
    UINT32 Signature = 0;
    if (!Data.Read (0, Signature)) {
      return false;
    }
    UINTN Record = 0;
    if (Signature == CODEVIEW_SIGNATURE_NB10) {
      Record = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_NB10_ENTRY);
    } else if (Signature == CODEVIEW_SIGNATURE_RSDS) {
      Record = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_RSDS_ENTRY);
    } else if (Signature == CODEVIEW_SIGNATURE_MTOC) {
      Record = sizeof (EFI_IMAGE_DEBUG_CODEVIEW_MTOC_ENTRY);
    } else {
      return true;
    }
    for (UINTN At = Record; At < Data.Length (); At++) {
      if (Data.Data ()[At] == 0) {
        return true;
      }
    }
    return false;
  }

  // A resource directory, or one nested in it, with at least Least entries,
  // all inside Resources.
  static bool ResourceDirectoryFits (ByteView Resources, UINT64 Offset, UINT32 Least)
  {
    EFI_IMAGE_RESOURCE_DIRECTORY Directory;
    if (!Resources.Read (static_cast<UINTN>(Offset), Directory)) {
      return false;
    }
    const UINT64 Count = UINT64 (Directory.NumberOfNamedEntries) + Directory.NumberOfIdEntries;
    return Count >= Least
           && Resources.Contains (static_cast<UINTN>(Offset) + sizeof (Directory), static_cast<UINTN>(Count * sizeof (EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY)));
  }

  //
  // The walk PeCoffLoaderLoadImage makes for the "HII" resource: the named
  // entries of the root, the name of each, down at most two directories
  // (each time to the first entry) and then the data entry. Each of them
  // must lie inside the directory, and the directory inside the image's file
  // bytes, where the loader bounds them by the directory's Size alone.
  //
  bool CheckResources ()
  {
    const EFI_IMAGE_DATA_DIRECTORY *D = Directory (EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE);
    if (D == nullptr) {
      return true;
    }
    ByteView Resources;
    if (!FileBacked (D->VirtualAddress, D->Size, Resources) || !ResourceDirectoryFits (Resources, 0, 0)) {
      return Fail (FormFault::kResources);
    }
    EFI_IMAGE_RESOURCE_DIRECTORY Root;
    (void)Resources.Read (0, Root);
    for (UINT32 Index = 0; Index < Root.NumberOfNamedEntries; Index++) {
      const UINT64 At = sizeof (Root) + UINT64 (Index) * sizeof (EFI_IMAGE_RESOURCE_DIRECTORY_ENTRY);
      UINT32 Name = 0;
      UINT32 Data = 0;
      (void)Resources.Read (static_cast<UINTN>(At), Name);
      (void)Resources.Read (static_cast<UINTN>(At) + sizeof (UINT32), Data);
      if ((Name & kHighBit) == 0) {
        continue;
      }
      const UINTN NameAt = Name & ~kHighBit;
      UINT16      Length = 0;
      if (!Resources.Read (NameAt, Length) || !Resources.Contains (NameAt + sizeof (UINT16), UINTN (Length) * sizeof (CHAR16))) {
        return Fail (FormFault::kResources, NameAt);
      }
      CHAR16 Text[3];
      if (Length != 3 || !Resources.Read (NameAt + sizeof (UINT16), Text) || Text[0] != 'H' || Text[1] != 'I' || Text[2] != 'I') {
        continue;
      }
      for (UINT32 Level = 0; Level < 2 && (Data & kHighBit) != 0; Level++) {
        const UINT64 Nested = Data & ~kHighBit;
        // The loader goes on to the nested directory's first entry whatever
        // its count says.
        if (!ResourceDirectoryFits (Resources, Nested, 1)) {
          return Fail (FormFault::kResources, Nested);
        }
        (void)Resources.Read (static_cast<UINTN>(Nested + sizeof (EFI_IMAGE_RESOURCE_DIRECTORY) + sizeof (UINT32)), Data);
      }
      // Still a directory: the loader would go on walking the nested
      // directory's entries as if they were the root's.
      EFI_IMAGE_RESOURCE_DATA_ENTRY Entry;
      if ((Data & kHighBit) != 0 || !Resources.Read (Data, Entry) || !InImage (Entry.OffsetToData, Entry.Size)) {
        return Fail (FormFault::kResources, Data);
      }
      return true;
    }
    return true;
  }

  //
  // The base relocation table, walked from the loaded image as
  // PeCoffLoaderRelocateImage walks it: blocks that tile the table exactly,
  // each with its head and whole entries, each entry a type the loader
  // applies and a target whose every byte is in the image. A target may not
  // patch what is read after the relocation: the headers, the table itself,
  // the debug directory and the CodeView data.
  //
  bool CheckRelocations ()
  {
    const EFI_IMAGE_DATA_DIRECTORY *D = Directory (EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (D == nullptr) {
      return true;
    }
    ByteView Table;
    if (!FileBacked (D->VirtualAddress, D->Size, Table)) {
      return Fail (FormFault::kRelocations);
    }
    mProtected[2] = { 0, mHeaders.sizeOfHeaders };
    mProtected[3] = { D->VirtualAddress, D->Size };
    UINTN At = 0;
    while (At < Table.Length ()) {
      EFI_IMAGE_BASE_RELOCATION Block;
      if (!Table.Read (At, Block) || Block.SizeOfBlock < sizeof (Block) || Block.SizeOfBlock > Table.Length () - At
          || Block.SizeOfBlock % sizeof (UINT16) != 0 || Block.VirtualAddress >= mHeaders.sizeOfImage)
      {
        return Fail (FormFault::kRelocations, At);
      }
      for (UINTN EntryAt = At + sizeof (Block); EntryAt < At + Block.SizeOfBlock; EntryAt += sizeof (UINT16)) {
        UINT16 Entry = 0;
        (void)Table.Read (EntryAt, Entry);
        if (!TargetFits (UINT64 (Block.VirtualAddress) + (Entry & 0xFFF), Entry >> 12)) {
          return Fail (FormFault::kRelocations, EntryAt);
        }
      }
      At += Block.SizeOfBlock;
    }
    return true;
  }

  bool TargetFits (UINT64 Target, UINT32 Type) const
  {
    UINT64 Width = 0;
    switch (Type) {
      case EFI_IMAGE_REL_BASED_ABSOLUTE:
        // Patches nothing, but the loader still asks for the address.
        return Target < mHeaders.sizeOfImage;
      case EFI_IMAGE_REL_BASED_HIGH:
      case EFI_IMAGE_REL_BASED_LOW:
        Width = sizeof (UINT16);
        break;
      case EFI_IMAGE_REL_BASED_HIGHLOW:
        Width = sizeof (UINT32);
        break;
      case EFI_IMAGE_REL_BASED_DIR64:
        Width = sizeof (UINT64);
        break;
      default:
        // What the loader refuses on IA32 and X64.
        return false;
    }
    if (!InImage (Target, Width)) {
      return false;
    }
    for (const Range &R : mProtected) {
      if (R.Overlaps (Target, Width)) {
        return false;
      }
    }
    return true;
  }

  ByteView     mImage;
  FormVerdict  mVerdict;
  Headers      mHeaders;
  Section      mSections[kMaxSections];   // the first sectionCount are read before any use
  Range        mProtected[4];             // what a relocation may not patch
};

}  // namespace detail

/**
  Checks the form of Image, which must be the flash tool alone (no header,
  no container).
**/
inline FormVerdict CheckPeForm (ByteView Image)
{
  detail::Form Form (Image);
  return Form.Check ();
}

// A short text for a fault, for tools that show why an image was refused.
constexpr const char *FormFaultText (FormFault Fault)
{
  switch (Fault) {
    case FormFault::kNone: return "sound";
    case FormFault::kDosHeader: return "DOS header or e_lfanew";
    case FormFault::kPeHeaders: return "PE headers past the end";
    case FormFault::kPeSignature: return "PE signature";
    case FormFault::kOptionalHeaderMagic: return "optional header magic";
    case FormFault::kDirectoryCount: return "NumberOfRvaAndSizes";
    case FormFault::kOptionalHeaderSize: return "SizeOfOptionalHeader";
    case FormFault::kSectionCount: return "NumberOfSections";
    case FormFault::kSizeOfHeaders: return "SizeOfHeaders";
    case FormFault::kSectionAlignment: return "SectionAlignment";
    case FormFault::kSectionVirtual: return "section memory range";
    case FormFault::kSectionRaw: return "section raw data";
    case FormFault::kEntryPoint: return "entry point";
    case FormFault::kDirectory: return "data directory";
    case FormFault::kRelocations: return "base relocations";
    case FormFault::kDebugDirectory: return "debug directory";
    case FormFault::kResources: return "resource directory";
    case FormFault::kCertificateTable: return "certificate table";
  }
  return "unknown";
}

}  // namespace vk::pe
