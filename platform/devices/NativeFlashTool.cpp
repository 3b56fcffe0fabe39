// A real flash tool's code run inside StartImage. The tool sees the same
// tables and protocols as any image; the platform only looks on, as a person
// beside the machine would: each progress report and its screen, each
// ResetSystem call, the way the tool ended.
#include <cstdio>

#include "Display.h"
#include "FlashTool.h"
#include "core/Boot.h"
#include "core/NativeImage.h"

namespace vk::platform {

namespace {

struct Watch {
  Boot                     *boot = nullptr;
  const FlashToolSpec      *desc = nullptr;
  UpdateProgressInterface  *progress = nullptr;
  EFI_STATUS (EFIAPI *progressFn)(UINTN Completion) = nullptr;
  EFI_RESET_SYSTEM         resetFn = nullptr;
  size_t                   reports = 0;
  Watch                    *outer = nullptr;
};

Watch *gWatch = nullptr;

void CutIfDue (Watch &W)
{
  if (W.desc->powerCutAfter && *W.desc->powerCutAfter == W.reports) {
    W.boot->record.List ("flash_tool").push_back ({ { "event", "power_cut" }, { "after_reports", W.reports } });
    W.boot->End (BootEnd::kPowerCut, "power lost while the flash tool ran");
  }
}

EFI_STATUS EFIAPI WatchedUpdateProgress (UINTN Completion)
{
  Watch &W = *gWatch;
  CutIfDue (W);
  const EFI_STATUS Status = W.progressFn (Completion);
  W.reports++;
  W.boot->record.List ("flash_tool").push_back ({ { "event", "progress" }, { "value", Completion }, { "status", StatusName (Status) } });
  if (Display *Screen = Display::Of (*W.boot); Screen != nullptr) {
    char Label[32];
    std::snprintf (Label, sizeof (Label), "progress-%03llu", static_cast<unsigned long long>(Completion));
    Screen->Capture (*W.boot, Label);
  }
  return Status;
}

VOID EFIAPI WatchedResetSystem (EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data)
{
  Watch &W = *gWatch;
  W.boot->record.List ("flash_tool").push_back ({ { "event", "reset_system" }, { "type", static_cast<int>(Type) } });
  W.resetFn (Type, Status, DataSize, Data);
  W.boot->record.List ("flash_tool").push_back ({ { "event", "reset_system_returned" } });
}

// Puts the watchers in the two places and the functions found there back
// when the tool is done, however it ends; a function the tool stored
// itself stays.
class WatchGuard {
public:
  WatchGuard (Boot &Bt, const FlashToolSpec &Desc)
  {
    mWatch.boot  = &Bt;
    mWatch.desc  = &Desc;
    mWatch.outer = gWatch;
    gWatch       = &mWatch;
    mWatch.progress = FindUpdateProgress (Bt);
    if (mWatch.progress != nullptr && mWatch.progress->UpdateProgress != nullptr) {
      mWatch.progressFn                 = mWatch.progress->UpdateProgress;
      mWatch.progress->UpdateProgress   = WatchedUpdateProgress;
    }
    mWatch.resetFn = Bt.RuntimeServices ()->ResetSystem;
    Bt.RuntimeServices ()->ResetSystem = WatchedResetSystem;
  }
  ~WatchGuard ()
  {
    if (mWatch.progressFn != nullptr && mWatch.progress->UpdateProgress == WatchedUpdateProgress) {
      mWatch.progress->UpdateProgress = mWatch.progressFn;
    }
    if (mWatch.boot->RuntimeServices ()->ResetSystem == WatchedResetSystem) {
      mWatch.boot->RuntimeServices ()->ResetSystem = mWatch.resetFn;
    }
    gWatch = mWatch.outer;
  }
  WatchGuard (const WatchGuard &) = delete;
  WatchGuard &operator= (const WatchGuard &) = delete;
  Watch &watch () { return mWatch; }

private:
  Watch mWatch;
};

}  // namespace

EFI_STATUS RunNativeFlashTool (Boot &Bt, const FlashToolSpec &Desc, const NativeToolImage &Image)
{
  // The loader takes the entry point from the header as it is; a jump
  // outside the image would run whatever lies there.
  if (Image.entryPoint < Image.base || Image.entryPoint >= Image.base + Image.size) {
    throw PlatformError ("the flash tool's entry point lies outside its image");
  }
  PrepareNativeImage (Bt, Image.base, Image.size);
  Bt.record.List ("flash_tool").push_back ({ { "event", "start" }, { "native", true } });
  WatchGuard Guard (Bt, Desc);
  bool Exited = false;
  const EFI_STATUS Status = CallNativeEntry (Bt, Image.handle, Image.entryPoint, &Exited);
  CutIfDue (Guard.watch ());
  Bt.record.List ("flash_tool").push_back ({ { "event", Exited ? "exit" : "return" }, { "status", StatusName (Status) } });
  return Status;
}

}  // namespace vk::platform
