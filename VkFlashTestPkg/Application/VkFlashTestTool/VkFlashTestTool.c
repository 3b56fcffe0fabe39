/** @file
  The harness's flash tool. Halfway through its progress it writes the
  firmware's version region (the BVDT region of the flash device map) with
  the version it carries. Words of "opt/vkflash/tool" (key=value):
    pace=MS       pause between two progress values (default 20)
    second100=1   report a second 100 after the first
    reset=1       call ResetSystem after the progress; the call must return
    status=HEX    the status to return (default 0)
    action=N      post-update action byte to leave in the lock box (default:
                  unchanged)
  or, for a scenario's flash tool, the reports themselves:
    steps=A,B,... the values to report, in order, instead of 0..100; the
                  version region is then written only when bios= says so
    step=MS       pause before each report (default 200)
    freeze=MS     after each report, the screen held still for MS ms (default
                  0): the tool stays at TPL_NOTIFY, where the driver's
                  animation timer cannot run, so a screenshot taken then is
                  the screen exactly as the call left it; "screen held"
                  is logged before the animation may run again. The reports
                  after the first then keep to a timer of their own, one
                  step apart from the first's return, so that the hold
                  comes out of the step and the driver's 0.3 s tick falls
                  between the same two reports as on a clock without holds
                  (while MS is shorter than the step)
    bios=TEXT     after the last report, the version region gets a "$BVDT"
                  record with TEXT at offset 14
    cut=N         after N reports the tool stops for good (the harness cuts
                  the power there)
**/
#include <PiDxe.h>
#include <Guid/FlashDeviceMap.h>
#include <Guid/SecureFlashInfo.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CapsuleFileRecordLib.h>
#include <Library/DebugLib.h>
#include <Library/HobLib.h>
#include <Library/LockBoxLib.h>
#include <Library/FwCfgFileLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/FlashEraseWrite.h>
#include <Protocol/UpdateProgress.h>

#define VKFLASH_TOOL_BVDT_VERSION_AT  14

#pragma pack(1)
typedef struct {
  CHAR8    BvdtTag[5];
  UINT8    BvdtFill[9];
  CHAR8    BiosVersion[18];
  CHAR8    EcTag[11];
  UINT8    EcFill[401];
  CHAR8    EcVersion[18];
} VERSION_TAGS;
#pragma pack()

STATIC_ASSERT (OFFSET_OF (VERSION_TAGS, BiosVersion) == 14, "BIOS version at offset 14 of $BVDT");
STATIC_ASSERT (OFFSET_OF (VERSION_TAGS, EcVersion) - OFFSET_OF (VERSION_TAGS, EcTag) == 412, "EC version at offset 412");

// Found in the image by the driver's tag readers; its BVDT record is also
// what the tool writes to the firmware's version region.
__attribute__ ((used)) STATIC CONST VERSION_TAGS  mVersionTags = {
  { '$', 'B', 'V', 'D', 'T' }, { 0 }, "VK-BIOS-2.0.0",
  { '$', '_', 'V', 'F', 'L', 'A', 'S', 'H', '_', 'E', 'C' }, { 0 }, "VK-EC-RW-2.0.0"
};

/**
  The first region of Type that the flash device map the platform handed
  over names and does not mark skipped, as the memory-mapped address of the
  part where it lies; NULL when there is none.
**/
STATIC
UINT8 *
FindRegion (
  IN  CONST EFI_GUID  *Type,
  OUT UINT64          *Size
  )
{
  VOID                     *Hob;
  CONST UINT8              *Map;
  UINTN                    MapSize;
  FLASH_DEVICE_MAP_HEADER  Header;
  FLASH_DEVICE_MAP_ENTRY   Entry;
  UINTN                    Offset;

  Hob = GetFirstGuidHob (&gFlashDeviceMapHobGuid);
  if (Hob == NULL) {
    return NULL;
  }

  Map     = GET_GUID_HOB_DATA (Hob);
  MapSize = GET_GUID_HOB_DATA_SIZE (Hob);
  if (MapSize < sizeof (Header)) {
    return NULL;
  }

  CopyMem (&Header, Map, sizeof (Header));
  for (Offset = Header.EntriesOffset; Header.EntrySize != 0 && Offset <= MapSize - sizeof (Entry) && MapSize >= sizeof (Entry);
       Offset += Header.EntrySize)
  {
    CopyMem (&Entry, Map + Offset, sizeof (Entry));
    if (CompareGuid (&Entry.RegionType, Type) && ((Entry.Attributes & FLASH_DEVICE_MAP_ENTRY_SKIPPED) == 0)) {
      *Size = Entry.RegionSize;
      return (UINT8 *)(UINTN)(Header.FlashBase + Entry.RegionOffset);
    }
  }

  return NULL;
}

/**
  Reports what the capsule-file record area of the flash holds while the
  tool runs: the area is found in the flash device map the platform handed
  over, read as the memory-mapped flash it is.
**/
STATIC
VOID
ReportCapsuleFileRecord (
  VOID
  )
{
  CONST UINT8  *Area;
  UINT64       Size;
  CHAR8        Name[48];
  UINTN        Index;

  Area = FindRegion (&gCapsuleFileRecordAreaGuid, &Size);
  if (Area == NULL) {
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: capsule-file record: no flash device map or no record area\n"));
    return;
  }

  if (!CompareGuid ((CONST EFI_GUID *)Area, &gCapsuleFileRecordGuid)) {
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: capsule-file record: none\n"));
    return;
  }

  // Byte 16 is 0, the name follows; printable ASCII up to an erased byte.
  for (Index = 0; Index < sizeof (Name) - 1 && Area[17 + Index] >= 0x20 && Area[17 + Index] < 0x7F; Index++) {
    Name[Index] = (CHAR8)Area[17 + Index];
  }

  Name[Index] = '\0';
  DEBUG ((DEBUG_INFO, "VkFlashTestTool: capsule-file record: marker, byte 16 0x%02x, name \"%a\"\n", Area[16], Name));
}

/**
  The post-update action byte of "action=N", left in the lock box as SMM
  code acting for a flash tool leaves it.
**/
STATIC
VOID
LeaveActionByte (
  IN CONST CHAR8  *Config
  )
{
  UINTN       Value;
  UINT8       Action;
  EFI_STATUS  Status;

  if (FwCfgConfigDecimal (Config, "action", &Value)) {
    Action = (UINT8)Value;
    Status = UpdateLockBox (&gSecureFlashInfoGuid, 0, &Action, sizeof (Action));
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: action byte %u: %r\n", Action, Status));
  }
}

/**
  Erases the BVDT region the map names and writes Length bytes of Record at
  its start through the platform's erase-and-write protocol, as a flash tool
  installs the version region of the firmware it carries.
**/
STATIC
EFI_STATUS
WriteRegionRecord (
  IN CONST VOID  *Record,
  IN UINTN       Length
  )
{
  FLASH_ERASE_WRITE_PROTOCOL  *EraseWrite;
  UINT8                       *Region;
  UINT64                      RegionSize;
  UINTN                       Block;
  UINTN                       Size;
  EFI_STATUS                  Status;

  Region = FindRegion (&gBvdtRegionTypeGuid, &RegionSize);
  if ((Region == NULL) || (RegionSize < Length)) {
    return EFI_NOT_FOUND;
  }

  Status = gBS->LocateProtocol (&gFlashEraseWriteProtocolGuid, NULL, (VOID **)&EraseWrite);
  if (!EFI_ERROR (Status)) {
    Status = EraseWrite->GetBlockSize (EraseWrite, &Block);
  }

  if (!EFI_ERROR (Status) && ((Block == 0) || (RegionSize % Block != 0))) {
    Status = EFI_BAD_BUFFER_SIZE;
  }

  if (EFI_ERROR (Status)) {
    return Status;
  }

  Size   = (UINTN)RegionSize;
  Status = EraseWrite->Erase (EraseWrite, (UINTN)Region, &Size);
  if (!EFI_ERROR (Status)) {
    Size   = Length;
    Status = EraseWrite->Write (EraseWrite, (UINTN)Region, &Size, (VOID *)Record);
  }

  return Status;
}

/**
  A scenario's flash tool: the reports it lists at its pace, then the
  version it names, then its status. The "$BVDT" tag is put together here
  rather than kept whole in the tool's data, where the driver's tag search
  would take it for the image's own.
**/
STATIC
EFI_STATUS
RunSteps (
  IN UPDATE_PROGRESS_PROTOCOL  *Progress,
  IN CONST CHAR8               *Config,
  IN CONST CHAR8               *Steps,
  IN EFI_STATUS                Result
  )
{
  CHAR8        Value[40];
  UINT8        Record[VKFLASH_TOOL_BVDT_VERSION_AT + 32];
  UINTN        Step   = 200;
  UINTN        Cut    = MAX_UINTN;
  UINTN        Freeze = 0;
  UINTN        Reports;
  EFI_TPL      OldTpl;
  EFI_EVENT    Pace = NULL;
  UINTN        Completion;
  CONST CHAR8  *At;
  EFI_STATUS   Status;

  FwCfgConfigDecimal (Config, "step", &Step);
  FwCfgConfigDecimal (Config, "cut", &Cut);
  FwCfgConfigDecimal (Config, "freeze", &Freeze);

  // The pace is a DXE timer like the driver's tick, so both fall due on the
  // same clock and, due together, the tick runs first, as the virtual
  // platform runs a timer due at the moment the tool reports.
  if ((Freeze != 0) && (Step != 0) && EFI_ERROR (gBS->CreateEvent (EVT_TIMER, 0, NULL, NULL, &Pace))) {
    Pace = NULL;
  }

  for (At = Steps, Reports = 0; *At >= '0' && *At <= '9'; Reports++) {
    if (Reports == Cut) {
      DEBUG ((DEBUG_INFO, "VkFlashTestTool: power cut point after %u reports\n", (UINT32)Reports));
      CpuDeadLoop ();
    }

    Completion = AsciiStrDecimalToUintn (At);
    while (*At >= '0' && *At <= '9') {
      At++;
    }

    if (*At == ',') {
      At++;
    }

    if ((Pace != NULL) && (Reports != 0)) {
      while (gBS->CheckEvent (Pace) == EFI_NOT_READY) {
        gBS->Stall (500);
      }
    } else {
      gBS->Stall (Step * 1000);
    }

    Progress->UpdateProgress (Completion);
    // The report's line is the harness's cue for a screenshot. Timer events
    // at TPL_NOTIFY (the bar's tick) only queue while the tool is there and
    // run as it comes back; Stall busy-waits on the ACPI timer at any TPL.
    OldTpl = gBS->RaiseTPL (TPL_NOTIFY);
    if ((Pace != NULL) && (Reports == 0)) {
      (void)gBS->SetTimer (Pace, TimerPeriodic, MultU64x32 (Step, 10000));
    }

    DEBUG ((DEBUG_INFO, "VkFlashTestTool: reported %u\n", (UINT32)Completion));
    if (Freeze != 0) {
      gBS->Stall (Freeze * 1000);
      // Still at TPL_NOTIFY: a screenshot finished before this line shows
      // the held screen.
      DEBUG ((DEBUG_INFO, "VkFlashTestTool: screen held %u ms\n", (UINT32)Freeze));
    }

    gBS->RestoreTPL (OldTpl);
  }

  if (Reports == Cut) {
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: power cut point after %u reports\n", (UINT32)Reports));
    CpuDeadLoop ();
  }

  if (Pace != NULL) {
    gBS->CloseEvent (Pace);
  }

  if (FwCfgConfigWord (Config, "bios", Value, sizeof (Value))) {
    ZeroMem (Record, sizeof (Record));
    Record[0] = '$';
    CopyMem (Record + 1, "BVDT", 4);
    CopyMem (Record + VKFLASH_TOOL_BVDT_VERSION_AT, Value, MIN (AsciiStrLen (Value), sizeof (Record) - VKFLASH_TOOL_BVDT_VERSION_AT - 1));
    Status = WriteRegionRecord (Record, sizeof (Record));
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: version region \"%a\" written: %r\n", Value, Status));
  }

  return Result;
}

EFI_STATUS
EFIAPI
VkFlashTestToolMain (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  UPDATE_PROGRESS_PROTOCOL  *Progress;
  CHAR8                     Config[512];
  CHAR8                     Value[24];
  CHAR8                     Steps[400];
  UINTN                     Pace   = 20;
  UINTN                     HoldAt = MAX_UINTN;
  UINTN                     Hold   = 0;
  EFI_STATUS                Result = EFI_SUCCESS;
  EFI_STATUS                Status;
  UINTN                     Completion;

  FwCfgReadFile ("opt/vkflash/tool", Config, sizeof (Config));
  DEBUG ((DEBUG_INFO, "VkFlashTestTool: started (%a), tags at %p\n", Config, &mVersionTags));
  ReportCapsuleFileRecord ();
  FwCfgConfigDecimal (Config, "pace", &Pace);

  // A completion to stay at for a while, so that a screenshot finds the
  // bar's end where that report put it.
  FwCfgConfigDecimal (Config, "holdat", &HoldAt);
  FwCfgConfigDecimal (Config, "hold", &Hold);

  if (FwCfgConfigWord (Config, "status", Value, sizeof (Value))) {
    Result = (EFI_STATUS)AsciiStrHexToUint64 (Value);
  }

  Status = gBS->LocateProtocol (&gUpdateProgressProtocolGuid, NULL, (VOID **)&Progress);
  if (EFI_ERROR (Status)) {
    DEBUG ((DEBUG_ERROR, "VkFlashTestTool: no progress interface: %r\n", Status));
    return Status;
  }

  if (FwCfgConfigWord (Config, "steps", Steps, sizeof (Steps))) {
    Result = RunSteps (Progress, Config, Steps, Result);
    LeaveActionByte (Config);

    DEBUG ((DEBUG_INFO, "VkFlashTestTool: returning %r\n", Result));
    return Result;
  }

  for (Completion = 0; Completion <= 100; Completion++) {
    Progress->UpdateProgress (Completion);
    if (Completion == 50) {
      Status = WriteRegionRecord (&mVersionTags, OFFSET_OF (VERSION_TAGS, EcTag));
      DEBUG ((DEBUG_INFO, "VkFlashTestTool: version region \"%a\" written: %r\n", mVersionTags.BiosVersion, Status));
    }

    if (Completion == HoldAt) {
      DEBUG ((DEBUG_INFO, "VkFlashTestTool: holding at %u for %u ms\n", (UINT32)Completion, (UINT32)Hold));
      gBS->Stall (Hold * 1000);
    }

    gBS->Stall (Pace * 1000);
  }

  DEBUG ((DEBUG_INFO, "VkFlashTestTool: progress 0..100 reported\n"));
  if (FwCfgConfigWord (Config, "second100", Value, sizeof (Value)) && (Value[0] == '1')) {
    Progress->UpdateProgress (100);
    gBS->Stall (Pace * 1000);
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: second 100 reported\n"));
  }

  if (FwCfgConfigWord (Config, "reset", Value, sizeof (Value)) && (Value[0] == '1')) {
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: calling ResetSystem at %p (table %p)\n", gRT->ResetSystem, gRT));
    gRT->ResetSystem (EfiResetCold, EFI_SUCCESS, 0, NULL);
    DEBUG ((DEBUG_INFO, "VkFlashTestTool: ResetSystem returned\n"));
  }

  LeaveActionByte (Config);

  DEBUG ((DEBUG_INFO, "VkFlashTestTool: returning %r\n", Result));
  return Result;
}
