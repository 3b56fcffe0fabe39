/** @file
  The record of an update run's outcome, "SecureFlashResult". It has a
  vendor GUID of its own, outside the secure-flash exchange: the SMM route of
  SetSecureFlashVariable writes only gSecureFlashInfoGuid variables, so the
  record goes to the variable service directly.
**/
#include "RunRecord.h"
#include <VkFlashNames.h>
#include "../ec/EcQueries.h"
#include "../ui/UpdateUi.h"

extern "C" {
#include <Library/UefiRuntimeServicesTableLib.h>
}

namespace {

SECURE_FLASH_RESULT  mRecord;
bool                 mBegun = false;

// The tool ran (it returns, or the machine never comes back here): the
// installed versions were read before it and may have moved since.
bool ToolRan ()
{
  return mRecord.ToolState == SECURE_FLASH_RESULT_TOOL_STARTED;
}

VOID ReadInstalled (CHAR16 (&Bios)[SECURE_FLASH_RESULT_VERSION_CHARS], CHAR16 (&Ec)[SECURE_FLASH_RESULT_VERSION_CHARS])
{
  ReadInstalledBiosVersion (Bios);
  ZeroMem (Ec, sizeof (Ec));
  (void)GetEcVersionString (FALSE, Ec);
}

}  // namespace

namespace vk::record {

VOID Begin ()
{
  ZeroMem (&mRecord, sizeof (mRecord));
  mRecord.Version = SECURE_FLASH_RESULT_VERSION;
  mRecord.Size    = sizeof (SECURE_FLASH_RESULT);
  mBegun          = true;
}

VOID PowerVerdict (UINT64 PowerResult)
{
  mRecord.PowerVerdict = PowerResult <= MAX_UINT8 ? static_cast<UINT8>(PowerResult) : MAX_UINT8;
}

VOID ImageSource (UINT8 Source)
{
  mRecord.ImageSource = Source;
}

VOID ToolRefused (EFI_STATUS LoadStatus)
{
  mRecord.ToolState  = SECURE_FLASH_RESULT_TOOL_REFUSED;
  mRecord.ToolStatus = LoadStatus;
}

VOID ToolStarting ()
{
  ReadInstalled (mRecord.BiosVersionBefore, mRecord.EcVersionBefore);
}

VOID ToolReturned (EFI_STATUS ToolStatus)
{
  mRecord.ToolState  = SECURE_FLASH_RESULT_TOOL_STARTED;
  mRecord.ToolStatus = ToolStatus;
}

VOID Write ()
{
  if (!mBegun) {
    return;
  }
  mBegun            = false;
  mRecord.RunStatus = mUpdateStatus;
  if (ToolRan ()) {
    ReadInstalled (mRecord.BiosVersionAfter, mRecord.EcVersionAfter);
  } else {
    // Without a tool run nothing was flashed: one read serves as both.
    ReadInstalled (mRecord.BiosVersionBefore, mRecord.EcVersionBefore);
    CopyMem (mRecord.BiosVersionAfter, mRecord.BiosVersionBefore, sizeof (mRecord.BiosVersionAfter));
    CopyMem (mRecord.EcVersionAfter, mRecord.EcVersionBefore, sizeof (mRecord.EcVersionAfter));
  }
  (void)gRT->SetVariable (VK_WSTR (vk::names::kSecureFlashResult), &gSecureFlashResultGuid, SECURE_FLASH_RESULT_ATTRIBUTES,
                          sizeof (mRecord), &mRecord);
}

}  // namespace vk::record
