// What of the driver image the tests, the fuzz harnesses, the benchmark and
// the tools may reach by name, and the one way to reach it.
//
// Each entry takes its type from the driver's own declaration, so a call
// through it is checked against the signature and calling convention the
// driver was compiled with; a symbol that is not listed here cannot be
// reached at all. The platform finds a symbol with dlsym, by its C name, so
// whatever is listed keeps C linkage in the driver.
//
// Needs the driver module's include folders (VkFlashPkg/SecureFlashDxe and
// its include/) on the include path.
#pragma once

#include <type_traits>

#include "core/Boot.h"
#include "core/Module.h"

#include <SecureFlashDxe.h>
#include <ec/EcQueries.h>
#include <ec/EcTransport.h>
#include <ec/PdAccess.h>
#include <ec/PowerState.h>
#include <entry/CheckpointHandlers.h>
#include <entry/DeviceConnection.h>
#include <entry/FlashToolLaunch.h>
#include <entry/ImageDecision.h>
#include <entry/UpdateRun.h>
#include <entry/Telsi.h>
#include <image/UpdateImageFile.h>
#include <image/VersionTags.h>
#include <ui/ErrorCodes.h>
#include <ui/Ui.h>
#include <ui/UpdateUi.h>

extern "C" {
#include <Library/CapsuleFileRecordLib.h>
#include <Library/CheckpointLib.h>
#include <Library/FlashDeviceLib.h>
#include <Library/FlashDeviceMapLib.h>
#include <Library/LockBoxLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SecureFlashVarLib.h>
#include <Library/UefiDecompressLib.h>

// The package's libraries keep their state in private headers: the seam
// reaches them beside the driver module's folder.
#include <../Library/CapsuleFileRecordLib/CapsuleFileRecordState.h>
#include <../Library/FlashDeviceLib/FlashDeviceState.h>
#include <../Library/FlashDeviceMapLib/FlashDeviceMapState.h>

// BaseUefiDecompressLib's worker, which EDK II declares in the library's
// internal header only (its convention is the default one, not EFIAPI).
RETURN_STATUS UefiTianoDecompress (IN CONST VOID *Source, IN OUT VOID *Destination, IN OUT VOID *Scratch, IN UINT32 Version);
}

namespace vk::seam {

// A symbol of the driver image: its C name and its type.
template <typename T>
struct Symbol {
  const char *name;
};

#define VK_SEAM(Name) inline constexpr Symbol<decltype (::Name)> Name{ #Name }

// The driver-wide state.
VK_SEAM (mDriverImageHandle);

// entry/: the update run, the flash tool launch, TELSI, device connection.
VK_SEAM (mUpdateStatus);
VK_SEAM (RunPendingUpdate);
VK_SEAM (TelsiOnReadyToLock);
VK_SEAM (GetTelsiParamBuffer);
VK_SEAM (TelsiSmiCall);
VK_SEAM (ConnectDefaultConsoles);
VK_SEAM (ConnectConsoleVariable);
VK_SEAM (GetConsoleVariable);
VK_SEAM (mFlashToolHandle);
VK_SEAM (mSavedResetSystem);
VK_SEAM (PublishFlashTool);
VK_SEAM (LoadFlashTool);
VK_SEAM (RunFlashTool);
VK_SEAM (WithdrawFlashTool);
VK_SEAM (FlashToolLoadFile);
VK_SEAM (NullResetSystem);

// image/: the update image file, its container and its version tags.
VK_SEAM (ReadUpdateImageFile);
VK_SEAM (DecompressUpdateImage);
VK_SEAM (StripUpdateImageHeader);
VK_SEAM (CheckUpdateImagePayload);
VK_SEAM (DecideUpdateImage);
VK_SEAM (LocateVersionTags);
VK_SEAM (ForgetVersionTags);
VK_SEAM (ReadBiosVersionTag);
VK_SEAM (ReadEcVersionTag);
VK_SEAM (ReadPdVersionsFromImage);

// ec/: the EC transport and queries, the PD controllers.
VK_SEAM (EcHostCommand);
VK_SEAM (EcWindowCopy);
VK_SEAM (GetEcVersionString);
VK_SEAM (EcQuery3E11);
VK_SEAM (IsThirdPdPresent);
VK_SEAM (EcRequestColdReboot);
VK_SEAM (ReadBatteryOptionalFlag);
VK_SEAM (EcI2cTransfer);
VK_SEAM (PdRead);
VK_SEAM (PdGetDeviceMode);
VK_SEAM (PdImageReadRow);
VK_SEAM (PdImageGetVersion);

// ui/: the screens, their drawing and their state.
VK_SEAM (SelectDisplayMode);
VK_SEAM (CheckPower);
VK_SEAM (UpdateProgress);
VK_SEAM (StopProgressAnimation);
VK_SEAM (ShowResult);
VK_SEAM (ResultErrorLine);
VK_SEAM (mUpdateScreen);
VK_SEAM (EnsureDrawingProtocols);
VK_SEAM (LoadPicture);
VK_SEAM (BltPicture);
VK_SEAM (InitFontInfo);
VK_SEAM (DrawText);
VK_SEAM (TextWidth);
VK_SEAM (DrawFrame);
VK_SEAM (DrawAcPicture);
VK_SEAM (DrawBatteryPicture);
VK_SEAM (DrawKeepAttachedMessage);
VK_SEAM (DrawVersionBlock);
VK_SEAM (DrawCurrentBiosLine);
VK_SEAM (DrawNewBiosLine);
VK_SEAM (DrawCurrentEcLine);
VK_SEAM (DrawNewEcLine);
VK_SEAM (DrawVersionArrow);
VK_SEAM (DrawCompletionMark);
VK_SEAM (DrawVersionLineCover);

// The package's libraries as linked into the driver.
VK_SEAM (CheckpointRegisterHandler);
VK_SEAM (CheckpointUnregisterHandler);
VK_SEAM (CheckpointGetData);
VK_SEAM (CheckpointTrigger);
VK_SEAM (SetSecureFlashVariable);
VK_SEAM (PublishSecureFlashCert);
VK_SEAM (mFlashDeviceMap);
VK_SEAM (FlashDeviceMapConstructor);
VK_SEAM (FdmFindRegion);
VK_SEAM (FdmGetEntry);
VK_SEAM (FdmGetRegionAddress);
VK_SEAM (FdmGetBaseAddress);
VK_SEAM (GetFlashBvdtRegion);
VK_SEAM (mFlashDevice);
VK_SEAM (FlashRangeCheck);
VK_SEAM (FlashEraseRange);
VK_SEAM (FlashWriteGuarded);
VK_SEAM (AcquireFlashAccess);
VK_SEAM (ReleaseFlashAccess);
VK_SEAM (mCapsuleRecordArea);
VK_SEAM (UpdateCapsuleFileRecord);
VK_SEAM (GetCapsuleFileName);

// EDK II's libraries as linked into the driver.
VK_SEAM (AllocatePool);
VK_SEAM (FreePool);
VK_SEAM (AllocatePages);
VK_SEAM (FreePages);
VK_SEAM (SaveLockBox);
VK_SEAM (RestoreLockBox);
VK_SEAM (UefiDecompressGetInfo);
VK_SEAM (UefiTianoDecompress);

#undef VK_SEAM

// The symbol in this image: a pointer for a function, the object itself for
// a global.
template <typename T>
std::conditional_t<std::is_function_v<T>, T *, T &> Driver (const vk::platform::Module &Image, Symbol<T> Entry)
{
  if constexpr (std::is_function_v<T>) {
    return reinterpret_cast<T *>(Image.Symbol (Entry.name));
  } else {
    return *static_cast<T *>(Image.Symbol (Entry.name));
  }
}

// The symbol in the driver image loaded in this boot.
template <typename T>
std::conditional_t<std::is_function_v<T>, T *, T &> Driver (vk::platform::Boot &Bt, Symbol<T> Entry)
{
  return Driver (*Bt.FindModule ("SecureFlashDxe"), Entry);
}

}  // namespace vk::seam
