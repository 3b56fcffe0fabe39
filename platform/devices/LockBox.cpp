#include "LockBox.h"

#include <map>
#include <memory>

#include "core/Boot.h"

extern "C" {
#include <Guid/SmmLockBox.h>
}

namespace vk::platform {

namespace {

struct Box {
  Bytes     data;
  uint64_t  attributes = 0;
};

struct LockBoxState {
  std::map<EFI_GUID, Box> boxes;
};

LockBoxState *gLockBox = nullptr;

LockBoxState &State (Boot &Bt)
{
  if (gLockBox == nullptr) {
    auto S = std::make_shared<LockBoxState> ();
    gLockBox = S.get ();
    Bt.owned.push_back (S);
    Bt.atEnd.push_back ([]() { gLockBox = nullptr; });
  }
  return *gLockBox;
}

void Snapshot (Boot &Bt)
{
  nlohmann::json Boxes = nlohmann::json::object ();
  for (const auto &[Guid, B] : State (Bt).boxes) {
    Boxes[GuidToString (Guid)] = ToHex (B.data);
  }
  Bt.record.extra["lock_box"] = Boxes;
}

// The caller's buffers are boot-services memory (host memory here, which
// AddressSanitizer checks); SMM only refuses a missing one.
bool InRam (uint64_t Address, uint64_t Length)
{
  return Length == 0 || Address != 0;
}

template <typename T>
T Read (const uint8_t *Data)
{
  T Value;
  std::memcpy (&Value, Data, sizeof (T));
  return Value;
}

EFI_STATUS Execute (Boot &Bt, uint8_t *Data, size_t Size)
{
  const auto Header  = Read<EFI_SMM_LOCK_BOX_PARAMETER_HEADER> (Data);
  auto      &Boxes   = State (Bt).boxes;
  switch (Header.Command) {
    case EFI_SMM_LOCK_BOX_COMMAND_SAVE: {
      if (Size < sizeof (EFI_SMM_LOCK_BOX_PARAMETER_SAVE)) {
        return EFI_INVALID_PARAMETER;
      }
      const auto P = Read<EFI_SMM_LOCK_BOX_PARAMETER_SAVE> (Data);
      if (P.Length == 0 || P.Length > 0x100000 || !InRam (P.Buffer, P.Length)) {
        return EFI_INVALID_PARAMETER;
      }
      if (Boxes.count (P.Guid) != 0) {
        return EFI_ALREADY_STARTED;
      }
      const auto *Source = reinterpret_cast<const uint8_t *>(P.Buffer);
      Boxes[P.Guid].data.assign (Source, Source + P.Length);
      return EFI_SUCCESS;
    }
    case EFI_SMM_LOCK_BOX_COMMAND_UPDATE: {
      if (Size < sizeof (EFI_SMM_LOCK_BOX_PARAMETER_UPDATE)) {
        return EFI_INVALID_PARAMETER;
      }
      const auto P  = Read<EFI_SMM_LOCK_BOX_PARAMETER_UPDATE> (Data);
      const auto It = Boxes.find (P.Guid);
      if (It == Boxes.end ()) {
        return EFI_NOT_FOUND;
      }
      if (!InRam (P.Buffer, P.Length) || P.Offset > It->second.data.size () || P.Length > It->second.data.size () - P.Offset) {
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy (It->second.data.data () + P.Offset, reinterpret_cast<const void *>(P.Buffer), P.Length);
      return EFI_SUCCESS;
    }
    case EFI_SMM_LOCK_BOX_COMMAND_RESTORE: {
      if (Size < sizeof (EFI_SMM_LOCK_BOX_PARAMETER_RESTORE)) {
        return EFI_INVALID_PARAMETER;
      }
      auto       P  = Read<EFI_SMM_LOCK_BOX_PARAMETER_RESTORE> (Data);
      const auto It = Boxes.find (P.Guid);
      if (It == Boxes.end ()) {
        return EFI_NOT_FOUND;
      }
      if (P.Buffer == 0) {
        // Restore in place is not offered by this platform's boxes.
        return EFI_WRITE_PROTECTED;
      }
      const uint64_t Capacity = P.Length;
      P.Length = It->second.data.size ();
      std::memcpy (Data + OFFSET_OF (EFI_SMM_LOCK_BOX_PARAMETER_RESTORE, Length), &P.Length, sizeof (P.Length));
      if (Capacity < It->second.data.size ()) {
        return EFI_BUFFER_TOO_SMALL;
      }
      if (!InRam (P.Buffer, It->second.data.size ())) {
        return EFI_INVALID_PARAMETER;
      }
      std::memcpy (reinterpret_cast<void *>(P.Buffer), It->second.data.data (), It->second.data.size ());
      return EFI_SUCCESS;
    }
    case EFI_SMM_LOCK_BOX_COMMAND_SET_ATTRIBUTES: {
      if (Size < sizeof (EFI_SMM_LOCK_BOX_PARAMETER_SET_ATTRIBUTES)) {
        return EFI_INVALID_PARAMETER;
      }
      const auto P  = Read<EFI_SMM_LOCK_BOX_PARAMETER_SET_ATTRIBUTES> (Data);
      const auto It = Boxes.find (P.Guid);
      if (It == Boxes.end ()) {
        return EFI_NOT_FOUND;
      }
      It->second.attributes = P.Attributes;
      return EFI_SUCCESS;
    }
    case EFI_SMM_LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE:
      return EFI_SUCCESS;
    default:
      return EFI_UNSUPPORTED;
  }
}

}  // namespace

void ExecuteLockBoxMessage (Boot &Bt, uint8_t *Data, size_t Size)
{
  if (Size < sizeof (EFI_SMM_LOCK_BOX_PARAMETER_HEADER)) {
    return;
  }
  const EFI_STATUS Status = Execute (Bt, Data, Size);
  const uint64_t   Return = Status;
  std::memcpy (Data + OFFSET_OF (EFI_SMM_LOCK_BOX_PARAMETER_HEADER, ReturnStatus), &Return, sizeof (Return));
  const auto Header = Read<EFI_SMM_LOCK_BOX_PARAMETER_HEADER> (Data);
  Bt.record.List ("lock_box_calls").push_back ({ { "command", Header.Command }, { "status", StatusName (Status) } });
  Snapshot (Bt);
}

bool UpdateLockBoxBytes (Boot &Bt, const EFI_GUID &Guid, size_t Offset, const Bytes &Data)
{
  auto &Boxes = State (Bt).boxes;
  const auto It = Boxes.find (Guid);
  if (It == Boxes.end () || Offset > It->second.data.size () || Data.size () > It->second.data.size () - Offset) {
    return false;
  }
  std::copy (Data.begin (), Data.end (), It->second.data.begin () + Offset);
  Snapshot (Bt);
  return true;
}

}  // namespace vk::platform
