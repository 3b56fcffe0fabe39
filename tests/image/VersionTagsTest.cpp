// The version tags of the update image: the tag search, the text rules and
// bounds, the PD versions formed through the PD controllers, and the speed
// of the search.
#include <chrono>
#include <cstdio>
#include <random>

#include "support/EcHarness.h"

namespace vk::test {
namespace {

constexpr size_t kPd1 = 0x21018, kPd2 = 0x61018, kPd3 = 0x1CCA018;

void Put (Bytes &Image, size_t At, const std::string &Text, bool Nul = true)
{
  std::copy (Text.begin (), Text.end (), Image.begin () + At);
  if (Nul) {
    Image[At + Text.size ()] = 0;
  }
}

SECURE_FLASH_INFO InfoFor (const Bytes &Image, size_t Size = SIZE_MAX)
{
  SECURE_FLASH_INFO Info{};
  Info.ImageAddress = reinterpret_cast<UINT64>(Image.data ());
  Info.ImageSize    = static_cast<UINT32>(Size == SIZE_MAX ? Image.size () : Size);
  return Info;
}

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
      auto &Text = DriverGlobal<CHAR16[32]> (Bt, "mNewBiosVersion");
      SetText (Text, 32, u"OLD");
      SECURE_FLASH_INFO Info = InfoFor (Image, C.size);
      EXPECT_EQ (Driver<TagReaderFn> (Bt, "ReadBiosVersionTag") (&Info), EFI_SUCCESS);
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
    Driver<TagReaderFn> (Bt, "ReadBiosVersionTag") (&Info);
    const auto &Text = DriverGlobal<CHAR16[32]> (Bt, "mNewBiosVersion");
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
      auto &Text = DriverGlobal<CHAR16[64]> (Bt, "mNewEcVersion");
      SetText (Text, 64, u"OLD");
      SECURE_FLASH_INFO Info = InfoFor (Image);
      EXPECT_EQ (Driver<TagReaderFn> (Bt, "ReadEcVersionTag") (&Info), EFI_SUCCESS);
      EXPECT_EQ (Utf16ToUtf8 (Text, 64), C.expected);
      EXPECT_EQ (DriverGlobal<BOOLEAN> (Bt, "mEcImagePresent"), C.present);
    });
  }
}

// An update image whose BIOS image starts at T, with PD firmware images.
struct PdVersion {
  size_t   base;       // offset of the PD image from T
  size_t   rowSize;
  bool     marker;     // metadata row 1022 names the version row
  size_t   row;
  uint8_t  version, patch;
};

Bytes BiosImage (size_t T, size_t Size, const std::vector<PdVersion> &Pds)
{
  Bytes Image (Size, 0xFF);
  Put (Image, T, "$_VFLASH_BIOSIMG", false);
  for (const PdVersion &P : Pds) {
    const size_t Base = T + P.base;
    if (P.marker && Base + 1022 * P.rowSize + 256 <= Size) {
      Image[Base + 1022 * P.rowSize + 0xD6] = 'F';
      Image[Base + 1022 * P.rowSize + 0xD7] = 'I';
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

void PrintTo (const PdTexts &T, std::ostream *Os) { *Os << "{" << T.pd1 << ", " << T.pd2 << ", " << T.pd3 << "}"; }

PdTexts ReadPds (const MachineConfig &Config, const Bytes &Image, nlohmann::json *Report = nullptr, bool *BufferClear = nullptr)
{
  PdTexts Result;
  BootResult R = InBoot (Config, [&](Boot &Bt) {
    SetText (DriverGlobal<CHAR16[32]> (Bt, "mPd3Version"), 32, u"OLD");
    SECURE_FLASH_INFO Info = InfoFor (Image);
    EXPECT_EQ (Driver<TagReaderFn> (Bt, "ReadPdVersionsFromImage") (&Info), EFI_SUCCESS);
    Result.pd1 = Utf16ToUtf8 (DriverGlobal<CHAR16[32]> (Bt, "mPd1Version"), 32);
    Result.pd2 = Utf16ToUtf8 (DriverGlobal<CHAR16[32]> (Bt, "mPd2Version"), 32);
    Result.pd3 = Utf16ToUtf8 (DriverGlobal<CHAR16[32]> (Bt, "mPd3Version"), 32);
    if (BufferClear != nullptr) {
      const UINT8 *Window = DriverGlobal<UINT8 *> (Bt, "mPdRowBuffer");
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
  const size_t T = 0x100;
  const Bytes Image = BiosImage (T, T + kPd3 + 1024 * 128, {
    { kPd1, 256, true, 16, 0x12, 0x0A },
    { kPd2, 128, false, 0, 0x3F, 0x07 },
    { kPd3, 128, true, 3, 0x45, 0xBC },
  });
  nlohmann::json Report;
  bool Clear = false;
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
  EXPECT_EQ (ReadPds (Config, Image), (PdTexts{ "2.1.3", "0.0.0", "" }));
}

TEST (VersionTags, NoBiosImageTagLeavesThePdTextsAlone)
{
  Bytes Image (4096, 0);
  Put (Image, 16, "$_VFLASH_BIOSIM", false);
  nlohmann::json Report;
  EXPECT_EQ (ReadPds ({}, Image, &Report), (PdTexts{ "", "", "OLD" }));
  EXPECT_FALSE (Report.contains ("i2c_transfers"));
  EXPECT_FALSE (Report.contains ("ec_exchanges"));
}

// The search against a plain memmem of the same tag on the same 32 MiB buffer.
TEST (VersionTags, SearchSpeedAgainstMemmem)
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
  using Clock = std::chrono::steady_clock;
  InBoot ({}, [&](Boot &Bt) {
    SECURE_FLASH_INFO Info = InfoFor (Image);
    auto Reader = Driver<TagReaderFn> (Bt, "ReadBiosVersionTag");
    double Ours = 1e30, Plain = 1e30;
    for (int Round = 0; Round < 3; Round++) {
      const auto A = Clock::now ();
      Reader (&Info);
      const auto B = Clock::now ();
      const void *Hit = memmem (Image.data (), Image.size (), "$BVDT", 5);
      const auto C = Clock::now ();
      ASSERT_EQ (Hit, Image.data () + kSize - 15);
      Ours  = std::min (Ours, std::chrono::duration<double, std::milli> (B - A).count ());
      Plain = std::min (Plain, std::chrono::duration<double, std::milli> (C - B).count ());
    }
    EXPECT_EQ (DriverGlobal<CHAR16[32]> (Bt, "mNewBiosVersion")[0], 0) << "the text at offset 14 runs into the end";
    std::printf ("tag search on 32 MiB: %.2f ms; memmem: %.2f ms; ratio %.1f\n", Ours, Plain, Ours / Plain);
    RecordProperty ("tag_search_ms", std::to_string (Ours));
    RecordProperty ("memmem_ms", std::to_string (Plain));
    EXPECT_LT (Ours, 2000.0);
  });
}

// Every offset a candidate that fails only at the last tag byte: still one
// pass over the image, not a rescan per candidate.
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
    const auto A = std::chrono::steady_clock::now ();
    Driver<TagReaderFn> (Bt, "ReadPdVersionsFromImage") (&Info);
    const double Ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now () - A).count ();
    std::printf ("near-miss search on 8 MiB: %.2f ms\n", Ms);
    EXPECT_LT (Ms, 2000.0);
    EXPECT_NE (DriverGlobal<UINT8 *> (Bt, "mPdRowBuffer"), nullptr) << "the tag was found";
  });
  // The PD images all lie past the end: no row is read, every text is empty.
  EXPECT_EQ (R.report["i2c_transfers"].size (), 3u);
}

}  // namespace
}  // namespace vk::test
