/*
 * Each handle is the address of a HandleRecord in a list, and each registration key is the address
 * of a NotifyRegistration in another, so both stay valid while unrelated entries come and go.
 * Install and Reinstall change a record first and then go through Arrived, which queues the handle
 * on the matching registrations and calls the observer. Uninstall frees a record together with its
 * last protocol. The methods that take a handle check it with IsHandle before they follow the
 * pointer.
 */
#include "Protocols.h"

#include <algorithm>

namespace vk::platform {

namespace {

HandleRecord *AsRecord (EFI_HANDLE Handle)
{
  return static_cast<HandleRecord *>(Handle);
}

}  // namespace

// Compares addresses without reading through Handle, so null or a pointer that is not a live
// record simply gives false.
bool ProtocolDb::IsHandle (EFI_HANDLE Handle) const
{
  return std::any_of (mHandles.begin (), mHandles.end (), [&](const HandleRecord &R) { return &R == Handle; });
}

const HandleRecord *ProtocolDb::Record (EFI_HANDLE Handle) const
{
  return IsHandle (Handle) ? AsRecord (Handle) : nullptr;
}

void ProtocolDb::Arrived (const EFI_GUID &Protocol, EFI_HANDLE Handle)
{
  for (NotifyRegistration &Notify : mNotifies) {
    if (SameGuid (Notify.protocol, Protocol)) {
      Notify.pending.push_back (Handle);
    }
  }
  // The pending queues are filled first, so an observer that looks up a registration already finds
  // the handle there.
  if (onInstall) {
    onInstall (Protocol, Handle);
  }
}

EFI_STATUS ProtocolDb::Install (EFI_HANDLE *Handle, const EFI_GUID &Protocol, void *Interface)
{
  if (Handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Target;
  if (*Handle == nullptr) {
    // The counter only grows, even across Clear, so an id is not handed out twice by one database.
    mHandles.push_back (HandleRecord{ mNextId++, {} });
    Target = &mHandles.back ();
  } else {
    if (!IsHandle (*Handle)) {
      return EFI_INVALID_PARAMETER;
    }
    Target = AsRecord (*Handle);
    // A handle carries a GUID at most once, which is why Get can stop at its first match.
    for (const auto &Entry : Target->protocols) {
      if (SameGuid (Entry.first, Protocol)) {
        return EFI_INVALID_PARAMETER;
      }
    }
  }
  Target->protocols.emplace_back (Protocol, Interface);
  *Handle = Target;
  Arrived (Protocol, Target);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::Uninstall (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface)
{
  if (!IsHandle (Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *Target = AsRecord (Handle);
  // Both the GUID and the interface pointer must match; the right GUID with another pointer gives
  // EFI_NOT_FOUND.
  auto It = std::find_if (Target->protocols.begin (), Target->protocols.end (), [&](const auto &Entry) {
    return SameGuid (Entry.first, Protocol) && Entry.second == Interface;
  });
  if (It == Target->protocols.end ()) {
    return EFI_NOT_FOUND;
  }
  Target->protocols.erase (It);
  if (Target->protocols.empty ()) {
    // The handle leaves the pending queues before its record is freed, or a later lookup could
    // hand out a dangling pointer.
    for (NotifyRegistration &Notify : mNotifies) {
      Notify.pending.erase (std::remove (Notify.pending.begin (), Notify.pending.end (), Handle), Notify.pending.end ());
    }
    mHandles.remove_if ([&](const HandleRecord &R) { return &R == Target; });
  }
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDb::Reinstall (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *OldInterface, void *NewInterface)
{
  if (!IsHandle (Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &Entry : AsRecord (Handle)->protocols) {
    if (SameGuid (Entry.first, Protocol) && Entry.second == OldInterface) {
      Entry.second = NewInterface;
      // The observer may alter this record's protocols and invalidate the loop's iterator, so the
      // method returns without advancing it.
      Arrived (Protocol, Handle);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDb::Get (EFI_HANDLE Handle, const EFI_GUID &Protocol, void **Interface) const
{
  if (!IsHandle (Handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &Entry : AsRecord (Handle)->protocols) {
    if (SameGuid (Entry.first, Protocol)) {
      // A null Interface turns the call into a test for presence.
      if (Interface != nullptr) {
        *Interface = Entry.second;
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

std::vector<EFI_HANDLE> ProtocolDb::HandlesWith (const EFI_GUID *Protocol) const
{
  std::vector<EFI_HANDLE> Result;
  for (const HandleRecord &Record : mHandles) {
    if (Protocol == nullptr
        || std::any_of (Record.protocols.begin (), Record.protocols.end (), [&](const auto &E) { return SameGuid (E.first, *Protocol); }))
    {
      Result.push_back (const_cast<HandleRecord *>(&Record));
    }
  }
  return Result;
}

void *ProtocolDb::Register (const EFI_GUID &Protocol, EFI_EVENT Event)
{
  mNotifies.push_back (NotifyRegistration{ Protocol, Event, {} });
  return &mNotifies.back ();
}

NotifyRegistration *ProtocolDb::Registration (void *Key)
{
  for (NotifyRegistration &Notify : mNotifies) {
    if (&Notify == Key) {
      return &Notify;
    }
  }
  return nullptr;
}

void ProtocolDb::DropEvent (EFI_EVENT Event)
{
  // One event may have several registrations; all of them go, and Registration then answers null
  // for their keys.
  mNotifies.remove_if ([&](const NotifyRegistration &N) { return N.event == Event; });
}

void ProtocolDb::Clear ()
{
  mHandles.clear ();
  mNotifies.clear ();
}

std::vector<EFI_EVENT> ProtocolDb::NotifyEvents (const EFI_GUID &Protocol) const
{
  std::vector<EFI_EVENT> Events;
  for (const NotifyRegistration &Notify : mNotifies) {
    if (SameGuid (Notify.protocol, Protocol)) {
      Events.push_back (Notify.event);
    }
  }
  return Events;
}

}  // namespace vk::platform
