// A minimal PE32+ UEFI application in memory: DOS header, PE header, optional
// header with all sixteen data directories (the security directory pointing
// at a certificate table appended to the file), and one code section.
#pragma once

#include <cstring>

#include <vkplatform/Common.h>

extern "C" {
#include <IndustryStandard/PeImage.h>
#include <Guid/WinCertificate.h>
}

namespace vk::platform {

struct PeImageBuilder {
  uint16_t  machine = IMAGE_FILE_MACHINE_X64;
  uint16_t  subsystem = EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION;
  uint32_t  certificateSize = 0x100;   // bytes of certificate data after the WIN_CERTIFICATE header; 0: empty directory
  uint8_t   codeFill = 0xC3;           // the section's bytes (ret)

  static constexpr uint32_t kFileAlignment    = 0x200;
  static constexpr uint32_t kSectionAlignment = 0x1000;
  static constexpr uint32_t kHeadersSize      = 0x200;
  static constexpr uint32_t kCodeRva          = 0x1000;
  static constexpr uint32_t kCodeSize         = 0x200;

  Bytes Build () const
  {
    // The file is made at its final size at once: growing it later (resize)
    // makes GCC 12 at -O3 see the reallocation's move as out of bounds.
    constexpr size_t kBodySize = kHeadersSize + kCodeSize;
    const uint32_t   CertLength = certificateSize == 0 ? 0 : static_cast<uint32_t>(sizeof (WIN_CERTIFICATE) + certificateSize);
    Bytes            File (kBodySize + CertLength, 0);
    EFI_IMAGE_DOS_HEADER Dos{};
    Dos.e_magic  = EFI_IMAGE_DOS_SIGNATURE;
    Dos.e_lfanew = sizeof (Dos);
    std::memcpy (File.data (), &Dos, sizeof (Dos));

    EFI_IMAGE_NT_HEADERS64 Nt{};
    Nt.Signature                       = EFI_IMAGE_NT_SIGNATURE;
    Nt.FileHeader.Machine              = machine;
    Nt.FileHeader.NumberOfSections     = 1;
    Nt.FileHeader.SizeOfOptionalHeader = sizeof (EFI_IMAGE_OPTIONAL_HEADER64);
    Nt.FileHeader.Characteristics      = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | 0x0020 /* large address aware */;
    EFI_IMAGE_OPTIONAL_HEADER64 &O     = Nt.OptionalHeader;
    O.Magic                            = EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    O.SizeOfCode                       = kCodeSize;
    O.AddressOfEntryPoint              = kCodeRva;
    O.BaseOfCode                       = kCodeRva;
    O.ImageBase                        = 0x140000000ULL;
    O.SectionAlignment                 = kSectionAlignment;
    O.FileAlignment                    = kFileAlignment;
    O.SizeOfImage                      = kCodeRva + kSectionAlignment;
    O.SizeOfHeaders                    = kHeadersSize;
    O.Subsystem                        = subsystem;
    O.NumberOfRvaAndSizes              = EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES;
    if (certificateSize != 0) {
      O.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY].VirtualAddress = static_cast<uint32_t>(kBodySize);
      O.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY].Size = CertLength;
    }
    std::memcpy (File.data () + Dos.e_lfanew, &Nt, sizeof (Nt));

    EFI_IMAGE_SECTION_HEADER Text{};
    std::memcpy (Text.Name, ".text", 5);
    Text.Misc.VirtualSize = kCodeSize;
    Text.VirtualAddress   = kCodeRva;
    Text.SizeOfRawData    = kCodeSize;
    Text.PointerToRawData = kHeadersSize;
    Text.Characteristics  = EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ;
    std::memcpy (File.data () + Dos.e_lfanew + sizeof (Nt), &Text, sizeof (Text));
    std::memset (File.data () + kHeadersSize, codeFill, kCodeSize);

    if (certificateSize != 0) {
      WIN_CERTIFICATE Cert{};
      Cert.dwLength         = CertLength;
      Cert.wRevision        = 0x0200;
      Cert.wCertificateType = WIN_CERT_TYPE_PKCS_SIGNED_DATA;
      std::memset (File.data () + kBodySize, 0x30, CertLength);
      std::memcpy (File.data () + kBodySize, &Cert, sizeof (Cert));
    }
    return File;
  }
};

}  // namespace vk::platform
