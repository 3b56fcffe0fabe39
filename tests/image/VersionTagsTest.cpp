// The version tags of the update image: the tag search, the text rules and
// bounds, the PD versions formed through the PD controllers, and the one
// pass that finds all three tags.
#include <chrono>
#include <cstdio>
#include <random>

#include "support/EcHarness.h"

namespace vk::test {
namespace {

// Offsets of the three PD images from the start of the BIOS image tag. PD2's follows PD1's
// directly when that has 1024 rows of 256 bytes: 0x21018 + 0x40000 = 0x61018.
constexpr size_t kPd1 = 0x21018, kPd2 = 0x61018, kPd3 = 0x1CCA018;

// With Nul set, one byte more than the text is written, so a text that ends at the buffer's last
// byte must pass false. The bounds are the caller's to keep.
void Put (Bytes &Image, size_t At, const std::string &Text, bool Nul = true)
{
  std::copy (Text.begin (), Text.end (), Image.begin () + At);
  if (Nul) {
    Image[At + Text.size ()] = 0;
  }
}

// Info holds only the address of the bytes, so Image must outlive it and must not be resized. A
// smaller Size makes the driver see an image that ends before the buffer does.
SECURE_FLASH_INFO InfoFor (const Bytes &Image, size_t Size = SIZE_MAX)
{
  SECURE_FLASH_INFO Info{};
  Info.ImageAddress = reinterpret_cast<UINT64>(Image.data ());
  Info.ImageSize    = static_cast<UINT32>(Size == SIZE_MAX ? Image.size () : Size);
  return Info;
}

// Clears the whole room first, so nothing of a longer earlier text remains. Value has to be
// shorter than Room for a terminator to be left.
void SetText (CHAR16 *Text, size_t Room, const std::u16string &Value)
{
  std::fill (Text, Text + Room, 0);
  std::copy (Value.begin (), Value.end (), Text);
}

TEST (VersionTags, BiosVersion)
{
  struct Case {
    const char   *name;
    std::function<void (Bytes &)> fill;
    size_t       size;         // ImageSize; SIZE_MAX: the whole buffer
    std::string  expected;
  };
  const Case Cases[] = {
    { "first of two tags", [](Bytes &I) { Put (I, 10, "$BVDT"); Put (I, 24, "1.02"); Put (I, 100, "$BVDT"); Put (I, 114, "9.99"); },
      SIZE_MAX, "1.02" },
    { "31 characters", [](Bytes &I) { Put (I, 0, "$BVDT"); Put (I, 14, std::string (31, 'V')); }, SIZE_MAX, std::string (31, 'V') },
    { "32 characters", [](Bytes &I) { Put (I, 0, "$BVDT"); Put (I, 14, std::string (32, 'V')); }, SIZE_MAX, "" },
    { "empty text", [](Bytes &I) { Put (I, 0, "$BVDT"); I[14] = 0; }, SIZE_MAX, "" },
    { "absent", [](Bytes &I) { Put (I, 0, "$BVD"); }, SIZE_MAX, "OLD" },
    { "tag cut by the end", [](Bytes &I) { Put (I, I.size () - 4, "$BVD", false); }, SIZE_MAX, "OLD" },
    { "tag beyond ImageSize", [](Bytes &I) { Put (I, 300, "$BVDT"); Put (I, 314, "1.0"); }, 302, "OLD" },
    { "text runs past the end", [](Bytes &I) { Put (I, I.size () - 20, "$BVDT", false); Put (I, I.size () - 6, "ABCDEF", false); },
      SIZE_MAX, "" },
    { "text ends at the last byte", [](Bytes &I) { Put (I, I.size () - 20, "$BVDT", false); Put (I, I.size () - 6, "ABCDE"); },
      SIZE_MAX, "ABCDE" },
    { "tag at the very end, text outside", [](Bytes &I) { Put (I, I.size () - 5, "$BVDT", false); }, SIZE_MAX, "" },
    { "overlapping candidates", [](Bytes &I) { Put (I, 7, "$$BV$BVDT"); Put (I, 11 + 14, "X"); }, SIZE_MAX, "X" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Bytes Image (512, 0x20);
    C.fill (Image);
    InBoot ({}, [&](Boot &Bt) {
      UPDATE_VERSIONS Versions{};
      auto &Text = Versions.NewBios;
      SetText (Text, 32, u"OLD");
      SECURE_FLASH_INFO Info = InfoFor (Image, C.size);
      EXPECT_EQ (Driver (Bt, seam::ReadBiosVersionTag) (&Info, &Versions), EFI_SUCCESS);
      EXPECT_EQ (Utf16ToUtf8 (Text, 32), C.expected);
    });
  }
}

TEST (VersionTags, HighBytesAreSignExtended)
{
  Bytes Image (64, 0);
  Put (Image, 0, "$BVDT");
  Image[14] = 'A';
  Image[15] = 0xE9;
  Image[16] = 0;
  InBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (Image);
    UPDATE_VERSIONS Versions{};
    Driver (Bt, seam::ReadBiosVersionTag) (&Info, &Versions);
    const auto &Text = Versions.NewBios;
    EXPECT_EQ (Text[0], u'A');
    EXPECT_EQ (Text[1], 0xFFE9);
    EXPECT_EQ (Text[2], 0);
  });
}

TEST (VersionTags, EcVersion)
{
  struct Case {
    const char   *name;
    std::function<void (Bytes &)> fill;
    BOOLEAN      present;
    std::string  expected;
  };
  const Case Cases[] = {
    { "found", [](Bytes &I) { Put (I, 40, "$_VFLASH_EC"); Put (I, 40 + 412, "EC 2.0"); }, TRUE, "EC 2.0" },
    { "too long", [](Bytes &I) { Put (I, 40, "$_VFLASH_EC"); Put (I, 40 + 412, std::string (32, 'E')); }, TRUE, "" },
    { "text outside the image", [](Bytes &I) { Put (I, I.size () - 100, "$_VFLASH_EC"); }, TRUE, "" },
    { "absent", [](Bytes &I) { Put (I, 40, "$_VFLASH_E"); }, FALSE, "OLD" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Bytes Image (1024, 0x20);
    C.fill (Image);
    BootResult R = InBoot ({}, [&](Boot &Bt) {
      UPDATE_VERSIONS Versions{};
      auto &Text = Versions.NewEc;
      SetText (Text, 64, u"OLD");
      SECURE_FLASH_INFO Info = InfoFor (Image);
      EXPECT_EQ (Driver (Bt, seam::ReadEcVersionTag) (&Info, &Versions), EFI_SUCCESS);
      EXPECT_EQ (Utf16ToUtf8 (Text, 64), C.expected);
      EXPECT_EQ (Versions.EcImagePresent, C.present);
    });
  }
}

// An update image whose BIOS image starts at T, with PD firmware images.
struct PdVersion {
  size_t   base;       // offset of the PD image from T
  size_t   rowSize;
  bool     marker;     // metadata row 1022 names the version row
  // Used only with marker set; without it the version is placed in row 0.
  size_t   row;
  // The two halves of version are the first two parts of the text and patch is the third, in
  // hexadecimal: 0x12 and 0x0A read as "1.2.A".
  uint8_t  version, patch;
};

Bytes BiosImage (size_t T, size_t Size, const std::vector<PdVersion> &Pds)
{
  // The 0xFF filler matters for a PD image without a marker: the bytes where 'F' and 'I' would be
  // must not look like them.
  Bytes Image (Size, 0xFF);
  Put (Image, T, "$_VFLASH_BIOSIMG", false);
  for (const PdVersion &P : Pds) {
    const size_t Base = T + P.base;
    // Rows that do not fit in Size with a full 256-byte window are left out, so a test can end the
    // image inside a PD image. With 128-byte rows, row 1022 starts at 130816 and its window ends
    // at 131072, which is exactly 1024 rows.
    if (P.marker && Base + 1022 * P.rowSize + 256 <= Size) {
      Image[Base + 1022 * P.rowSize + 0xD6] = 'F';
      Image[Base + 1022 * P.rowSize + 0xD7] = 'I';
      // The row number is stored low byte first, in two bytes.
      Image[Base + 1022 * P.rowSize + 0x81] = static_cast<uint8_t>(P.row);
      Image[Base + 1022 * P.rowSize + 0x82] = static_cast<uint8_t>(P.row >> 8);
    }
    const size_t Row = P.marker ? P.row : 0;
    if (Base + Row * P.rowSize + 256 <= Size) {
      Image[Base + Row * P.rowSize + 0xE7] = P.version;
      Image[Base + Row * P.rowSize + 0xE6] = P.patch;
    }
  }
  return Image;
}

struct PdTexts {
  std::string pd1, pd2, pd3;
  bool operator== (const PdTexts &O) const { return pd1 == O.pd1 && pd2 == O.pd2 && pd3 == O.pd3; }
};

// Lets GoogleTest print the three texts when a comparison fails, instead of raw bytes.
void PrintTo (const PdTexts &T, std::ostream *Os) { *Os << "{" << T.pd1 << ", " << T.pd2 << ", " << T.pd3 << "}"; }

// The PD row window the reader allocated last and still holds, or null.
const UINT8 *HeldRowWindow (Boot &Bt)
{
  const std::vector<void *> Blocks = Bt.held.PoolFrom (Bt, "ReadPdVersionsFromImage");
  return Blocks.empty () ? nullptr : static_cast<const UINT8 *>(Blocks.back ());
}

PdTexts ReadPds (const MachineConfig &Config, const Bytes &Image, nlohmann::json *Report = nullptr, bool *BufferClear = nullptr)
{
  PdTexts Result;
  BootResult R = InBoot (Config, [&](Boot &Bt) {
    UPDATE_VERSIONS Versions{};
    SetText (Versions.Pd3, 32, u"OLD");
    SECURE_FLASH_INFO Info = InfoFor (Image);
    EXPECT_EQ (Driver (Bt, seam::ReadPdVersionsFromImage) (&Info, &Versions), EFI_SUCCESS);
    Result.pd1 = Utf16ToUtf8 (Versions.Pd1, 32);
    Result.pd2 = Utf16ToUtf8 (Versions.Pd2, 32);
    Result.pd3 = Utf16ToUtf8 (Versions.Pd3, 32);
    if (BufferClear != nullptr) {
      const UINT8 *Window = HeldRowWindow (Bt);
      *BufferClear = Window != nullptr && std::all_of (Window, Window + 256, [](UINT8 B) { return B == 0; });
    }
  });
  if (Report != nullptr) {
    *Report = R.report;
  }
  return Result;
}

TEST (VersionTags, PdVersionsThroughTheControllers)
{
  MachineConfig Config;
  Config.pds[0].mode = 0x12;   // 256-byte rows
  Config.pds[1].mode = 0x01;   // 128-byte rows
  Config.pds.pop_back ();      // PD3 not fitted: its rows are read with PD2's row size
  // The BIOS image does not start at 0, so offsets counted from the image's start instead of from
  // the tag would miss the rows.
  const size_t T = 0x100;
  const Bytes Image = BiosImage (T, T + kPd3 + 1024 * 128, {
    { kPd1, 256, true, 16, 0x12, 0x0A },
    { kPd2, 128, false, 0, 0x3F, 0x07 },
    { kPd3, 128, true, 3, 0x45, 0xBC },
  });
  nlohmann::json Report;
  bool Clear = false;
  // PD1's version is in row 16 named by its metadata, PD2's in row 0 for want of a marker, and
  // PD3's in row 3 counted in 128-byte rows. Its patch 0xBC shows that both digits are kept.
  EXPECT_EQ (ReadPds (Config, Image, &Report, &Clear), (PdTexts{ "1.2.A", "3.F.7", "4.5.BC" }));
  EXPECT_TRUE (Clear) << "the window is cleared after each controller";
  // One mode read each for PD1 and PD2, five failed attempts at PD3's.
  ASSERT_EQ (Report["i2c_transfers"].size (), 7u);
  EXPECT_EQ (Report["i2c_transfers"][0]["port"], 1);
  EXPECT_EQ (Report["i2c_transfers"][0]["address"], 0x42);
  EXPECT_EQ (Report["i2c_transfers"][1]["port"], 2);
  EXPECT_EQ (Report["i2c_transfers"][1]["address"], 0x40);
  EXPECT_EQ (Report["i2c_transfers"][6]["port"], 5);
  EXPECT_EQ (Report["i2c_transfers"][6]["result"], "nak");
}

TEST (VersionTags, PdImagesOutsideTheUpdateImage)
{
  MachineConfig Config;
  // The image ends inside PD2's image: PD2's metadata and version rows lie
  // past it (nothing is read: 0.0.0); PD3's image starts past it (empty).
  const Bytes Image = BiosImage (0, kPd2 + 200, { { kPd1, 256, true, 2, 0x21, 0x03 } });
  // PD1 fits whole: its last row ends at 0x60F18 + 0x100, still before PD2's start plus 200. PD2
  // has only those 200 bytes, too few for even the 256-byte window of row 0.
  EXPECT_EQ (ReadPds (Config, Image), (PdTexts{ "2.1.3", "0.0.0", "" }));
}

TEST (VersionTags, NoBiosImageTagLeavesThePdTextsAlone)
{
  Bytes Image (4096, 0);
  // One letter short of the tag, so the reader must find nothing, leave the texts alone and not
  // talk to the controllers or the EC.
  Put (Image, 16, "$_VFLASH_BIOSIM", false);
  nlohmann::json Report;
  EXPECT_EQ (ReadPds ({}, Image, &Report), (PdTexts{ "", "", "OLD" }));
  EXPECT_FALSE (Report.contains ("i2c_transfers"));
  EXPECT_FALSE (Report.contains ("ec_exchanges"));
}

// The tag at the very end of 32 MiB full of candidates is the one memmem
// finds. How fast that is, is vkflash-bench's business, not a test's.
TEST (VersionTags, SearchFindsTheTagAtTheEndOf32MiB)
{
  constexpr size_t kSize = 32u << 20;
  Bytes Image (kSize);
  std::mt19937 Random (7);
  for (auto &B : Image) {
    B = static_cast<uint8_t>(Random ());
  }
  // Candidates everywhere ('$' is 1 in 256 anyway), and the tag at the very end.
  for (size_t I = 0; I + 4 < kSize; I += 4096) {
    Put (Image, I, "$BVDX", false);
  }
  Put (Image, kSize - 15, "$BVDT", false);
  Image[kSize - 1] = 0;
  ASSERT_EQ (memmem (Image.data (), Image.size (), "$BVDT", 5), Image.data () + kSize - 15);
  InBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (Image);
    UPDATE_VERSIONS Versions{};
    SetText (Versions.NewBios, 32, u"OLD");
    Driver (Bt, seam::ReadBiosVersionTag) (&Info, &Versions);
    EXPECT_EQ (Versions.NewBios[0], 0) << "the text at offset 14 runs into the end";
  });
}

// The one pass over the image that the flow makes before the three readers
// finds what each reader finds on its own: first occurrences, tags cut by the
// end, overlapping and dense candidates, at every offset around the search's
// sixteen-byte blocks.
TEST (VersionTags, OnePassFindsWhatEachReaderFinds)
{
  const std::vector<std::string> Fills = { std::string (1, '\xFF'), "$", "$_", "$B$BTT", "$_VFLASH_BIOSIMX", "$_VFLASH_E" };
  InBoot ({}, [&](Boot &Bt) {
    auto *Locate = Driver (Bt, seam::LocateVersionTags);
    auto *Forget = Driver (Bt, seam::ForgetVersionTags);
    auto *Bios   = Driver (Bt, seam::ReadBiosVersionTag);
    auto *Ec     = Driver (Bt, seam::ReadEcVersionTag);
    auto *Pd     = Driver (Bt, seam::ReadPdVersionsFromImage);
    UPDATE_VERSIONS Versions{};
    auto &BiosText  = Versions.NewBios;
    auto &EcText    = Versions.NewEc;
    auto &EcPresent = Versions.EcImagePresent;
    struct Seen {
      std::u16string bios, ec;
      bool           ecPresent, biosImage;
      bool operator== (const Seen &) const = default;
    };
    auto Text = [](const CHAR16 *Chars) { return std::u16string (reinterpret_cast<const char16_t *>(Chars)); };
    auto Read = [&](SECURE_FLASH_INFO &Info, bool OnePass) {
      SetText (BiosText, 32, u"OLD");
      SetText (EcText, 64, u"OLD");
      EcPresent = FALSE;
      // The PD reader's row window is the readers' only allocation.
      const uint64_t Allocations = Bt.pool.allocations;
      if (OnePass) {
        Locate (&Info);
      }
      Bios (&Info, &Versions);
      Ec (&Info, &Versions);
      Pd (&Info, &Versions);
      if (OnePass) {
        Forget ();
      }
      return Seen{ Text (BiosText), Text (EcText), EcPresent != FALSE, Bt.pool.allocations > Allocations };
    };
    size_t Checked = 0;
    for (const std::string &Fill : Fills) {
      for (size_t Size : { 0, 4, 15, 16, 47, 48, 49, 64, 100, 700 }) {
        for (size_t At = 0; At + 5 <= Size + 16 && At < 80; At += 3) {
          SCOPED_TRACE (::testing::Message () << "fill " << Fill << ", size " << Size << ", tags from " << At);
          Bytes Image (Size + 32);
          for (size_t I = 0; I < Image.size (); I++) {
            Image[I] = static_cast<uint8_t>(Fill[I % Fill.size ()]);
          }
          auto PutCut = [&](size_t Where, const std::string &Text) {
            for (size_t I = 0; I < Text.size () && Where + I < Image.size (); I++) {
              Image[Where + I] = static_cast<uint8_t>(Text[I]);
            }
          };
          PutCut (At, "$BVDT");
          PutCut (At + 14, std::string ("1.") + static_cast<char>('A' + At % 26) + std::string (1, '\0'));
          PutCut (At / 2 + 20, "$_VFLASH_BIOSIMG");
          PutCut (Size > 450 ? Size - 450 : At + 1, "$_VFLASH_EC");
          SECURE_FLASH_INFO Info = InfoFor (Image, Size);
          const Seen Alone = Read (Info, false);
          const Seen Once  = Read (Info, true);
          EXPECT_EQ (Once, Alone);
          Checked++;
        }
      }
    }
    EXPECT_GT (Checked, 500u);
    // A reader called on another image than the one located scans for itself.
    Bytes First (64, 0), Second (64, 0);
    Put (First, 0, "$BVDT");
    Put (First, 14, "FIRST");
    Put (Second, 30, "$BVDT");
    Put (Second, 44, "SECOND");
    SECURE_FLASH_INFO A = InfoFor (First), B = InfoFor (Second);
    Locate (&A);
    Bios (&B, &Versions);
    Forget ();
    EXPECT_EQ (Text (BiosText), u"SECOND");
  });
}

// Every offset a candidate that fails only at the last tag byte: the tag
// after them is still found.
TEST (VersionTags, SearchStaysLinearOnNearMisses)
{
  constexpr size_t kSize = 8u << 20;
  const std::string Miss = "$_VFLASH_BIOSIMX";
  Bytes Image (kSize);
  for (size_t I = 0; I < kSize; I++) {
    Image[I] = static_cast<uint8_t>(Miss[I % Miss.size ()]);
  }
  Put (Image, kSize - 16, "$_VFLASH_BIOSIMG", false);
  BootResult R = InBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (Image);
    UPDATE_VERSIONS Versions{};
    Driver (Bt, seam::ReadPdVersionsFromImage) (&Info, &Versions);
    EXPECT_NE (HeldRowWindow (Bt), nullptr) << "the tag was found";
  });
  // The PD images all lie past the end: no row is read, every text is empty.
  EXPECT_EQ (R.report["i2c_transfers"].size (), 3u);
}

}  // namespace
}  // namespace vk::test
