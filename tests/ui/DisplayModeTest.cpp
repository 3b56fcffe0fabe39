// Choosing and locking the display mode, and the silenced text console.
#include "support/UiHarness.h"

namespace vk::test {
namespace {

// One row: the modes the display offers, the index of the one it starts in, and what must hold
// after SelectDisplayMode. waitedNs is measured on the boot's own clock, and small is the expected
// mSmallLayout.
struct ModeCase {
  const char                *name;
  std::vector<DisplayMode>  modes;
  uint32_t                  start;
  std::optional<uint64_t>   failSetMode;   // the n-th SetMode fails
  EFI_STATUS                status;
  uint32_t                  width, height;
  bool                      small;
  size_t                    modeSets;      // SetMode calls that reached the GOP
  uint64_t                  waitedNs;
  bool                      locked;        // a later SetMode does nothing
};

TEST (DisplayMode, Selection)
{
  const ModeCase Cases[] = {
    { "1920x1080 stays and is locked", { { 800, 600 }, { 1920, 1080 } }, 1, {}, EFI_SUCCESS, 1920, 1080, false, 0, 0, true },
    { "1280x768 stays and is locked", { { 1024, 768 }, { 1280, 768 } }, 1, {}, EFI_SUCCESS, 1280, 768, false, 0, 0, true },
    { "800x600 goes to 1920x1080", { { 800, 600 }, { 1024, 768 }, { 1920, 1080 } }, 0, {}, EFI_SUCCESS, 1920, 1080, false, 1,
      1500000000, false },
    { "800x600 goes to 1024x768", { { 800, 600 }, { 1024, 768 } }, 0, {}, EFI_SUCCESS, 1024, 768, true, 1, 1500000000, false },
    { "neither mode: nothing changes", { { 800, 600 }, { 1280, 1024 } }, 0, {}, EFI_SUCCESS, 800, 600, false, 0, 0, false },
    { "1024x768 is set again", { { 1024, 768 } }, 0, {}, EFI_SUCCESS, 1024, 768, true, 1, 1500000000, false },
    { "1024x768 refused: error, locked", { { 800, 600 }, { 1024, 768 } }, 0, 1, EFI_DEVICE_ERROR, 800, 600, true, 0, 1500000000,
      true },
    { "1920x1080 refused: 1024x768 next", { { 800, 600 }, { 1024, 768 }, { 1920, 1080 } }, 0, 1, EFI_SUCCESS, 1024, 768, true, 1,
      3000000000, false },
  };
  for (const ModeCase &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine  M{ WithModes (C.modes, C.start) };
    BootPlan Plan;
    if (C.failSetMode) {
      Plan.faults.Add (Fault ("GopSetMode", { *C.failSetMode }, std::nullopt, EFI_DEVICE_ERROR));
    }
    M.RunBoot (Plan, [&](Boot &Bt) {
      const uint64_t Before = Bt.clock.Now ();
      EXPECT_EQ (Driver (Bt, seam::SelectDisplayMode) (), C.status);
      EXPECT_EQ (Bt.clock.Now () - Before, C.waitedNs);
      Display &D = *Display::Of (Bt);
      EXPECT_EQ (D.Width (), C.width);
      EXPECT_EQ (D.Height (), C.height);
      EXPECT_EQ (Screen (Bt).SmallLayout != 0, C.small);
      size_t Reached = 0;
      for (const auto &Set : Bt.record.List ("mode_sets")) {
        Reached += Set["status"] == "EFI_SUCCESS";
      }
      EXPECT_EQ (Reached, C.modeSets);
      // Any later mode change, by whoever, through the GOP.
      if (C.modes.size () > 1) {
        const uint32_t Now   = D.mode.Mode;
        const uint32_t Other = Now == 0 ? 1 : 0;
        EXPECT_EQ (D.gop.protocol.SetMode (&D.gop.protocol, Other), EFI_SUCCESS);
        EXPECT_EQ (D.mode.Mode, C.locked ? Now : Other);
      }
    });
  }
}

TEST (DisplayMode, TextConsoleIsSilenced)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut = Bt.SystemTable ()->ConOut;
    CHAR16 Before[] = { 'a', 0 };
    CHAR16 After[]  = { 'b', 0 };
    EXPECT_EQ (ConOut->OutputString (ConOut, Before), EFI_SUCCESS);
    ASSERT_EQ (Driver (Bt, seam::SelectDisplayMode) (), EFI_SUCCESS);
    EXPECT_EQ (ConOut->OutputString (ConOut, After), EFI_SUCCESS);
    EXPECT_EQ (ConOut->ClearScreen (ConOut), EFI_SUCCESS);
    EXPECT_EQ (ConOut->SetMode (ConOut, 0), EFI_SUCCESS);
    EXPECT_EQ (Bt.record.List ("console"), nlohmann::json::array ({ "a" }));
  });
}

TEST (DisplayMode, NoGraphicsOutputIsReturned)
{
  MachineConfig Config;
  Config.display.present = false;
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) { EXPECT_EQ (Driver (Bt, seam::SelectDisplayMode) (), EFI_INVALID_PARAMETER); });
}

}  // namespace
}  // namespace vk::test
