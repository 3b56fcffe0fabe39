// The flash tool's behaviour when the firmware starts it: the progress it
// reports, the resets it asks for, a power cut in the middle, its status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

struct FlashToolSpec {
  std::vector<uint64_t>  progress = { 0, 25, 50, 75, 100, 100 };  // UpdateProgress values, in order
  uint64_t               stepNs = 200000000;      // flashing time before each report
  unsigned               resetCalls = 0;          // ResetSystem calls after the first report
  // The post-update action byte the tool leaves in the lock box under
  // gSecureFlashInfoGuid (2: EC cold reboot, 1: shutdown, other: go on);
  // only a box the update run saved can be changed.
  std::optional<uint8_t> actionByte;
  std::optional<size_t>  powerCutAfter;           // the power goes after this many reports
  EFI_STATUS             status = EFI_SUCCESS;
  // The new firmware's version text, which the tool writes into the BVDT
  // region before it returns (through a flash service of its own, not the
  // driver's guarded access), so the next read of the installed version finds it.
  std::optional<std::string> biosVersion;
  // The image's own code runs instead of this model; of the fields above
  // only powerCutAfter applies.
  bool                   native = false;
};

// Runs the tool inside StartImage; returns its status (or ends the boot).
EFI_STATUS RunFlashToolBehaviour (Boot &Bt, const FlashToolSpec &Desc);

// A loaded image as StartImage hands it to a native run.
struct NativeToolImage {
  EFI_HANDLE  handle = nullptr;
  uint64_t    base = 0;
  uint64_t    size = 0;
  uint64_t    entryPoint = 0;
};

// Runs the image's own code inside StartImage, watched as the model is
// (progress reports and their screens, ResetSystem calls); returns the
// entry's or Exit's status (or ends the boot).
EFI_STATUS RunNativeFlashTool (Boot &Bt, const FlashToolSpec &Desc, const NativeToolImage &Image);

// The progress interface the driver installed, or null.
struct UpdateProgressInterface {
  EFI_STATUS (EFIAPI *UpdateProgress)(UINTN Completion);
  EFI_GUID    Signature;
};
UpdateProgressInterface *FindUpdateProgress (Boot &Bt);

}  // namespace vk::platform
