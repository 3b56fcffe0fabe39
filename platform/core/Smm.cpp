// The SMM side as the driver reaches it: the communication protocol, the
// buffer SMM can read, the write gate, and the variable service that executes
// a routed secure-flash write. Services answer messages through a table of
// handlers keyed by the communicate header's GUID.
#include <algorithm>
#include <cstring>

#include "Boot.h"
#include "Machine.h"
#include "Smm.h"

extern "C" {
#include <Guid/SecureFlashInfo.h>
#include <Guid/SecureSetVariableMessage.h>
#include <Protocol/DxeSmmReadyToLock.h>
#include <Protocol/SmmCommBuffer.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmVariable.h>
}

namespace vk::platform {

namespace {

// Holds the protocol structures whose addresses AttachSmm publishes, so it must live as long as
// the protocols can be called. The variable protocol's interface is just the address of
// variableInterface.
struct SmmState {
  EFI_SMM_COMMUNICATION_PROTOCOL  communication;
  SMM_COMM_BUFFER_PROTOCOL        commBuffer;
  Bytes                           buffer;
  bool                            nullBuffer = false;
  uint8_t                         variableInterface = 0;
};

// Does not own the state; AttachSmm sets it and an atEnd callback resets it, so code that can run
// outside that span has to test for null.
SmmState *gSmm = nullptr;

// Copying the bytes allows any Offset, aligned or not. There is no bounds check, so the caller
// must know that the message reaches Offset + sizeof (T).
template <typename T>
T Field (const uint8_t *Message, size_t Offset)
{
  T Value;
  std::memcpy (&Value, Message + Offset, sizeof (T));
  return Value;
}

void SetReturn (uint8_t *Message, EFI_STATUS Status)
{
  std::memcpy (Message + OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, ReturnStatus), &Status, sizeof (Status));
}

// Checks every size in the message against the message length and the
// buffer before anything reaches the store.
EFI_STATUS ExecuteSecureSetVariable (Boot &Bt, uint8_t *Message, size_t CommSize)
{
  // The name follows directly after this fixed part, which includes the communicate header, and
  // the data follows directly after the name.
  constexpr size_t kFixed = sizeof (SECURE_SET_VARIABLE_MESSAGE);
  if (CommSize < kFixed) {
    return EFI_INVALID_PARAMETER;
  }
  if (Field<UINT32> (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, Signature)) != SECURE_SET_VARIABLE_SIGNATURE
      || Field<UINT32> (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, Function)) != SECURE_SET_VARIABLE_FUNCTION)
  {
    return EFI_UNSUPPORTED;
  }
  const uint64_t MessageLength = Field<UINT64> (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, MessageLength));
  const uint64_t NameSize      = Field<UINT64> (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, NameSize));
  const uint64_t DataSize      = Field<UINT64> (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, DataSize));
  // The stated length and the caller's size can differ, so the smaller one bounds everything that
  // follows.
  const uint64_t Limit         = std::min<uint64_t> (CommSize, MessageLength);
  // Each size is compared with Limit before the sum is formed, which keeps the sum from wrapping.
  // With NameSize 2 and DataSize UINT64_MAX the sum would come out as kFixed + 1, but DataSize >
  // Limit has already refused the message.
  if (NameSize < 2 || NameSize % 2 != 0 || NameSize > Limit || DataSize > Limit
      || kFixed + NameSize + DataSize > Limit)
  {
    return EFI_INVALID_PARAMETER;
  }
  const uint8_t *Name = Message + kFixed;
  // VariableStore::Set reads the name up to its terminator, so without a zero as the last
  // character it would run past the copy.
  if (Name[NameSize - 2] != 0 || Name[NameSize - 1] != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID Vendor = Field<EFI_GUID> (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, VendorGuid));
  // This service writes secure-flash variables and nothing else.
  if (!SameGuid (Vendor, gSecureFlashInfoGuid)) {
    return EFI_ACCESS_DENIED;
  }
  // The name can sit at an odd address in the message, so it is copied into properly aligned
  // CHAR16 storage. A NameSize of 10 makes five characters, terminator included.
  std::vector<CHAR16> NameCopy (NameSize / 2);
  std::memcpy (NameCopy.data (), Name, NameSize);
  const uint32_t Attributes = Field<UINT32> (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, Attributes));
  // A DataSize of 0 reaches the store with a null pointer, which Set accepts and, without the
  // append attribute, treats as a deletion.
  return Bt.variables.Set (NameCopy.data (), &Vendor, Attributes, DataSize, DataSize != 0 ? Name + NameSize : nullptr);
}

// The SMM handlers of this boot, keyed by the communicate header's GUID.
struct HandlerEntry {
  EFI_GUID    guid;
  SmmHandler  handler;
};

// The table is static and outlasts a single boot; RegisterSmmHandler arranges for it to be emptied
// when the boot ends.
std::vector<HandlerEntry> &Handlers ()
{
  static std::vector<HandlerEntry> Table;
  return Table;
}

// The variable service answers only when its protocol is installed.
EFI_STATUS VariableHandler (Boot &Bt, uint8_t *Message, size_t CommSize, nlohmann::json &Entry)
{
  const EFI_STATUS Result = ExecuteSecureSetVariable (Bt, Message, CommSize);
  // A shorter message may not contain the ReturnStatus field, so nothing is written back into it.
  if (CommSize >= sizeof (SECURE_SET_VARIABLE_MESSAGE)) {
    SetReturn (Message, Result);
    // The dump is taken after SetReturn and so carries the status. The minimum caps it at
    // CommSize, whatever lengths the message claims.
    Entry["bytes"] = ToHex (Message, std::min<size_t> (CommSize, sizeof (SECURE_SET_VARIABLE_MESSAGE)
                                                        + Field<UINT64> (Message, 60) + Field<UINT64> (Message, 68)));
  }
  return Result;
}

EFI_STATUS EFIAPI Communicate (CONST EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *CommBuffer, UINTN *CommSize)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (CommBuffer == nullptr || CommSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *Message = static_cast<uint8_t *>(CommBuffer);
  nlohmann::json Entry = { { "size", *CommSize } };
  if (auto Fail = Bt.faults.Check ("Communicate")) {
    Entry["status"] = StatusName (*Fail);
    Bt.record.List ("smm_messages").push_back (Entry);
    return *Fail;
  }
  // The whole header must be there before its GUID is read.
  if (*CommSize < OFFSET_OF (EFI_SMM_COMMUNICATE_HEADER, Data)) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_GUID Header = Field<EFI_GUID> (Message, 0);
  Entry["header_guid"]  = GuidToString (Header);
  // The SMM core refuses a buffer that SMM may no longer read before any
  // handler sees it; SmmLockBoxDxeLib asserts on that status.
  if (!SmmBufferValid (Bt, reinterpret_cast<uint64_t>(CommBuffer), *CommSize)) {
    Entry["status"] = "EFI_ACCESS_DENIED";
    Bt.record.List ("smm_messages").push_back (Entry);
    return EFI_ACCESS_DENIED;
  }
  const auto &Table = Handlers ();
  // If a GUID was registered twice, the handler added first gets the message.
  const auto It = std::find_if (Table.begin (), Table.end (), [&](const HandlerEntry &E) { return SameGuid (E.guid, Header); });
  EFI_STATUS Status = EFI_SUCCESS;
  if (It != Table.end ()) {
    // The handler's outcome goes only into the record. The caller sees EFI_SUCCESS once a handler
    // has run and must read the service's own result from the message, as SetReturn leaves it
    // there.
    Entry["result"] = StatusName (It->handler (Bt, Message, *CommSize, Entry));
  } else {
    // SmiManage finds no handler, and the SMM core reports it.
    Entry["result"] = "no handler";
    Status          = EFI_NOT_FOUND;
  }
  Entry["status"] = StatusName (Status);
  Bt.record.List ("smm_messages").push_back (Entry);
  return Status;
}

EFI_STATUS EFIAPI GetBuffer (VOID **Buffer, UINTN *BufferSize)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (Buffer == nullptr || BufferSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("GetBuffer")) {
    return *Fail;
  }
  *Buffer     = gSmm->nullBuffer ? nullptr : gSmm->buffer.data ();
  *BufferSize = gSmm->buffer.size ();
  return EFI_SUCCESS;
}

}  // namespace

void AttachSmm (Boot &Bt)
{
  const SmmSpec &Desc = Bt.machine.config.smm;
  auto State = std::make_shared<SmmState> ();
  State->communication.Communicate = Communicate;
  State->commBuffer.GetBuffer      = GetBuffer;
  State->buffer.assign (Desc.commBufferSize, 0);
  State->nullBuffer                = Desc.commBufferNull;
  State->variableInterface         = Desc.variableProtocol ? 1 : 0;
  gSmm = State.get ();
  // The captured State keeps the structures and the buffer alive after this function returns;
  // without it the installed interfaces would dangle.
  Bt.atEnd.push_back ([State]() { gSmm = nullptr; });
  if (Desc.variableProtocol) {
    RegisterSmmHandler (Bt, gEfiSmmVariableProtocolGuid, VariableHandler);
  }

  // Handle goes back to null before each Install, so every protocol gets a new handle of its own
  // instead of joining the previous one.
  EFI_HANDLE Handle = nullptr;
  if (Desc.communication) {
    Handle = nullptr;
    Bt.protocols.Install (&Handle, gEfiSmmCommunicationProtocolGuid, &State->communication);
  }
  if (Desc.commBuffer) {
    Handle = nullptr;
    Bt.protocols.Install (&Handle, gSmmCommBufferProtocolGuid, &State->commBuffer);
  }
  if (Desc.variableProtocol) {
    Handle = nullptr;
    Bt.protocols.Install (&Handle, gEfiSmmVariableProtocolGuid, &State->variableInterface);
  }
  if (Desc.writeGate) {
    Handle = nullptr;
    // The gate is only a marker: its interface is null, and its presence is what can be tested.
    Bt.protocols.Install (&Handle, gSmmVariableWriteGateProtocolGuid, nullptr);
  }
}

void RegisterSmmHandler (Boot &Bt, const EFI_GUID &Guid, SmmHandler Handler)
{
  // An empty table means this is the boot's first registration, so the cleanup is queued once and
  // not per handler.
  if (Handlers ().empty ()) {
    Bt.atEnd.push_back ([]() { Handlers ().clear (); });
  }
  Handlers ().push_back ({ Guid, std::move (Handler) });
}

bool SmmLocked (Boot &Bt)
{
  return !Bt.protocols.HandlesWith (&gEfiDxeSmmReadyToLockProtocolGuid).empty ();
}

bool SmmBufferValid (Boot &Bt, uint64_t Address, uint64_t Length)
{
  // Refuses ranges whose last byte would lie beyond UINT64_MAX. At Address UINT64_MAX a Length of
  // 1 passes and 2 fails; Length 0 is left out because Length - 1 would wrap.
  if (Length != 0 && Address > UINT64_MAX - (Length - 1)) {
    return false;
  }
  if (!SmmLocked (Bt)) {
    return true;
  }
  // The buffer the SMM core hands out for communication is such memory.
  if (gSmm != nullptr && !gSmm->nullBuffer) {
    const auto Start = reinterpret_cast<uint64_t>(gSmm->buffer.data ());
    // Length is compared with the size first so that the subtraction cannot go below zero. In a
    // buffer of 0x1000 bytes, a Length of 0x100 fits up to offset 0xF00.
    if (Address >= Start && Length <= gSmm->buffer.size () && Address - Start <= gSmm->buffer.size () - Length) {
      return true;
    }
  }
  for (const MemoryRange &Range : Bt.memory.Ranges ()) {
    switch (Range.type) {
      case EfiReservedMemoryType:
      case EfiRuntimeServicesCode:
      case EfiRuntimeServicesData:
      case EfiACPIMemoryNVS:
        // The whole buffer must fit in a single range, so one that straddles two neighbouring
        // ranges is refused even if both have an accepted type.
        if (Address >= Range.start && Length <= Range.pages * kPageSize && Address - Range.start <= Range.pages * kPageSize - Length) {
          return true;
        }
        break;
      default:
        break;
    }
  }
  return false;
}

const uint8_t *SmmCommBufferData ()
{
  // Gives the buffer even when GetBuffer reports a null address for it.
  return gSmm != nullptr ? gSmm->buffer.data () : nullptr;
}

}  // namespace vk::platform
