// The runtime-services table: the variable store and ResetSystem.
#include <cstring>

#include "Boot.h"

namespace vk::platform {

namespace {

// The service functions receive no context argument, so they find their boot through Boot::Active.
// Each service in the table calls this first, including the ones that only return a fixed status,
// so Enter runs on every call.
Boot &B ()
{
  Boot &Current = Boot::Active ();
  Current.Enter ();
  return Current;
}

// A null name or GUID becomes an empty string, so calls with bad arguments can still be recorded
// next to the status they got.
nlohmann::json VariableCall (const char *Call, const CHAR16 *Name, const EFI_GUID *Vendor, EFI_STATUS Status)
{
  return { { "call", Call }, { "name", Name != nullptr ? Utf16ToUtf8 (Name, 512) : "" },
           { "guid", Vendor != nullptr ? GuidToString (*Vendor) : "" }, { "status", StatusName (Status) } };
}

EFI_STATUS EFIAPI GetVariable (CHAR16 *Name, EFI_GUID *Vendor, UINT32 *Attributes, UINTN *DataSize, VOID *Data)
{
  Boot &Bt = B ();
  // A status from the fault check is returned before the store is read, so the output arguments
  // stay untouched and no entry is added to variable_calls.
  if (auto Fail = Bt.faults.Check ("GetVariable", 0, Vendor)) {
    return *Fail;
  }
  const EFI_STATUS Status = Bt.variables.Get (Name, Vendor, Attributes, DataSize, Data);
  Bt.record.List ("variable_calls").push_back (VariableCall ("GetVariable", Name, Vendor, Status));
  return Status;
}

EFI_STATUS EFIAPI GetNextVariableName (UINTN *NameSize, CHAR16 *Name, EFI_GUID *Vendor)
{
  return B ().variables.NextName (NameSize, Name, Vendor);
}

EFI_STATUS EFIAPI SetVariable (CHAR16 *Name, EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize, VOID *Data)
{
  Boot &Bt = B ();
  EFI_STATUS Status;
  // Unlike in GetVariable, a status from the fault check does not return at once. It takes the
  // place of the store's answer and runs on into the shared recording code, so refused writes are
  // listed with their attributes and size too.
  if (auto Fail = Bt.faults.Check ("SetVariable", DataSize, Vendor)) {
    Status = *Fail;
  } else {
    Status = Bt.variables.Set (Name, Vendor, Attributes, DataSize, Data);
  }
  auto Entry = VariableCall ("SetVariable", Name, Vendor, Status);
  Entry["attributes"] = Attributes;
  Entry["size"]       = DataSize;
  Bt.record.List ("variable_calls").push_back (Entry);
  return Status;
}

EFI_STATUS EFIAPI QueryVariableInfo (UINT32, UINT64 *Maximum, UINT64 *Remaining, UINT64 *MaximumSize)
{
  B ();
  if (Maximum == nullptr || Remaining == nullptr || MaximumSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Maximum     = 0x40000;
  *Remaining   = 0x30000;
  *MaximumSize = kMaximumVariableSize;
  return EFI_SUCCESS;
}

VOID EFIAPI ResetSystem (EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID *)
{
  Boot &Bt = B ();
  // The call is recorded before End runs, so the entry exists however End leaves this function.
  Bt.record.List ("reset_calls").push_back ({ { "type", static_cast<int>(ResetType) }, { "status", StatusName (ResetStatus) } });
  // Only EfiResetShutdown counts as a shutdown; cold, warm and platform-specific resets all end
  // the boot as kReset. A shutdown has the value 2, so its reason reads "ResetSystem(2)".
  Bt.End (ResetType == EfiResetShutdown ? BootEnd::kShutdown : BootEnd::kReset,
          "ResetSystem(" + std::to_string (static_cast<int>(ResetType)) + ")");
}

EFI_STATUS EFIAPI GetTime (EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities)
{
  Boot &Bt = B ();
  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Clearing the structure first leaves the fields that are not set below, such as Nanosecond and
  // Daylight, at zero.
  std::memset (Time, 0, sizeof (*Time));
  // The boot's clock counts nanoseconds. Only the time of day follows it, while the date fields
  // are constants: 90061 seconds give 25 % 24 = 1 hour, 1 minute and 1 second, with the day
  // unchanged.
  const uint64_t Seconds = Bt.clock.Now () / 1000000000;
  Time->Year   = 2026;
  Time->Month  = 1;
  Time->Day    = 1;
  Time->Hour   = static_cast<UINT8>((Seconds / 3600) % 24);
  Time->Minute = static_cast<UINT8>((Seconds / 60) % 60);
  Time->Second = static_cast<UINT8>(Seconds % 60);
  Time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  if (Capabilities != nullptr) {
    // In UEFI's units this is a resolution of one count per second and an error rate of 50 parts
    // per million, since Accuracy is given in millionths of a part per million.
    Capabilities->Resolution = 1;
    Capabilities->Accuracy   = 50000000;
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime (EFI_TIME *)
{
  // Called for its Enter step alone; the boot it returns is not needed here.
  B ();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetWakeupTime (BOOLEAN *, BOOLEAN *, EFI_TIME *)
{
  B ();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetWakeupTime (BOOLEAN, EFI_TIME *)
{
  B ();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetVirtualAddressMap (UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *)
{
  B ();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConvertPointer (UINTN, VOID **)
{
  B ();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount (UINT32 *Count)
{
  B ();
  if (Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *Count = 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI UpdateCapsule (EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS)
{
  B ();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryCapsuleCapabilities (EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *)
{
  B ();
  return EFI_UNSUPPORTED;
}

}  // namespace

namespace {

// The DXE core's placeholders for the variable services (CoreEfiNotAvailableYet
// in EDK II's DxeMain): until the variable driver fills the table and installs
// its architectural protocols, every call answers EFI_UNSUPPORTED.
EFI_STATUS EFIAPI GetVariableNotYet (CHAR16 *Name, EFI_GUID *Vendor, UINT32 *, UINTN *, VOID *)
{
  Boot &Bt = B ();
  // Calls that come too early are recorded in the same list as later ones, and their
  // EFI_UNSUPPORTED status tells them apart from a lookup that found nothing.
  Bt.record.List ("variable_calls").push_back (VariableCall ("GetVariable", Name, Vendor, EFI_UNSUPPORTED));
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextVariableNameNotYet (UINTN *, CHAR16 *, EFI_GUID *)
{
  B ();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetVariableNotYet (CHAR16 *Name, EFI_GUID *Vendor, UINT32 Attributes, UINTN DataSize, VOID *)
{
  Boot &Bt = B ();
  auto Entry = VariableCall ("SetVariable", Name, Vendor, EFI_UNSUPPORTED);
  Entry["attributes"] = Attributes;
  Entry["size"]       = DataSize;
  Bt.record.List ("variable_calls").push_back (Entry);
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryVariableInfoNotYet (UINT32, UINT64 *, UINT64 *, UINT64 *)
{
  B ();
  return EFI_UNSUPPORTED;
}

}  // namespace

// Replaces three of the four variable placeholders. SetVariable keeps its placeholder until
// InstallVariableWriteService runs, so there can be a phase in which reads work and writes still
// answer EFI_UNSUPPORTED.
void InstallVariableReadServices (EFI_RUNTIME_SERVICES &Rt)
{
  Rt.GetVariable         = GetVariable;
  Rt.GetNextVariableName = GetNextVariableName;
  Rt.QueryVariableInfo   = QueryVariableInfo;
}

void InstallVariableWriteService (EFI_RUNTIME_SERVICES &Rt)
{
  Rt.SetVariable = SetVariable;
}

// Has to run before the two functions above, because it points all four variable services at their
// placeholders and would undo what they installed.
void FillRuntimeServices (EFI_RUNTIME_SERVICES &Rt)
{
  Rt.Hdr.Signature              = EFI_RUNTIME_SERVICES_SIGNATURE;
  Rt.Hdr.Revision               = EFI_RUNTIME_SERVICES_REVISION;
  Rt.Hdr.HeaderSize             = sizeof (EFI_RUNTIME_SERVICES);
  Rt.GetTime                    = GetTime;
  Rt.SetTime                    = SetTime;
  Rt.GetWakeupTime              = GetWakeupTime;
  Rt.SetWakeupTime              = SetWakeupTime;
  Rt.SetVirtualAddressMap       = SetVirtualAddressMap;
  Rt.ConvertPointer             = ConvertPointer;
  // The variable services arrive with their architectural protocols.
  Rt.GetVariable                = GetVariableNotYet;
  Rt.GetNextVariableName        = GetNextVariableNameNotYet;
  Rt.SetVariable                = SetVariableNotYet;
  Rt.GetNextHighMonotonicCount  = GetNextHighMonotonicCount;
  Rt.ResetSystem                = ResetSystem;
  Rt.UpdateCapsule              = UpdateCapsule;
  Rt.QueryCapsuleCapabilities   = QueryCapsuleCapabilities;
  Rt.QueryVariableInfo          = QueryVariableInfoNotYet;
}

}  // namespace vk::platform
