/** @file
  Secure-flash variable access: direct writes through the runtime services, or
  writes routed to the SMM variable service as a SECURE_SET_VARIABLE_MESSAGE.
**/
#include <Cxx/Support.h>
#include <VkFlashNames.h>
#include <Cxx/EventOwner.h>
#include <Cxx/ProtocolLookup.h>

extern "C" {
#include <Guid/EventGroup.h>
#include <Guid/SecureSetVariableMessage.h>
#include <Library/BaseLib.h>
#include <Library/SecureFlashVarLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/SmmCommBuffer.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmVariable.h>
}

///
/// The runtime services table the two wrappers call.
///
static EFI_RUNTIME_SERVICES  *mVarLibRuntimeServices = nullptr;

///
/// TRUE once ExitBootServices has been signalled; writes fail from then on.
///
static BOOLEAN  mExitBootServicesSeen = FALSE;

///
/// The exit-boot-services notification; closed by the destructor.
///
static vk::EventOwner  mExitBootServicesEvent;

namespace {

VOID EFIAPI OnExitBootServices (IN EFI_EVENT Event, IN VOID *Context)
{
  mExitBootServicesSeen = TRUE;
}

// The message is written into a buffer that SMM reads; nothing of it is
// trusted to be aligned, so it is built by byte copies.
template <typename T>
VOID PutField (UINT8 *Message, UINTN Offset, const T &Value)
{
  CopyMem (Message + Offset, &Value, sizeof (T));
}

[[nodiscard]] EFI_STATUS RoutedWrite (CHAR16 *Name, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  if (Name == nullptr || (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0 || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const UINTN NameLength = StrLen (Name);

  SMM_COMM_BUFFER_PROTOCOL *CommBuffer = nullptr;
  if (EFI_ERROR (vk::Locate (CommBuffer))
      || CommBuffer == nullptr)
  {
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  if (EFI_ERROR (vk::Locate (Communication))
      || Communication == nullptr)
  {
    // Nothing could carry the message; do not build it.
    return EFI_OUT_OF_RESOURCES;
  }

  VOID  *Buffer     = nullptr;
  UINTN BufferSize = 0;
  if (EFI_ERROR (CommBuffer->GetBuffer (&Buffer, &BufferSize)) || Buffer == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  // DataSize + 80 + 2 * NameLength must not exceed BufferSize, checked
  // without letting either sum wrap.
  if (DataSize > BufferSize || BufferSize - DataSize < 80 || (BufferSize - DataSize - 80) / 2 < NameLength)
  {
    return EFI_OUT_OF_RESOURCES;
  }

  vk::TplGuard Tpl (TPL_NOTIFY);
  auto        *Message  = static_cast<UINT8 *>(Buffer);
  const UINT64 NameSize = 2 * static_cast<UINT64>(NameLength) + 2;

  ZeroMem (Message, sizeof (SECURE_SET_VARIABLE_MESSAGE));
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, HeaderGuid), gEfiSmmVariableProtocolGuid);
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, MessageLength), static_cast<UINT64>(SECURE_SET_VARIABLE_MESSAGE_LENGTH));
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, ReturnStatus), static_cast<EFI_STATUS>(EFI_UNSUPPORTED));
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, Signature), static_cast<UINT32>(SECURE_SET_VARIABLE_SIGNATURE));
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, Function), static_cast<UINT32>(SECURE_SET_VARIABLE_FUNCTION));
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, VendorGuid), gSecureFlashInfoGuid);
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, Attributes), Attributes);
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, NameSize), NameSize);
  PutField (Message, OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, DataSize), static_cast<UINT64>(DataSize));

  // The size check above keeps the name and the data inside the buffer. A
  // name longer than the message's name field, or one that lies in the
  // buffer itself, is left out: the SMM side then finds no terminator and
  // refuses the message.
  UINT8 *NameTarget = Message + SECURE_SET_VARIABLE_NAME_OFFSET;
  const UINTN NameStart = reinterpret_cast<UINTN>(Name);
  const UINTN BufferStart = reinterpret_cast<UINTN>(Buffer);
  const bool  Overlaps  = NameStart < BufferStart + BufferSize && BufferStart < NameStart + NameSize;
  if (NameLength < SECURE_SET_VARIABLE_MAX_NAME_CHARS && !Overlaps) {
    CopyMem (NameTarget, Name, NameSize);
  }
  if (DataSize != 0) {
    CopyMem (NameTarget + NameSize, Data, DataSize);
  }

  UINTN CommSize = BufferSize;
  (void)Communication->Communicate (Communication, Buffer, &CommSize);

  EFI_STATUS ReturnStatus;
  CopyMem (&ReturnStatus, Message + OFFSET_OF (SECURE_SET_VARIABLE_MESSAGE, ReturnStatus), sizeof (ReturnStatus));
  return ReturnStatus;
}

}  // namespace

extern "C" EFI_STATUS
EFIAPI
VarLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mVarLibRuntimeServices = SystemTable->RuntimeServices;
  // A notification that cannot be had does not stop the module's load.
  (void)mExitBootServicesEvent.CreateInGroup (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnExitBootServices, nullptr,
                                              &gEfiEventExitBootServicesGuid);
  return EFI_SUCCESS;
}

/**
  Runs when the module's entry fails: the image is unloaded then, and an
  exit-boot-services notification left behind would call freed code.
**/
extern "C" EFI_STATUS
EFIAPI
VarLibDestructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mExitBootServicesEvent.Close ();
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS
EFIAPI
VarLibGetVariable (
  IN     CHAR16    *Name,
  IN     EFI_GUID  *VendorGuid,
  IN OUT UINTN     *DataSize,
  OUT    VOID      *Data
  )
{
  return mVarLibRuntimeServices->GetVariable (Name, VendorGuid, nullptr, DataSize, Data);
}

extern "C" EFI_STATUS
EFIAPI
SetSecureFlashVariable (
  IN CHAR16  *Name,
  IN UINT32  Attributes,
  IN UINTN   DataSize,
  IN VOID    *Data
  )
{
  if (mExitBootServicesSeen) {
    return EFI_UNSUPPORTED;
  }
  VOID *SmmVariable = nullptr;
  VOID *WriteGate   = nullptr;
  if (EFI_ERROR (gBS->LocateProtocol (&gEfiSmmVariableProtocolGuid, nullptr, &SmmVariable))) {
    SmmVariable = nullptr;
  }
  // Only the presence of the gate matters: its interface may well be null.
  const bool GatePresent = !EFI_ERROR (gBS->LocateProtocol (&gSmmVariableWriteGateProtocolGuid, nullptr, &WriteGate));
  if (!GatePresent || SmmVariable == nullptr) {
    return mVarLibRuntimeServices->SetVariable (Name, &gSecureFlashInfoGuid, Attributes, DataSize, Data);
  }
  return RoutedWrite (Name, Attributes, DataSize, Data);
}

extern "C" EFI_STATUS
EFIAPI
PublishSecureFlashCert (
  VOID
  )
{
  CHAR16 *const CertName = VK_WSTR (vk::names::kSecureFlashCertData);
  (void)SetSecureFlashVariable (CertName, 0, 0, nullptr);

  UINTN                  HandleCount = 0;
  vk::PoolPtr<EFI_HANDLE> Handles;
  EFI_STATUS Status = gBS->LocateHandleBuffer (ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &HandleCount, Handles.OutPointer ());
  if (EFI_ERROR (Status) || HandleCount == 0 || !Handles) {
    return EFI_NOT_FOUND;
  }

  vk::PoolPtr<> Section;
  UINTN         SectionSize = 0;
  for (UINTN Index = 0; Index < HandleCount; Index++) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Volume = nullptr;
    if (EFI_ERROR (vk::HandleProtocol (Handles.Get ()[Index], Volume))) {
      return EFI_NOT_FOUND;
    }
    UINT32 AuthenticationStatus = 0;
    VOID   *Buffer              = nullptr;
    SectionSize = 0;
    if (!EFI_ERROR (Volume->ReadSection (Volume, &gSecureFlashCertFileGuid, EFI_SECTION_RAW, 0, &Buffer, &SectionSize, &AuthenticationStatus))) {
      Section.Reset (Buffer);
      break;
    }
  }
  Handles.Reset ();
  if (!Section) {
    return EFI_NOT_FOUND;
  }
  return SetSecureFlashVariable (CertName, SECURE_FLASH_VOLATILE_ATTRIBUTES, SectionSize, Section.Get ());
}
