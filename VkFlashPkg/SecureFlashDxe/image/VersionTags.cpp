/** @file
  The versions the update will install, read out of the update image by its
  tags: "$BVDT" (BIOS), "$_VFLASH_EC" (EC) and "$_VFLASH_BIOSIMG" (the BIOS
  image, with the three PD firmware images at fixed offsets inside it).
  Every read stays inside the image that SECURE_FLASH_INFO describes.
**/
#include "../include/SecureFlashDxe.h"
#include "../ec/PdAccess.h"
#include "VersionTags.h"

#include "TagSearch.h"

namespace {

constexpr CHAR8  kBvdtTag[]    = "$BVDT";
constexpr CHAR8  kEcTag[]      = "$_VFLASH_EC";
constexpr CHAR8  kBiosImgTag[] = "$_VFLASH_BIOSIMG";
constexpr UINTN  kBvdtVersionOffset = 14;
constexpr UINTN  kEcVersionOffset   = 0x19C;
constexpr UINTN  kVersionChars      = 32;   // room of a version text, terminator included
constexpr UINTN  kPdWindowSize      = 256;

static_assert (sizeof (kBvdtTag) - 1 == 5 && sizeof (kEcTag) - 1 == 11 && sizeof (kBiosImgTag) - 1 == 16, "tag lengths");

struct PdImage {
  UINT32    offset;     // from the first byte of "$_VFLASH_BIOSIMG"
  UINT8     address;    // 8-bit form
  UINT8     port;
};

constexpr PdImage kPdImages[] = {
  { 0x21018, 0x84, 1 },
  { 0x61018, 0x80, 2 },
  { 0x1CCA018, 0x84, 5 },
};

vk::ByteView ImageOf (const SECURE_FLASH_INFO *Info)
{
  if (Info == nullptr || Info->ImageAddress == 0) {
    return vk::ByteView ();
  }
  return vk::ByteView (reinterpret_cast<const VOID *>(static_cast<UINTN>(Info->ImageAddress)), Info->ImageSize);
}

enum TagIndex : UINTN { kBvdt, kEc, kBiosImg, kTagCount };

constexpr vk::TagText kTags[kTagCount] = {
  { kBvdtTag, sizeof (kBvdtTag) - 1 },
  { kEcTag, sizeof (kEcTag) - 1 },
  { kBiosImgTag, sizeof (kBiosImgTag) - 1 },
};

//
// Where the three tags lie in one image, found together by one pass
// (LocateVersionTags) so that the three readers need not each scan it.
//
struct TagLocations {
  const UINT8    *data;
  UINTN          length;
  bool           valid;
  bool           found[kTagCount];
  UINTN          offsets[kTagCount];
};

TagLocations mTagLocations = {};

// The one copy of the search in the image, for one tag or all three.
__attribute__ ((noinline)) VOID FindTagsInImage (vk::ByteView Image, const vk::TagText *Tags, UINTN Count, UINTN *Offsets,
                                                 bool *Found)
{
  vk::FindTags (Image, Tags, Count, Offsets, Found);
}

bool FindTag (vk::ByteView Image, TagIndex Tag, UINTN &Offset)
{
  if (mTagLocations.valid && mTagLocations.data == Image.Data () && mTagLocations.length == Image.Length ()) {
    Offset = mTagLocations.offsets[Tag];
    return mTagLocations.found[Tag];
  }
  bool Found = false;
  FindTagsInImage (Image, &kTags[Tag], 1, &Offset, &Found);
  return Found;
}

//
// Replaces Text (Room CHAR16) with the NUL-terminated ASCII text at Offset,
// each byte sign-extended to a CHAR16. A text of more than 31 characters, or
// one that runs past the image before its NUL, gives the empty text.
//
VOID TakeVersionText (vk::ByteView Image, UINTN Offset, CHAR16 *Text, UINTN Room)
{
  ZeroMem (Text, Room * sizeof (CHAR16));
  UINTN Length = 0;
  for (;;) {
    UINT8 Byte = 0;
    if (Length == kVersionChars || Offset > MAX_UINTN - Length || !Image.Read (Offset + Length, Byte)) {
      return;
    }
    if (Byte == 0) {
      break;
    }
    Length++;
  }
  for (UINTN Index = 0; Index < Length; Index++) {
    Text[Index] = static_cast<CHAR16>(static_cast<INT16>(static_cast<INT8>(Image.Data ()[Offset + Index])));
  }
}

CHAR16 HexDigit (UINTN Value)
{
  return static_cast<CHAR16>("0123456789ABCDEF"[Value & 0x0F]);
}

// "major.minor.patch" in upper-case hexadecimal without leading zeros.
VOID FormatPdVersion (UINT8 Major, UINT8 Minor, UINT8 Patch, CHAR16 *Text)
{
  ZeroMem (Text, kVersionChars * sizeof (CHAR16));
  UINTN At = 0;
  Text[At++] = HexDigit (Major);
  Text[At++] = u'.';
  Text[At++] = HexDigit (Minor);
  Text[At++] = u'.';
  if (Patch >= 0x10) {
    Text[At++] = HexDigit (Patch >> 4);
  }
  Text[At++] = HexDigit (Patch);
}

}  // namespace

/**
  Finds the three version tags of the image Info describes in one pass; the
  readers called next on the same image take their places from it instead of
  scanning again, until ForgetVersionTags. The flow brackets its three reader
  calls with the two, while the image cannot change.
**/
extern "C" VOID
EFIAPI
LocateVersionTags (
  IN SECURE_FLASH_INFO  *Info
  )
{
  const vk::ByteView Image = ImageOf (Info);
  FindTagsInImage (Image, kTags, kTagCount, mTagLocations.offsets, mTagLocations.found);
  mTagLocations.data   = Image.Data ();
  mTagLocations.length = Image.Length ();
  mTagLocations.valid  = true;
}

/**
  Ends what LocateVersionTags found: later readers scan for themselves.
**/
extern "C" VOID
EFIAPI
ForgetVersionTags (
  VOID
  )
{
  mTagLocations = TagLocations{};
}

/**
  Reads the new BIOS version (offset 14 from "$BVDT") into Versions->NewBios.
  Without the tag, the text keeps its content. Always EFI_SUCCESS.
**/
extern "C" EFI_STATUS
EFIAPI
ReadBiosVersionTag (
  IN     SECURE_FLASH_INFO  *Info,
  IN OUT UPDATE_VERSIONS    *Versions
  )
{
  const vk::ByteView Image = ImageOf (Info);
  UINTN Tag = 0;
  if (FindTag (Image, kBvdt, Tag)) {
    TakeVersionText (Image, Tag + kBvdtVersionOffset, Versions->NewBios, vk::ArraySize (Versions->NewBios));
  }
  return EFI_SUCCESS;
}

/**
  Reads the new EC version (offset 412 from "$_VFLASH_EC") into
  Versions->NewEc and sets Versions->EcImagePresent. Without the tag both
  keep their content. Always EFI_SUCCESS.
**/
extern "C" EFI_STATUS
EFIAPI
ReadEcVersionTag (
  IN     SECURE_FLASH_INFO  *Info,
  IN OUT UPDATE_VERSIONS    *Versions
  )
{
  const vk::ByteView Image = ImageOf (Info);
  UINTN Tag = 0;
  if (FindTag (Image, kEc, Tag)) {
    TakeVersionText (Image, Tag + kEcVersionOffset, Versions->NewEc, vk::ArraySize (Versions->NewEc));
    Versions->EcImagePresent = TRUE;
  }
  return EFI_SUCCESS;
}

/**
  Forms Versions->Pd1 to Pd3 from the PD firmware images inside the
  BIOS image, asking each controller for its row size on the way (a
  controller that does not answer keeps the previous one's). Without
  "$_VFLASH_BIOSIMG" nothing is read and the texts keep their content; a PD
  image that starts outside the update image gives an empty text. Always
  EFI_SUCCESS.
**/
extern "C" EFI_STATUS
EFIAPI
ReadPdVersionsFromImage (
  IN     SECURE_FLASH_INFO  *Info,
  IN OUT UPDATE_VERSIONS    *Versions
  )
{
  const vk::ByteView Image = ImageOf (Info);
  UINTN Tag = 0;
  if (!FindTag (Image, kBiosImg, Tag)) {
    return EFI_SUCCESS;
  }
  // One window for the three controllers, allocated once per run and held
  // for the rest of the boot.
  PD_TARGET Target;
  Target.RowBuffer = static_cast<UINT8 *>(AllocateZeroPool (kPdWindowSize));
  if (Target.RowBuffer == nullptr) {
    return EFI_SUCCESS;
  }
  Target.ImageLimit = reinterpret_cast<UINTN>(Image.Data ()) + Image.Length ();

  CHAR16 *const Texts[] = { Versions->Pd1, Versions->Pd2, Versions->Pd3 };
  static_assert (vk::ArraySize (kPdImages) == 3, "three PD controllers");
  UINT32 RowSize = 0;
  for (UINTN Pd = 0; Pd < vk::ArraySize (kPdImages); Pd++) {
    const UINTN Offset = Tag + kPdImages[Pd].offset;
    Target.ImageBase = reinterpret_cast<const UINT8 *>(reinterpret_cast<UINTN>(Image.Data ()) + Offset);
    Target.Address   = kPdImages[Pd].address;
    Target.Port      = kPdImages[Pd].port;

    UINT8  Mode     = 0;
    UINT32 Measured = 0;
    if (PdGetDeviceMode (&Target, &Mode, &Measured) == 0) {
      RowSize = Measured;
    }
    if (Offset >= Image.Length ()) {
      ZeroMem (Texts[Pd], kVersionChars * sizeof (CHAR16));
      continue;
    }
    UINT8 High = 0;
    UINT8 Low  = 0;
    (void)PdImageGetVersion (&Target, RowSize, &High, &Low);
    FormatPdVersion (High, Low, Target.RowBuffer[0xE6], Texts[Pd]);
    ZeroMem (Target.RowBuffer, kPdWindowSize);
  }
  return EFI_SUCCESS;
}
