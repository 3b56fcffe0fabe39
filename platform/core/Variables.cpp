#include "Variables.h"

#include <cstring>

extern "C" {
#include <Library/AuthVariableLib.h>
}

namespace vk::platform {

namespace {

// The attributes EDK II's variable driver takes (EFI_VARIABLE_ATTRIBUTES_MASK of
// its Variable.h, and the deprecated counter-based authenticated write).
constexpr uint32_t kAttributesMask = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS
                                     | EFI_VARIABLE_HARDWARE_ERROR_RECORD | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS
                                     | EFI_VARIABLE_APPEND_WRITE;
constexpr uint32_t kAuthenticated = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
constexpr uint32_t kAccess        = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

std::u16string NameOf (const CHAR16 *Name)
{
  std::u16string Result;
  for (; *Name != 0; ++Name) {
    Result.push_back (static_cast<char16_t>(*Name));
  }
  return Result;
}

// The size of the EFI_VARIABLE_AUTHENTICATION_2 descriptor that the data of a
// time-based authenticated write starts with, or 0 where it fails
// VariableServiceSetVariable's sanity check.
UINTN Authentication2Size (const void *Data, UINTN DataSize)
{
  constexpr UINTN kAuthInfo = OFFSET_OF (EFI_VARIABLE_AUTHENTICATION_2, AuthInfo);
  if (DataSize < OFFSET_OF_AUTHINFO2_CERT_DATA) {
    return 0;
  }
  UINT32 Length = 0;
  std::memcpy (&Length, static_cast<const uint8_t *>(Data) + kAuthInfo + OFFSET_OF (WIN_CERTIFICATE, dwLength), sizeof (Length));
  if (Length > DataSize - kAuthInfo || Length < OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertData)) {
    return 0;
  }
  return kAuthInfo + Length;
}

}  // namespace

EFI_STATUS VariableStore::Get (const CHAR16 *Name, const EFI_GUID *Vendor, uint32_t *Attributes, UINTN *DataSize, void *Data) const
{
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (Name[0] == 0) {
    return EFI_NOT_FOUND;
  }
  const Variable *Found = Find (*Vendor, NameOf (Name));
  if (Found == nullptr || (runtimeOnly && (Found->attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0)) {
    return EFI_NOT_FOUND;
  }
  if (*DataSize >= Found->data.size () && Data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The attributes come back with EFI_BUFFER_TOO_SMALL too, as EDK II's
  // VariableServiceGetVariable returns them.
  if (Attributes != nullptr) {
    *Attributes = Found->attributes;
  }
  if (*DataSize < Found->data.size ()) {
    *DataSize = Found->data.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (!Found->data.empty ()) {
    std::memcpy (Data, Found->data.data (), Found->data.size ());
  }
  *DataSize = Found->data.size ();
  return EFI_SUCCESS;
}

// EDK II 2022.11's VariableServiceSetVariable and UpdateVariable
// (MdeModulePkg/Universal/Variable/RuntimeDxe/Variable.c) in the build with
// authenticated variables (SecurityPkg's AuthVariableLib, ProcessVariable),
// in their order of checks. The store verifies no signatures and knows no
// physically present user, so every authenticated write is refused as one
// whose signature did not verify; scenarios plant authenticated variables
// directly. No hardware-error-record storage is set aside.
EFI_STATUS VariableStore::Set (const CHAR16 *Name, const EFI_GUID *Vendor, uint32_t Attributes, UINTN DataSize, const void *Data)
{
  if (Name == nullptr || Vendor == nullptr || Name[0] == 0 || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & ~(kAttributesMask | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kAccess) == EFI_VARIABLE_RUNTIME_ACCESS) {
    return (Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0 ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kAttributesMask) == EFI_VARIABLE_NON_VOLATILE) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kAuthenticated) == 0 && (Attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & kAuthenticated) == kAuthenticated) {
    return EFI_UNSUPPORTED;
  }
  UINTN PayloadSize = DataSize;
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    if (DataSize != AUTHINFO_SIZE) {
      return EFI_UNSUPPORTED;
    }
    PayloadSize = 0;
  } else if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    const UINTN Descriptor = Authentication2Size (Data, DataSize);
    if (Descriptor == 0) {
      return EFI_SECURITY_VIOLATION;
    }
    PayloadSize = DataSize - Descriptor;
  }
  const std::u16string VariableName = NameOf (Name);
  if ((VariableName.size () + 1) * sizeof (CHAR16) + PayloadSize > kMaximumVariableSize) {
    return EFI_INVALID_PARAMETER;
  }

  const VariableKey Key{ *Vendor, VariableName };
  auto       It       = mVariables.find (Key);
  const bool Exists   = It != mVariables.end ();
  const bool Append   = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const uint32_t Stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (Exists) {
    if (runtimeOnly && (It->second.attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
      return EFI_WRITE_PROTECTED;
    }
    // A rewrite or delete with other attributes changes nothing. The
    // exceptions: no attributes at all, or only the append bit more.
    if (Attributes != 0 && Stored != It->second.attributes) {
      return EFI_INVALID_PARAMETER;
    }
  }

  // AuthVariableLib: the deprecated counter-based writes are refused, a
  // time-based one needs a signature that verifies, and an authenticated
  // variable cannot be changed or deleted without one.
  if ((Attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS) != 0) {
    return EFI_SECURITY_VIOLATION;
  }
  if (Exists && (It->second.attributes & kAuthenticated) != 0) {
    return EFI_WRITE_PROTECTED;
  }

  if (Exists) {
    // After ExitBootServices a volatile variable is read-only.
    if (runtimeOnly && (It->second.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      return EFI_WRITE_PROTECTED;
    }
    // Size 0 without append, or no access attributes, deletes.
    if ((DataSize == 0 && !Append) || (Attributes & kAccess) == 0) {
      mVariables.erase (It);
      return EFI_SUCCESS;
    }
    const auto *Bytes_ = static_cast<const uint8_t *>(Data);
    if (Append) {
      if (It->second.data.size () + DataSize > kMaximumVariableSize - (VariableName.size () + 1) * sizeof (CHAR16)) {
        return EFI_INVALID_PARAMETER;
      }
      It->second.data.insert (It->second.data.end (), Bytes_, Bytes_ + DataSize);
    } else {
      It->second.data.assign (Bytes_, Bytes_ + DataSize);
    }
    return EFI_SUCCESS;
  }
  if (DataSize == 0 && Append) {
    return EFI_SUCCESS;
  }
  if (DataSize == 0 || (Attributes & kAccess) == 0) {
    return EFI_NOT_FOUND;
  }
  if (runtimeOnly && ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0 || (Attributes & EFI_VARIABLE_NON_VOLATILE) == 0)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Bytes_ = static_cast<const uint8_t *>(Data);
  mVariables[Key] = Variable{ Stored, Bytes (Bytes_, Bytes_ + DataSize) };
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::NextName (UINTN *NameSize, CHAR16 *Name, EFI_GUID *Vendor) const
{
  if (NameSize == nullptr || Name == nullptr || Vendor == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = mVariables.begin ();
  // An empty name starts the walk; any other must name an existing variable, and the walk goes on
  // with the next key in map order.
  if (Name[0] != 0) {
    It = mVariables.find (VariableKey{ *Vendor, NameOf (Name) });
    if (It == mVariables.end ()) {
      return EFI_INVALID_PARAMETER;
    }
    ++It;
  }
  if (It == mVariables.end ()) {
    return EFI_NOT_FOUND;
  }
  // Counted in bytes with the terminator: "Boot" needs (4 + 1) * 2 = 10.
  const UINTN Needed = (It->first.second.size () + 1) * sizeof (CHAR16);
  if (*NameSize < Needed) {
    *NameSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy (Name, It->first.second.c_str (), Needed);
  *Vendor   = It->first.first;
  *NameSize = Needed;
  return EFI_SUCCESS;
}

// Replaces any existing entry without the attribute and size checks that Set makes.
void VariableStore::Put (const EFI_GUID &Vendor, const std::u16string &Name, uint32_t Attributes, Bytes Data)
{
  mVariables[VariableKey{ Vendor, Name }] = Variable{ Attributes, std::move (Data) };
}

const Variable *VariableStore::Find (const EFI_GUID &Vendor, const std::u16string &Name) const
{
  auto It = mVariables.find (VariableKey{ Vendor, Name });
  // The pointer leads into the map and is valid only until that variable is erased.
  return It == mVariables.end () ? nullptr : &It->second;
}

void VariableStore::DropVolatile ()
{
  for (auto It = mVariables.begin (); It != mVariables.end ();) {
    if ((It->second.attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      // Erasing invalidates the iterator, so the loop continues from the one erase returns.
      It = mVariables.erase (It);
    } else {
      ++It;
    }
  }
}

}  // namespace vk::platform
