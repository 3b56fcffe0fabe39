// The protocol database: handles in creation order, each with its protocol
// interfaces, and the protocol-notify registrations.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

struct HandleRecord {
  uint64_t                                     id;
  std::vector<std::pair<EFI_GUID, void *>>     protocols;  // in install order
};

struct NotifyRegistration {
  EFI_GUID                  protocol;
  EFI_EVENT                 event;
  std::vector<EFI_HANDLE>   pending;  // handles installed since the last ByRegisterNotify lookup
};

class ProtocolDb {
public:
  // Called with (protocol) after every install, so notify events get signalled.
  std::function<void (const EFI_GUID &, EFI_HANDLE)> onInstall;

  EFI_STATUS Install (EFI_HANDLE *Handle, const EFI_GUID &Protocol, void *Interface);
  EFI_STATUS Uninstall (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *Interface);
  EFI_STATUS Reinstall (EFI_HANDLE Handle, const EFI_GUID &Protocol, void *OldInterface, void *NewInterface);
  EFI_STATUS Get (EFI_HANDLE Handle, const EFI_GUID &Protocol, void **Interface) const;
  bool IsHandle (EFI_HANDLE Handle) const;
  // Handles in creation order carrying Protocol (all handles when null).
  std::vector<EFI_HANDLE> HandlesWith (const EFI_GUID *Protocol) const;
  const HandleRecord *Record (EFI_HANDLE Handle) const;

  void *Register (const EFI_GUID &Protocol, EFI_EVENT Event);
  NotifyRegistration *Registration (void *Key);
  // The events registered for notification of Protocol.
  std::vector<EFI_EVENT> NotifyEvents (const EFI_GUID &Protocol) const;
  void DropEvent (EFI_EVENT Event);
  void Clear ();

private:
  // An interface of Protocol is now on Handle (installed or reinstalled):
  // its registrations see the handle, the platform's observer is told.
  void Arrived (const EFI_GUID &Protocol, EFI_HANDLE Handle);

  std::list<HandleRecord> mHandles;  // stable addresses: EFI_HANDLE is &record
  uint64_t mNextId = 1;
  std::list<NotifyRegistration> mNotifies;
};

}  // namespace vk::platform
