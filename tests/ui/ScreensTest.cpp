// Whole screens as a person sees them: the progress run and each result kind
// written as PNG at 1920 x 1080 and at 1024 x 768.
#include "support/UiHarness.h"

#include <filesystem>

namespace vk::test {
namespace {

std::string ScreensDir (const std::string &Name)
{
  const char *Env = std::getenv ("VKFLASH_SCREENS_DIR");
  return (std::filesystem::path (Env != nullptr ? Env : "screens") / Name).string ();
}

TEST (Screens, FullProgressRunAndResult)
{
  struct Case {
    const char *name;
    uint32_t    mode;
  } Cases[] = { { "1920x1080", 0 }, { "1024x768", 1 } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config = WithModes ({ { 640, 480 }, { 1024, 768 }, { 1920, 1080 } }, 0);
    Config.display.modes = C.mode == 0 ? std::vector<DisplayMode>{ { 800, 600 }, { 1920, 1080 } }
                                       : std::vector<DisplayMode>{ { 800, 600 }, { 1024, 768 } };
    Config.display.screensDir = ScreensDir (C.name);
    std::filesystem::remove_all (Config.display.screensDir);
    Config.ec.batteryPercent = 76;
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      SetVersion (Bt, "mNewBiosVersion", u"V1.12.0");
      SetVersion (Bt, "mNewEcVersion", u"EC_2.3.7");
      SetVersion (Bt, "mPd1Version", u"0.9.4");
      SetVersion (Bt, "mPd2Version", u"0.9.4");
      Global<BOOLEAN> (Bt, "mEcImagePresent") = TRUE;
      ASSERT_EQ (Driver<StatusFn> (Bt, "SelectDisplayMode") (), EFI_SUCCESS);
      for (UINTN V = 0; V <= 100; V += 10) {
        Progress (Bt, V);
      }
      Progress (Bt, 100, 1000000000);
      ASSERT_EQ (Driver<StatusFn> (Bt, "StopProgressAnimation") (), EFI_SUCCESS);
      EFI_STATUS Status = EFI_ABORTED;
      Driver<ShowResultFn> (Bt, "ShowResult") (&Status);
      EXPECT_GE (Count (Bt, "screens"), 13u);
    });
  }
}

}  // namespace
}  // namespace vk::test
