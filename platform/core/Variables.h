// The UEFI variable store. Non-volatile variables belong to the machine and
// outlive the boot; volatile ones die with it.
#pragma once

#include <map>
#include <string>
#include <utility>

#include <vkplatform/Common.h>

namespace vk::platform {

struct Variable {
  uint32_t  attributes = 0;
  Bytes     data;
};

using VariableKey = std::pair<EFI_GUID, std::u16string>;

// The largest name (with its terminator) and data one variable holds, as
// QueryVariableInfo reports it.
constexpr UINTN kMaximumVariableSize = 0x10000;

class VariableStore {
public:
  EFI_STATUS Get (const CHAR16 *Name, const EFI_GUID *Vendor, uint32_t *Attributes, UINTN *DataSize, void *Data) const;
  EFI_STATUS Set (const CHAR16 *Name, const EFI_GUID *Vendor, uint32_t Attributes, UINTN DataSize, const void *Data);
  EFI_STATUS NextName (UINTN *NameSize, CHAR16 *Name, EFI_GUID *Vendor) const;

  // Plants a variable as it is, past every check of Set: what a scenario
  // finds in the store (of an authenticated variable, the payload alone).
  void Put (const EFI_GUID &Vendor, const std::u16string &Name, uint32_t Attributes, Bytes Data);
  const Variable *Find (const EFI_GUID &Vendor, const std::u16string &Name) const;
  const std::map<VariableKey, Variable> &All () const { return mVariables; }
  // Drops everything volatile: what a reset leaves behind.
  void DropVolatile ();
  bool runtimeOnly = false;  // after ExitBootServices

private:
  std::map<VariableKey, Variable> mVariables;
};

}  // namespace vk::platform
