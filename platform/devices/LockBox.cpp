// What SmmLockBoxDxeLib sends is an EFI_SMM_COMMUNICATE_HEADER followed by
// one EFI_SMM_LOCK_BOX_PARAMETER_* record; the handler answers in the
// record's ReturnStatus (and, for a restore, its Length) and lets
// Communicate itself succeed, because the library asserts that it does.
//
// Once SMM is locked (the DXE SMM ready-to-lock protocol is installed),
// saves and updates are refused with EFI_ACCESS_DENIED, and every buffer the
// record names must lie where SMM may still reach (SmmBufferValid): a byte on
// the caller's stack is refused then, for a restore too. The SMM core itself
// refuses a communication buffer outside that memory, so the library's own
// stack buffer, used when no communication region is published, fails
// Communicate, which SmmLockBoxDxeLib asserts on.
//
// A second save under a GUID that already has a box fails with
// EFI_ALREADY_STARTED and leaves the box as it was, as EDK II's own lock box
// does; a machine can be described to replace the box instead
// (LockBoxSpec::replaceOnSave).
#include "LockBox.h"

#include <cstring>
#include <map>

#include "core/Boot.h"
#include "core/Machine.h"
#include "core/Smm.h"

extern "C" {
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Guid/SmmLockBox.h>
#include <Protocol/SmmCommunication.h>
}

namespace vk::platform {

namespace {

// SMRAM is small: a box larger than this does not fit.
constexpr uint64_t kMaxBoxSize = 0x10000;
constexpr uint64_t kRegionPages = 1;

struct RegionTable {
  EDKII_PI_SMM_COMMUNICATION_REGION_TABLE  header;
  EFI_MEMORY_DESCRIPTOR                    entry;
};

std::map<EFI_GUID, Bytes> gBoxes;

template <typename T>
bool Take (const uint8_t *Data, size_t Size, T &Out)
{
  if (Size < sizeof (T)) {
    return false;
  }
  std::memcpy (&Out, Data, sizeof (T));
  return true;
}

const char *CommandName (UINT32 Command)
{
  switch (Command) {
    case EFI_SMM_LOCK_BOX_COMMAND_SAVE: return "save";
    case EFI_SMM_LOCK_BOX_COMMAND_UPDATE: return "update";
    case EFI_SMM_LOCK_BOX_COMMAND_RESTORE: return "restore";
    case EFI_SMM_LOCK_BOX_COMMAND_SET_ATTRIBUTES: return "set_attributes";
    case EFI_SMM_LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE: return "restore_all_in_place";
    default: return "unknown";
  }
}

// The record is copied out of the buffer before it is looked at, so that
// nothing outside SMM can change it between the checks and the use.
EFI_STATUS Handle (Boot &Bt, uint8_t *Message, size_t CommSize, nlohmann::json &Entry)
{
  constexpr size_t kHeader = OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data);
  UINT64           MessageLength = 0;
  std::memcpy (&MessageLength, Message + OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, MessageLength), sizeof (MessageLength));
  uint8_t      *Data = Message + kHeader;
  const size_t Size  = static_cast<size_t>(std::min<uint64_t> (MessageLength, CommSize - kHeader));

  EFI_SMM_LOCK_BOX_PARAMETER_HEADER Header;
  if (!Take (Data, Size, Header)) {
    return EFI_INVALID_PARAMETER;
  }
  const LockBoxSpec &Desc   = Bt.machine.config.lockBox;
  const bool        Locked  = Desc.locksAtReadyToLock && SmmLocked (Bt);
  EFI_STATUS        Status  = EFI_UNSUPPORTED;
  nlohmann::json    Call    = { { "command", CommandName (Header.Command) } };
  switch (Header.Command) {
    case EFI_SMM_LOCK_BOX_COMMAND_SAVE: {
      EFI_SMM_LOCK_BOX_PARAMETER_SAVE P;
      if (!Take (Data, Size, P)) {
        return EFI_INVALID_PARAMETER;
      }
      Call["guid"]   = GuidToString (P.Guid);
      Call["length"] = P.Length;
      const bool Exists = gBoxes.count (P.Guid) != 0;
      if (Locked || !SmmBufferValid (Bt, P.Buffer, P.Length)) {
        Status = EFI_ACCESS_DENIED;
      } else if (P.Buffer == 0 || P.Length == 0) {
        Status = EFI_INVALID_PARAMETER;
      } else if (P.Length > kMaxBoxSize) {
        Status = EFI_OUT_OF_RESOURCES;
      } else if (Exists && !Desc.replaceOnSave) {
        Status = EFI_ALREADY_STARTED;
      } else {
        const auto *Source = reinterpret_cast<const uint8_t *>(P.Buffer);
        gBoxes[P.Guid].assign (Source, Source + P.Length);
        Call["data"] = ToHex (gBoxes[P.Guid]);
        Status       = EFI_SUCCESS;
      }
      break;
    }
    case EFI_SMM_LOCK_BOX_COMMAND_UPDATE: {
      EFI_SMM_LOCK_BOX_PARAMETER_UPDATE P;
      if (!Take (Data, Size, P)) {
        return EFI_INVALID_PARAMETER;
      }
      Call["guid"] = GuidToString (P.Guid);
      auto It      = gBoxes.find (P.Guid);
      if (Locked || !SmmBufferValid (Bt, P.Buffer, P.Length)) {
        Status = EFI_ACCESS_DENIED;
      } else if (P.Buffer == 0 || P.Length == 0) {
        Status = EFI_INVALID_PARAMETER;
      } else if (It == gBoxes.end ()) {
        Status = EFI_NOT_FOUND;
      } else if (P.Offset > It->second.size () || P.Length > It->second.size () - P.Offset) {
        Status = EFI_BUFFER_TOO_SMALL;
      } else {
        std::memcpy (It->second.data () + P.Offset, reinterpret_cast<const void *>(P.Buffer), P.Length);
        Status = EFI_SUCCESS;
      }
      break;
    }
    case EFI_SMM_LOCK_BOX_COMMAND_RESTORE: {
      EFI_SMM_LOCK_BOX_PARAMETER_RESTORE P;
      if (!Take (Data, Size, P)) {
        return EFI_INVALID_PARAMETER;
      }
      Call["guid"] = GuidToString (P.Guid);
      auto It      = gBoxes.find (P.Guid);
      if (!SmmBufferValid (Bt, P.Buffer, P.Length)) {
        Status = EFI_ACCESS_DENIED;
      } else if (It == gBoxes.end ()) {
        Status = EFI_NOT_FOUND;
      } else if (P.Buffer == 0) {
        // Restoring in place needs an attribute this lock box does not offer.
        Status = EFI_WRITE_PROTECTED;
      } else if (P.Length < It->second.size ()) {
        P.Length = It->second.size ();
        Status   = EFI_BUFFER_TOO_SMALL;
      } else {
        std::memcpy (reinterpret_cast<void *>(P.Buffer), It->second.data (), It->second.size ());
        P.Length = It->second.size ();
        Status   = EFI_SUCCESS;
      }
      std::memcpy (Data + OFFSET_OF (EFI_SMM_LOCK_BOX_PARAMETER_RESTORE, Length), &P.Length, sizeof (P.Length));
      Call["length"] = P.Length;
      break;
    }
    default:
      break;
  }
  const UINT64 Return = Status;
  std::memcpy (Data + OFFSET_OF (EFI_SMM_LOCK_BOX_PARAMETER_HEADER, ReturnStatus), &Return, sizeof (Return));
  Call["status"] = StatusName (Status);
  Entry["lock_box"] = Call;
  Bt.record.List ("lock_box_calls").push_back (Call);
  return Status;
}

}  // namespace

void AttachLockBox (Boot &Bt)
{
  gBoxes.clear ();
  Bt.atEnd.push_back ([]() { gBoxes.clear (); });
  RegisterSmmHandler (Bt, gEfiSmmLockBoxCommunicationGuid, Handle);
  if (!Bt.machine.config.lockBox.regionTable) {
    return;
  }
  uint64_t Region = 0;
  if (EFI_ERROR (Bt.memory.Allocate (AllocateAnyPages, EfiReservedMemoryType, kRegionPages, Region))) {
    throw PlatformError ("no memory for the SMM communication region");
  }
  auto Table = std::make_shared<RegionTable> ();
  Table->header.Version         = EDKII_PI_SMM_COMMUNICATION_REGION_TABLE_VERSION;
  Table->header.NumberOfEntries = 1;
  Table->header.DescriptorSize  = sizeof (EFI_MEMORY_DESCRIPTOR);
  // Entries of type EfiConventionalMemory are the free parts of the region.
  Table->entry.Type          = EfiConventionalMemory;
  Table->entry.PhysicalStart = Region;
  Table->entry.NumberOfPages = kRegionPages;
  Bt.owned.push_back (Table);
  Bt.InstallConfigurationTable (gEdkiiPiSmmCommunicationRegionTableGuid, Table.get ());
}

std::optional<Bytes> LockBoxContents (const EFI_GUID &Guid)
{
  auto It = gBoxes.find (Guid);
  return It == gBoxes.end () ? std::nullopt : std::optional<Bytes> (It->second);
}

void SetLockBoxContents (const EFI_GUID &Guid, Bytes Data)
{
  gBoxes[Guid] = std::move (Data);
}

}  // namespace vk::platform
