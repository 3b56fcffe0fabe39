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

// The tool ran (it returns, or the machine never comes back here): the
// installed versions were read before it and may have moved since.
bool ToolRan (const SECURE_FLASH_RESULT &Record)
{
  return Record.ToolState == SECURE_FLASH_RESULT_TOOL_STARTED;
}

VOID ReadInstalled (CHAR16 (&Bios)[SECURE_FLASH_RESULT_VERSION_CHARS], CHAR16 (&Ec)[SECURE_FLASH_RESULT_VERSION_CHARS])
{
  ReadInstalledBiosVersion (Bios);
  ZeroMem (Ec, sizeof (Ec));
  (void)GetEcVersionString (nullptr, Ec);
}

}  // namespace

namespace vk::record {

VOID Begin (UPDATE_RUN &Run)
{
  SECURE_FLASH_RESULT &Record = Run.Record;
  ZeroMem (&Record, sizeof (Record));
  Record.Version  = SECURE_FLASH_RESULT_VERSION;
  Record.Size     = sizeof (SECURE_FLASH_RESULT);
  Run.RecordBegun = TRUE;
}

VOID PowerVerdict (UPDATE_RUN &Run, UINT64 PowerResult)
{
  Run.Record.PowerVerdict = PowerResult <= MAX_UINT8 ? static_cast<UINT8>(PowerResult) : MAX_UINT8;
}

VOID ToolRefused (UPDATE_RUN &Run, EFI_STATUS LoadStatus)
{
  Run.Record.ToolState  = SECURE_FLASH_RESULT_TOOL_REFUSED;
  Run.Record.ToolStatus = LoadStatus;
}

VOID ToolStarting (UPDATE_RUN &Run)
{
  ReadInstalled (Run.Record.BiosVersionBefore, Run.Record.EcVersionBefore);
}

VOID ToolReturned (UPDATE_RUN &Run, EFI_STATUS ToolStatus)
{
  Run.Record.ToolState  = SECURE_FLASH_RESULT_TOOL_STARTED;
  Run.Record.ToolStatus = ToolStatus;
}

VOID Write (UPDATE_RUN &Run)
{
  if (!Run.RecordBegun) {
    return;
  }
  Run.RecordBegun = FALSE;
  SECURE_FLASH_RESULT &Record = Run.Record;
  Record.RunStatus   = Run.Status ();
  Record.ImageSource = Run.Decision.ImageSource;
  if (ToolRan (Record)) {
    ReadInstalled (Record.BiosVersionAfter, Record.EcVersionAfter);
  } else {
    // Without a tool run nothing was flashed: one read serves as both.
    ReadInstalled (Record.BiosVersionBefore, Record.EcVersionBefore);
    CopyMem (Record.BiosVersionAfter, Record.BiosVersionBefore, sizeof (Record.BiosVersionAfter));
    CopyMem (Record.EcVersionAfter, Record.EcVersionBefore, sizeof (Record.EcVersionAfter));
  }
  (void)gRT->SetVariable (VK_WSTR (vk::names::kSecureFlashResult), &gSecureFlashResultGuid, SECURE_FLASH_RESULT_ATTRIBUTES,
                          sizeof (Record), &Record);
}

}  // namespace vk::record
