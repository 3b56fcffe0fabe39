// The result screen and the error-code table.
#include "support/UiHarness.h"

namespace vk::test {
namespace {

// The error bit with 0x3C in the low bits, shown as code 60. It is the status that brings the ESP
// picture and the longer hold.
constexpr EFI_STATUS kImageFileMissing = 0x800000000000003CULL;

// Keeps the low byte of each character, which is enough for the ASCII texts compared here. A null
// pointer gives an empty string.
std::string Narrow (const CHAR16 *Text)
{
  std::string Out;
  for (; Text != nullptr && *Text != 0; Text++) {
    Out.push_back (static_cast<char>(*Text));
  }
  return Out;
}

// Every status of the table, its code line and message.
TEST (ResultScreen, ErrorCodeTable)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto Lookup = Driver (Bt, seam::ResultErrorLine);
    for (UINT64 Low = 0; Low <= 0x40; Low++) {
      const EFI_STATUS Status = 0x8000000000000000ULL | Low;
      SCOPED_TRACE (Low);
      CHAR16       Code[24];
      const CHAR16 *Message = nullptr;
      const bool   Listed   = (Low >= 1 && Low <= 0x1C) || Low == 0x1F || Low == 0x3C;
      EXPECT_EQ (Lookup (Status, Code, 24, &Message) != FALSE, Listed);
      char Expected[32];
      std::snprintf (Expected, sizeof (Expected), "EFI ERROR CODE: %02u", static_cast<unsigned>(Low));
      EXPECT_EQ (Narrow (Code), Listed ? Expected : "");
      const char *Text = Low == 2 ? "Decompress failed!!!" : Low == 5 ? "Not enough memory!!!" : Low == 0xF ? "Invalid firmware image!!!"
                         : Low == 0x3C ? "ESP partition size not enough!!!" : "Firmware update failed!!!";
      EXPECT_EQ (Narrow (Message), Text);
    }
    // No code line for a warning, nor for the same low bits without the error bit.
    for (EFI_STATUS Status : { EFI_STATUS{ 1 }, EFI_STATUS{ 0x15 }, EFI_STATUS{ 0x3C } }) {
      CHAR16 Code[24];
      EXPECT_FALSE (Lookup (Status, Code, 24, nullptr));
      EXPECT_EQ (Code[0], 0);
    }
    // A code buffer too small for the line stays empty; nothing is written past it.
    CHAR16 Small[8] = { 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x' };
    EXPECT_TRUE (Lookup (EFI_ABORTED, Small, 8, nullptr));
    EXPECT_EQ (Small[0], 0);
    EXPECT_EQ (Small[1], 'x');
  });
}

TEST (ResultScreen, LinesAndHolds)
{
  struct Case {
    const char                *name;
    EFI_STATUS                status;
    std::vector<std::string>  lines;
    uint64_t                  holdNs;
    bool                      esp;
  } Cases[] = {
    { "success", EFI_SUCCESS, { "Update Complete!!!" }, 5000000000, false },
    { "aborted", EFI_ABORTED, { "Update Failed!!!", "EFI ERROR CODE: 21", "Firmware update failed!!!" }, 5000000000, false },
    { "image file missing", kImageFileMissing,
      { "Update Failed!!!", "EFI ERROR CODE: 60", "ESP partition size not enough!!!" }, 10000000000, true },
    { "low bits 29", 0x800000000000001DULL, { "Update Failed!!!", "Firmware update failed!!!" }, 5000000000, false },
    { "low bits 30", 0x800000000000001EULL, { "Update Failed!!!", "Firmware update failed!!!" }, 5000000000, false },
    { "warning", 1, { "Update Failed!!!", "Firmware update failed!!!" }, 5000000000, false },
    { "aborted without the error bit", 0x15, { "Update Failed!!!", "Firmware update failed!!!" }, 5000000000, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithModes ({ { 1920, 1080 } }, 0) };
    M.RunBoot ({}, [&](Boot &Bt) {
      EFI_STATUS     Status = C.status;
      const uint64_t Start  = Bt.clock.Now ();
      EXPECT_EQ (Driver (Bt, seam::ShowResult) (&Status), EFI_SUCCESS);
      EXPECT_GE (Bt.clock.Now () - Start, C.holdNs);
      EXPECT_LT (Bt.clock.Now () - Start, C.holdNs + 1000000000);
      EXPECT_EQ (AllTexts (Bt), C.lines);
      const auto &Texts = Bt.record.List ("texts");
      uint64_t   Below = 0;
      for (size_t I = 0; I < Texts.size (); I++) {
        const unsigned Y = I == 0 ? 700 : (I == 1 && C.lines.size () == 3) ? 730 : 750;
        // Each row as laid out, or just below the line above when that one
        // would reach into it.
        EXPECT_EQ (Texts[I]["y"], std::max<uint64_t> (1080 * Y / 1000, Below));
        Below = Texts[I]["y"].get<uint64_t> () + Texts[I]["size"].get<uint64_t> ();
        EXPECT_EQ (Texts[I]["size"], I == 0 ? 48 : 32);
        EXPECT_EQ (Texts[I]["colour"], I == 0 ? (C.status == EFI_SUCCESS ? 2 : 12) : 15);
        EXPECT_EQ (Texts[I]["x"], CentredX (Bt, Texts[I]));
      }
      const auto Frame = Transfers (Bt, gFramePictureGuid);
      ASSERT_EQ (Frame.size (), 1u);
      const auto Cover = Transfers (Bt, gResultBarCoverPictureGuid);
      ASSERT_EQ (Cover.size (), 1u);
      EXPECT_EQ (Cover[0]["x"], Frame[0]["x"]);
      EXPECT_EQ (Cover[0]["y"], 1080 * 500 / 1000);
      const auto Esp = Transfers (Bt, gEspPictureGuid);
      ASSERT_EQ (Esp.size (), C.esp ? 1u : 0u);
      if (C.esp) {
        EXPECT_EQ (Esp[0]["x"], (1920 - Esp[0]["width"].get<uint64_t> ()) / 2);
        EXPECT_EQ (Esp[0]["y"], std::max<uint64_t> (1080 * 780 / 1000, Below));
      }
      EXPECT_NE (Screen (Bt).Progress, ProgressRunning);
    });
  }
}

// Every result kind stays readable at every resolution the driver keeps or
// selects: no two lines (nor the ESP picture) share a row; where the rows lie
// far enough apart for the font, they stand where the layout puts them.
TEST (ResultScreen, NoLinesOverlapAtAnyResolution)
{
  struct Resolution {
    uint32_t  width, height;
    bool      asLaidOut;  // the layout's rows leave room for the font
  } Resolutions[] = {
    { 1024, 768, false }, { 1280, 800, false }, { 1920, 1080, false }, { 2560, 1440, false }, { 3840, 2160, true },
  };
  const EFI_STATUS Kinds[] = { EFI_SUCCESS, EFI_ACCESS_DENIED, EFI_ABORTED, 0x800000000000001DULL, 1, kImageFileMissing };
  for (const Resolution &R : Resolutions) {
    for (EFI_STATUS Kind : Kinds) {
      SCOPED_TRACE (std::to_string (R.width) + "x" + std::to_string (R.height) + " status " + std::to_string (Kind));
      Machine M{ WithModes ({ { R.width, R.height } }, 0) };
      M.RunBoot ({}, [&](Boot &Bt) {
        EFI_STATUS Status = Kind;
        ASSERT_EQ (Driver (Bt, seam::ShowResult) (&Status), EFI_SUCCESS);
        struct Box {
          std::string  what;
          uint64_t     x, y, width, height;
        };
        std::vector<Box> Boxes;
        for (const auto &T : Bt.record.List ("texts")) {
          Boxes.push_back ({ T["text"], T["x"], T["y"], T["width"], T["size"] });
          EXPECT_EQ (T["x"], CentredX (Bt, T)) << T["text"];
        }
        for (const auto &P : Transfers (Bt, gEspPictureGuid)) {
          Boxes.push_back ({ "ESP picture", P["x"], P["y"], P["width"], P["height"] });
        }
        ASSERT_EQ (Boxes.size (), Kind == EFI_SUCCESS ? 1u : Kind == kImageFileMissing ? 4u : (Kind == 1 || Kind == 0x800000000000001DULL) ? 2u : 3u);
        for (size_t I = 0; I < Boxes.size (); I++) {
          for (size_t J = I + 1; J < Boxes.size (); J++) {
            const Box &A = Boxes[I], &B = Boxes[J];
            const bool Apart = A.y + A.height <= B.y || B.y + B.height <= A.y || A.x + A.width <= B.x || B.x + B.width <= A.x;
            EXPECT_TRUE (Apart) << A.what << " at y " << A.y << " and " << B.what << " at y " << B.y;
          }
        }
        // Order kept, each line at its row or right below the one above.
        const uint64_t Rows[] = { 700, Boxes.size () >= 3 ? 730u : 750u, 750, 780 };
        for (size_t I = 0; I < Boxes.size (); I++) {
          const uint64_t AtRow = static_cast<uint64_t>(R.height) * Rows[I] / 1000;
          if (R.asLaidOut || I == 0) {
            EXPECT_EQ (Boxes[I].y, AtRow) << Boxes[I].what;
          } else {
            EXPECT_EQ (Boxes[I].y, std::max (AtRow, Boxes[I - 1].y + Boxes[I - 1].height)) << Boxes[I].what;
          }
        }
      });
    }
  }
}

// A refused power check: the result is drawn over the power screen, whose
// message stays.
TEST (ResultScreen, OverThePowerScreen)
{
  Machine M{ WithPower (WithModes ({ { 1920, 1080 } }, 0), 2, 100) };
  M.RunBoot ({}, [&](Boot &Bt) {
    UINT64 Result = 0;
    Driver (Bt, seam::CheckPower) (&Result);
    ASSERT_EQ (Result, 97u);
    EFI_STATUS Status = EFI_ABORTED;
    Driver (Bt, seam::ShowResult) (&Status);
    const Display &D   = *Display::Of (Bt);
    size_t         Red = 0;
    for (uint32_t Y = 1080 * 920 / 1000; Y < 1080 * 920 / 1000 + 32; Y++) {
      for (uint32_t X = 0; X < 1920; X++) {
        Red += D.Pixel (X, Y) == 0xFF0000;
      }
    }
    EXPECT_GT (Red, 100u);
    EXPECT_EQ (AllTexts (Bt), (std::vector<std::string>{ "Please make sure system has adapter", "Update Failed!!!",
                                                         "EFI ERROR CODE: 21", "Firmware update failed!!!" }));
  });
}

TEST (ResultScreen, WithoutDrawingProtocolsNothingAndNoWait)
{
  MachineConfig Config;
  Config.display.decoder = false;
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    EFI_STATUS     Status = EFI_ABORTED;
    const uint64_t Start  = Bt.clock.Now ();
    Screen (Bt).Progress = ProgressRunning;
    EXPECT_EQ (Driver (Bt, seam::ShowResult) (&Status), EFI_NOT_FOUND);
    EXPECT_LT (Bt.clock.Now () - Start, 1000000u);
    EXPECT_NE (Screen (Bt).Progress, ProgressRunning);
    EXPECT_EQ (Count (Bt, "texts"), 0u);
  });
}

TEST (ResultScreen, MissingPicturesLeaveTheTexts)
{
  MachineConfig Config = WithModes ({ { 1920, 1080 } }, 0);
  Config.display.pictures = false;
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    EFI_STATUS Status = kImageFileMissing;
    EXPECT_EQ (Driver (Bt, seam::ShowResult) (&Status), EFI_SUCCESS);
    EXPECT_EQ (Count (Bt, "pictures"), 0u);
    EXPECT_EQ (Count (Bt, "texts"), 3u);
  });
}

}  // namespace
}  // namespace vk::test
