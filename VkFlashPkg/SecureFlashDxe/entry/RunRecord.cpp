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
bool                 mBegun        = false;
bool                 mBeforeRead   = false;
bool                 mAfterDiffers = false;  // the tool ran: the installed versions may have moved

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
  mBeforeRead     = false;
  mAfterDiffers   = false;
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
  mBeforeRead = true;
}

VOID ToolReturned (EFI_STATUS ToolStatus)
{
  mRecord.ToolState  = SECURE_FLASH_RESULT_TOOL_STARTED;
  mRecord.ToolStatus = ToolStatus;
  mAfterDiffers      = true;
}

VOID Write ()
{
  if (!mBegun) {
    return;
  }
  mBegun            = false;
  mRecord.RunStatus = mUpdateStatus;
  // Without a tool run nothing was flashed: one read serves as both.
  if (!mBeforeRead) {
    ReadInstalled (mRecord.BiosVersionBefore, mRecord.EcVersionBefore);
  }
  if (mAfterDiffers) {
    ReadInstalled (mRecord.BiosVersionAfter, mRecord.EcVersionAfter);
  } else {
    CopyMem (mRecord.BiosVersionAfter, mRecord.BiosVersionBefore, sizeof (mRecord.BiosVersionAfter));
    CopyMem (mRecord.EcVersionAfter, mRecord.EcVersionBefore, sizeof (mRecord.EcVersionAfter));
  }
  (void)gRT->SetVariable (VK_WSTR (vk::names::kSecureFlashResult), &gSecureFlashResultGuid, SECURE_FLASH_RESULT_ATTRIBUTES,
                          sizeof (mRecord), &mRecord);
}

}  // namespace vk::record
