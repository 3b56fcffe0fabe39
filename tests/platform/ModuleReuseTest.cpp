// Images kept loaded across boots (the fuzzing mode) start every boot with
// the globals of a fresh load, exactly as images mapped afresh do.
#include "support/Harness.h"

namespace vk::test {
namespace {

TEST (ModuleReuse, KeptImageStartsEachBootFresh)
{
  // In a child process: the mode lasts for the process.
  EXPECT_EXIT (
    {
      Module::KeepImagesLoaded ();
      Machine M{ MachineConfig{} };
      void *First = nullptr;
      bool Fresh = true;
      for (int Round = 0; Round < 3; Round++) {
        M.RunBoot ({}, [&](Boot &Bt) {
          auto &Present = Driver (Bt, seam::mUpdateScreen).Versions.EcImagePresent;
          First = First == nullptr ? &Present : First;
          Fresh = Fresh && Present == FALSE && First == &Present;
          Present = TRUE;
        });
      }
      std::exit (Fresh ? 0 : 1);
    },
    ::testing::ExitedWithCode (0), "");
}

}  // namespace
}  // namespace vk::test
