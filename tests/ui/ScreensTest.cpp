// Whole screens as a person sees them, written as PNG at 1920 x 1080 and at
// 1024 x 768: a full progress run with the EC switch and the end blink, each
// kind of result, and the power screen. VKFLASH_SCREENS_DIR names the folder
// (default: screens/ under the working directory).
#include "support/UiHarness.h"

#include <filesystem>

namespace vk::test {
namespace {

// The name becomes a folder in the output path. Each mode list also offers 800 x 600, so
// SelectDisplayMode has a choice to make.
struct Resolution {
  const char                *name;
  std::vector<DisplayMode>  modes;
};

const Resolution kResolutions[] = {
  { "1920x1080", { { 800, 600 }, { 1920, 1080 } } },
  { "1024x768", { { 800, 600 }, { 1024, 768 } } },
};

// Points the display at a folder of its own for this resolution and name, and empties it first.
// Without that, pictures from an earlier run could satisfy the check that a file exists. Two cases
// with the same name would delete each other's pictures.
MachineConfig Screens (const Resolution &R, const std::string &Name)
{
  const char *Env = std::getenv ("VKFLASH_SCREENS_DIR");
  MachineConfig Config = WithModes (R.modes, 0);
  Config.display.screensDir = (std::filesystem::path (Env != nullptr ? Env : "screens") / R.name / Name).string ();
  std::filesystem::remove_all (Config.display.screensDir);
  return Config;
}

void NewVersions (Boot &Bt)
{
  SetVersion (Bt, &UPDATE_VERSIONS::NewBios, u"VK.01.02.0007");
  SetVersion (Bt, &UPDATE_VERSIONS::NewEc, u"VK-EC-RO-1.1.0");
  SetVersion (Bt, &UPDATE_VERSIONS::Pd1, u"3.4.1");
  SetVersion (Bt, &UPDATE_VERSIONS::Pd2, u"3.4.1");
  Screen (Bt).Versions.EcImagePresent = TRUE;
}

TEST (Screens, FullProgressRun)
{
  for (const Resolution &R : kResolutions) {
    SCOPED_TRACE (R.name);
    MachineConfig Config = Screens (R, "progress");
    Config.ec.batteryPercent = 76;
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      NewVersions (Bt);
      ASSERT_EQ (Driver (Bt, seam::SelectDisplayMode) (), EFI_SUCCESS);
      for (UINTN V = 0; V <= 100; V += 10) {
        Progress (Bt, V);
      }
      // The second 100: the runner blinks at the far end.
      Progress (Bt, 100, 1000000000);
      Display::Of (Bt)->Capture (Bt, "end-blink");
      ASSERT_EQ (Driver (Bt, seam::StopProgressAnimation) (), EFI_SUCCESS);
      EFI_STATUS Status = EFI_SUCCESS;
      Driver (Bt, seam::ShowResult) (&Status);
      const auto &Shots = Bt.record.List ("screens");
      ASSERT_EQ (Shots.size (), 14u);
      for (const auto &Shot : Shots) {
        EXPECT_TRUE (std::filesystem::exists (Shot.get<std::string> ()));
      }
      EXPECT_NE (Shots.back ().get<std::string> ().find ("result"), std::string::npos);
    });
  }
}

TEST (Screens, EachResultAndThePowerScreen)
{
  struct Kind {
    const char  *name;
    EFI_STATUS  status;
    uint8_t     power;    // EC status byte; 3 is good power
    uint8_t     charge;
  } Kinds[] = {
    { "complete", EFI_SUCCESS, 3, 90 },
    { "failed-with-code", EFI_ACCESS_DENIED, 3, 90 },
    { "failed-without-code", 0x800000000000001DULL, 3, 90 },
    { "esp", 0x800000000000003CULL, 3, 90 },
    { "power-refused", EFI_ABORTED, 3, 12 },
  };
  for (const Resolution &R : kResolutions) {
    for (const Kind &K : Kinds) {
      SCOPED_TRACE (std::string (R.name) + " " + K.name);
      Machine M{ WithPower (Screens (R, K.name), K.power, K.charge) };
      M.RunBoot ({}, [&](Boot &Bt) {
        NewVersions (Bt);
        ASSERT_EQ (Driver (Bt, seam::SelectDisplayMode) (), EFI_SUCCESS);
        UINT64 Refused = 0;
        Driver (Bt, seam::CheckPower) (&Refused);
        if (Refused == 0) {
          for (UINTN V : { 0, 35, 70, 100 }) {
            Progress (Bt, V);
          }
          Driver (Bt, seam::StopProgressAnimation) ();
        }
        EFI_STATUS Status = K.status;
        Driver (Bt, seam::ShowResult) (&Status);
        const auto &Shots = Bt.record.List ("screens");
        ASSERT_FALSE (Shots.empty ());
        EXPECT_NE (Shots.back ().get<std::string> ().find ("result"), std::string::npos);
        if (Refused != 0) {
          EXPECT_NE (Shots.front ().get<std::string> ().find ("power"), std::string::npos);
        }
      });
    }
  }
}

}  // namespace
}  // namespace vk::test
