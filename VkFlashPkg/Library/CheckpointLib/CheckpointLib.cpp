/** @file
  The checkpoint registry: one doubly linked list of checkpoint headers whose
  head is published as a protocol interface, so that every module of the boot
  that links this library works on the same list.
**/
#include <Cxx/Support.h>

extern "C" {
#include <Guid/CheckpointRegistry.h>
#include <Library/BaseLib.h>
#include <Library/CheckpointLib.h>
}

///
/// The shared registry head; null when it could not be found or made, and
/// then every call fails instead of walking a list that does not exist.
///
static LIST_ENTRY  *mCheckpointRegistry = nullptr;

namespace {

struct PriorityList {
  UINT32    Priority;
};

// Dispatch order of the five lists, shared with every other module that walks
// the registry; a priority not in the table maps to list 0.
constexpr PriorityList  kPriorityLists[CHECKPOINT_PRIORITY_LISTS] = { { 16 }, { 9 }, { 8 }, { 7 }, { 6 } };

constexpr UINTN ListIndexOf (UINT32 Priority)
{
  for (UINTN Index = 0; Index < CHECKPOINT_PRIORITY_LISTS; Index++) {
    if (kPriorityLists[Index].Priority == Priority) {
      return Index;
    }
  }
  return 0;
}

static_assert (ListIndexOf (8) == 2 && ListIndexOf (7) == 3 && ListIndexOf (5) == 0, "priority map");

CHECKPOINT_HEADER *HeaderFromLink (LIST_ENTRY *Link)
{
  return BASE_CR (Link, CHECKPOINT_HEADER, Link);
}

CHECKPOINT_HANDLER *HandlerFromLink (LIST_ENTRY *Link)
{
  return BASE_CR (Link, CHECKPOINT_HANDLER, Link);
}

CHECKPOINT_HEADER *FindHeader (const EFI_GUID *Guid)
{
  for (LIST_ENTRY *Link = mCheckpointRegistry->ForwardLink; Link != mCheckpointRegistry; Link = Link->ForwardLink) {
    CHECKPOINT_HEADER *Header = HeaderFromLink (Link);
    if (CompareGuid (&Header->CheckpointGuid, Guid)) {
      return Header;
    }
  }
  return nullptr;
}

CHECKPOINT_HEADER *CreateHeader (const EFI_GUID *Guid)
{
  auto *Header = static_cast<CHECKPOINT_HEADER *>(AllocateZeroPool (sizeof (CHECKPOINT_HEADER)));
  if (Header == nullptr) {
    return nullptr;
  }
  Header->Signature = CHECKPOINT_HEADER_SIGNATURE;
  for (LIST_ENTRY &List : Header->HandlerList) {
    InitializeListHead (&List);
  }
  CopyGuid (&Header->CheckpointGuid, Guid);
  InsertTailList (mCheckpointRegistry, &Header->Link);
  return Header;
}

// The live header of a registration handle, or null when the handle is not one.
// The header of Guid, made when there is none yet (Created then says so);
// nullptr without a registry or without pool for a new header.
CHECKPOINT_HEADER *HeaderFor (const EFI_GUID *Guid, bool &Created)
{
  Created = false;
  if (mCheckpointRegistry == nullptr) {
    return nullptr;
  }
  CHECKPOINT_HEADER *Header = FindHeader (Guid);
  if (Header == nullptr) {
    Header  = CreateHeader (Guid);
    Created = Header != nullptr;
  }
  return Header;
}

CHECKPOINT_HEADER *HeaderOfHandle (const VOID *Handle)
{
  if (Handle == nullptr || mCheckpointRegistry == nullptr) {
    return nullptr;
  }
  auto *Record = static_cast<const CHECKPOINT_HANDLER *>(Handle);
  if (Record->Signature != CHECKPOINT_HANDLER_SIGNATURE) {
    return nullptr;
  }
  CHECKPOINT_HEADER *Header = FindHeader (&Record->CheckpointGuid);
  if (Header == nullptr || Header->Signature != CHECKPOINT_HEADER_SIGNATURE) {
    return nullptr;
  }
  return Header;
}

}  // namespace

extern "C" EFI_STATUS
EFIAPI
CheckpointConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  VOID *Existing = nullptr;
  if (!EFI_ERROR (gBS->LocateProtocol (&gCheckpointRegistryProtocolGuid, nullptr, &Existing))) {
    // A published head is the shared one even when it is null: a second head
    // would split the modules of the boot into two registries. A null head
    // leaves this module without a registry, and its calls fail.
    mCheckpointRegistry = static_cast<LIST_ENTRY *>(Existing);
    return EFI_SUCCESS;
  }

  vk::PoolPtr<LIST_ENTRY> Head (static_cast<LIST_ENTRY *>(AllocatePool (sizeof (LIST_ENTRY))));
  if (!Head) {
    return EFI_SUCCESS;
  }
  InitializeListHead (Head.Get ());
  EFI_HANDLE  Handle = nullptr;
  EFI_STATUS  Status = gBS->InstallProtocolInterface (&Handle, &gCheckpointRegistryProtocolGuid, EFI_NATIVE_INTERFACE, Head.Get ());
  if (EFI_ERROR (Status)) {
    // Unpublished, the list would not be shared; better no registry than a private one.
    return EFI_SUCCESS;
  }
  // The published head belongs to the boot from now on.
  mCheckpointRegistry = Head.Release ();
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS
EFIAPI
CheckpointRegisterHandler (
  IN  CONST EFI_GUID               *CheckpointGuid,
  IN  CHECKPOINT_HANDLER_FUNCTION  Handler,
  IN  UINT32                       Priority,
  OUT VOID                         **Handle
  )
{
  if (CheckpointGuid == nullptr || Handler == nullptr || Handle == nullptr || (Priority != 7 && Priority != 8)) {
    return EFI_INVALID_PARAMETER;
  }
  bool               Created = false;
  CHECKPOINT_HEADER *Header  = HeaderFor (CheckpointGuid, Created);
  if (Header == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  auto *Record = static_cast<CHECKPOINT_HANDLER *>(AllocateZeroPool (sizeof (CHECKPOINT_HANDLER)));
  if (Record == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Signature = CHECKPOINT_HANDLER_SIGNATURE;
  CopyGuid (&Record->CheckpointGuid, CheckpointGuid);
  Record->Priority = Priority;
  Record->Handler  = Handler;
  *Handle = Record;

  InsertTailList (&Header->HandlerList[ListIndexOf (Priority)], &Record->Link);
  return Header->TriggerCount != 0 ? EFI_WARN_STALE_DATA : EFI_SUCCESS;
}

extern "C" EFI_STATUS
EFIAPI
CheckpointUnregisterHandler (
  IN VOID  *Handle
  )
{
  CHECKPOINT_HEADER *Header = HeaderOfHandle (Handle);
  if (Header == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Record = static_cast<CHECKPOINT_HANDLER *>(Handle);
  LIST_ENTRY *List = &Header->HandlerList[ListIndexOf (Record->Priority)];
  LIST_ENTRY *Link = List->ForwardLink;
  while (Link != List && Link != &Record->Link) {
    Link = Link->ForwardLink;
  }
  if (Link == List) {
    return EFI_INVALID_PARAMETER;
  }

  if (Header->NestingDepth != 0) {
    Record->Removed = 1;
    return EFI_SUCCESS;
  }
  RemoveEntryList (&Record->Link);
  // A stale handle must not pass for a live registration.
  ZeroMem (Record, sizeof (*Record));
  FreePool (Record);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS
EFIAPI
CheckpointGetData (
  IN  VOID      *Handle,
  OUT VOID      **Data,
  OUT EFI_GUID  *CheckpointGuid OPTIONAL
  )
{
  CHECKPOINT_HEADER *Header = HeaderOfHandle (Handle);
  if (Header == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Data = Header->CurrentData;
  if (CheckpointGuid != nullptr) {
    CopyGuid (CheckpointGuid, &static_cast<CHECKPOINT_HANDLER *>(Handle)->CheckpointGuid);
  }
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS
EFIAPI
CheckpointTrigger (
  IN CONST EFI_GUID  *CheckpointGuid,
  IN VOID            *Data
  )
{
  if (CheckpointGuid == nullptr || Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  bool               Created = false;
  CHECKPOINT_HEADER *Header  = HeaderFor (CheckpointGuid, Created);
  if (Header == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // A checkpoint nobody registered on yet is only marked as triggered.
  if (Created) {
    Header->TriggerCount = 1;
    return EFI_SUCCESS;
  }

  VOID *SavedData = Header->CurrentData;
  Header->CurrentData = Data;
  Header->NestingDepth++;

  auto *TriggerData = static_cast<CHECKPOINT_DATA *>(Data);
  bool  Stop = false;
  for (UINTN Index = 0; Index < CHECKPOINT_PRIORITY_LISTS && !Stop; Index++) {
    LIST_ENTRY *List = &Header->HandlerList[Index];
    // The next link is read after the call: records appended behind the
    // current one during the call are reached, and a removed record stays
    // linked until the outermost trigger ends.
    for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
      CHECKPOINT_HANDLER *Record = HandlerFromLink (Link);
      if (Record->Removed != 0) {
        continue;
      }
      (void)Record->Handler (nullptr, Record);
      if ((TriggerData->Status & CHECKPOINT_STATUS_STOP_DISPATCH) != 0) {
        TriggerData->Status &= ~static_cast<UINT32>(CHECKPOINT_STATUS_STOP_DISPATCH);
        Stop = true;
        break;
      }
    }
  }

  Header->TriggerCount++;
  Header->CurrentData = SavedData;
  Header->NestingDepth--;
  if (Header->NestingDepth == 0) {
    for (LIST_ENTRY &List : Header->HandlerList) {
      LIST_ENTRY *Link = List.ForwardLink;
      while (Link != &List) {
        CHECKPOINT_HANDLER *Record = HandlerFromLink (Link);
        Link = Link->ForwardLink;
        if (Record->Removed == 1) {
          RemoveEntryList (&Record->Link);
          ZeroMem (Record, sizeof (*Record));
          FreePool (Record);
        }
      }
    }
  }
  return EFI_SUCCESS;
}
