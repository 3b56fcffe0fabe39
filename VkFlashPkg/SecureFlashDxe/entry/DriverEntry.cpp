/** @file
  The driver entry: decides whether an update is pending, arms the update run
  or the TELSI calls, keeps the capsule's memory reserved and writes the
  pending-update record back.
**/
#include "../include/SecureFlashDxe.h"
#include <VkFlashNames.h>
#include "CheckpointHandlers.h"
#include "PendingRequest.h"

extern "C" {
#include <Guid/HobList.h>
#include <Guid/UpdateCheckpoints.h>
#include <Library/HobLib.h>
#include <Library/SecureFlashVarLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DxeSmmReadyToLock.h>
}

EFI_HANDLE  mDriverImageHandle = nullptr;

///
/// Registration token of the ready-to-lock notification.
///
static VOID  *mReadyToLockRegistration = nullptr;

namespace {

struct Registration {
  const EFI_GUID                 *Checkpoint;
  CHECKPOINT_HANDLER_FUNCTION    Handler;
  UINT32                         Priority;
};

// The pending branch; priority 8 runs before 7, so a trigger of the second
// checkpoint connects the devices before the update runs.
constexpr UINTN  kPendingRegistrations = 3;

[[nodiscard]] EFI_STATUS RegisterPendingHandlers ()
{
  const Registration Table[kPendingRegistrations] = {
    { &gUpdateCheckpoint1Guid, RunPendingUpdate,       8 },
    { &gUpdateCheckpoint2Guid, RunPendingUpdate,       7 },
    { &gUpdateCheckpoint2Guid, ConnectAllBeforeUpdate, 8 },
  };
  VOID *Handles[kPendingRegistrations] = {};
  for (UINTN Index = 0; Index < kPendingRegistrations; Index++) {
    EFI_STATUS Status = CheckpointRegisterHandler (Table[Index].Checkpoint, Table[Index].Handler, Table[Index].Priority, &Handles[Index]);
    if (EFI_ERROR (Status)) {
      // The image is unloaded after a failed entry: no registration may be
      // left behind that points into it.
      while (Index-- > 0) {
        (void)CheckpointUnregisterHandler (Handles[Index]);
      }
      return Status;
    }
  }
  return EFI_SUCCESS;
}

// Boots without a pending update make two TELSI calls: when SMM is locked and
// at the third checkpoint.
VOID ArmTelsiCalls ()
{
  (void)EfiCreateProtocolNotifyEvent (&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK, TelsiOnReadyToLock, nullptr, &mReadyToLockRegistration);
  VOID *Handle = nullptr;
  (void)CheckpointRegisterHandler (&gUpdateCheckpoint3Guid, TelsiOnCheckpoint3, 7, &Handle);
}

// The first UEFI capsule HOB, or null: the requester hands over one image, so
// later capsules are not looked at.
const EFI_HOB_UEFI_CAPSULE *FindFirstCapsuleHob ()
{
  VOID *HobList = nullptr;
  if (EFI_ERROR (EfiGetSystemConfigurationTable (&gEfiHobListGuid, &HobList)) || HobList == nullptr) {
    return nullptr;
  }
  EFI_PEI_HOB_POINTERS Hob;
  for (Hob.Raw = static_cast<UINT8 *>(HobList); !END_OF_HOB_LIST (Hob); Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB (Hob))) {
    if (GET_HOB_TYPE (Hob) == EFI_HOB_TYPE_UEFI_CAPSULE) {
      return Hob.Capsule;
    }
    if (GET_HOB_LENGTH (Hob) == 0) {
      // A zero length would never reach the end of the list.
      return nullptr;
    }
  }
  return nullptr;
}

// The 34 MiB at the capsule become reserved memory, so that nothing of the
// boot allocates over an image the update run is still to read. Freeing and
// re-allocating the pages may clear them, hence the copy when an update is
// pending.
VOID ReserveCapsuleRegion (const EFI_HOB_UEFI_CAPSULE &Capsule, SECURE_FLASH_INFO &Info, bool UpdatePending)
{
  const EFI_PHYSICAL_ADDRESS Base   = Capsule.BaseAddress;
  const UINT64               Length = Capsule.Length;
  const UINTN                CopyPages = static_cast<UINTN>(EFI_SIZE_TO_PAGES (Length));

  vk::PagesOwner Copy;
  if (UpdatePending) {
    EFI_PHYSICAL_ADDRESS CopyAddress = 0;
    if (!EFI_ERROR (gBS->AllocatePages (AllocateAnyPages, EfiBootServicesData, CopyPages, &CopyAddress))) {
      Copy = vk::PagesOwner (CopyAddress, CopyPages);
      if (Length != 0 && CopyAddress != Base) {
        CopyMem (reinterpret_cast<VOID *>(CopyAddress), reinterpret_cast<VOID *>(Base), static_cast<UINTN>(Length));
      }
    }
  }

  if (!EFI_ERROR (gBS->FreePages (Base, vk::kCapsuleRegionPages))) {
    EFI_PHYSICAL_ADDRESS Reserved = Base;
    (void)gBS->AllocatePages (AllocateAddress, EfiReservedMemoryType, vk::kCapsuleRegionPages, &Reserved);
  }

  if (Copy && Length != 0 && Copy.Address () != Base) {
    CopyMem (reinterpret_cast<VOID *>(Base), reinterpret_cast<VOID *>(Copy.Address ()), static_cast<UINTN>(Length));
  }
  Copy.Reset ();

  Info.ImageAddress = Base;
  Info.ImageSize    = static_cast<UINT32>(Length);
}

}  // namespace

extern "C" EFI_STATUS
EFIAPI
SecureFlashDriverEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mDriverImageHandle = ImageHandle;

  SECURE_FLASH_INFO     Info;
  const vk::RequestRead Read          = vk::ReadPendingRequest (Info);
  const bool            UpdatePending = Read.Pending (Info);
  // A read that failed says nothing about the request: writing the record
  // back would overwrite a request the requester left, so it stays for the
  // next boot.
  const bool RecordUnreadable = !Read.Answered ();
  if (RecordUnreadable) {
    DEBUG ((DEBUG_ERROR, "SecureFlashDxe: SecureFlashInfo unreadable, left for the next boot: %r\n", Read.Status));
  }

  if (UpdatePending) {
    DEBUG ((DEBUG_INFO, "SecureFlashDxe: update request found, the run waits for its checkpoint\n"));
    const EFI_STATUS Status = RegisterPendingHandlers ();
    if (EFI_ERROR (Status)) {
      DEBUG ((DEBUG_ERROR, "SecureFlashDxe: registering the update run: %r\n", Status));
      return Status;
    }
  } else {
    Info.UpdatePending = 0;
    (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashSetupMode), 0, 0, nullptr);
    ArmTelsiCalls ();
  }

  if (const EFI_HOB_UEFI_CAPSULE *Capsule = FindFirstCapsuleHob ()) {
    // An unreadable record may still describe this capsule: its contents
    // are kept as for a pending update.
    ReserveCapsuleRegion (*Capsule, Info, UpdatePending || RecordUnreadable);
  }

  // A foreign variable is left as it is: the write would be refused, and
  // the record it would carry is no request of this driver's.
  if (Read.Owned ()) {
    (void)SetSecureFlashVariable (VK_WSTR (vk::names::kSecureFlashInfo), SECURE_FLASH_INFO_ATTRIBUTES, sizeof (Info), &Info);
  }
  return EFI_SUCCESS;
}
