/*
 * Stores variables in a map keyed by vendor GUID and name, and answers with the status codes of
 * the UEFI variable services. Get, Set and NextName check their arguments as a firmware caller
 * would expect, while Put and Find reach the map directly. Once runtimeOnly is set, Get hides
 * variables without runtime access and Set refuses to write them.
 */
#include "Variables.h"

#include <cstring>

namespace vk::platform {

namespace {

constexpr uint32_t kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS
                                      | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_APPEND_WRITE;

std::u16string NameOf (const CHAR16 *Name)
{
  std::u16string Result;
  for (; *Name != 0; ++Name) {
    Result.push_back (static_cast<char16_t>(*Name));
  }
  return Result;
}

}  // namespace

EFI_STATUS VariableStore::Get (const CHAR16 *Name, const EFI_GUID *Vendor, uint32_t *Attributes, UINTN *DataSize, void *Data) const
{
  if (Name == nullptr || Vendor == nullptr || DataSize == nullptr || Name[0] == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const Variable *Found = Find (*Vendor, NameOf (Name));
  if (Found == nullptr || (runtimeOnly && (Found->attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0)) {
    return EFI_NOT_FOUND;
  }
  // This test comes before the one for a null Data, so a caller can pass size 0 and no buffer to
  // learn the size needed.
  if (*DataSize < Found->data.size ()) {
    *DataSize = Found->data.size ();
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && !Found->data.empty ()) {
    return EFI_INVALID_PARAMETER;
  }
  if (!Found->data.empty ()) {
    std::memcpy (Data, Found->data.data (), Found->data.size ());
  }
  *DataSize = Found->data.size ();
  if (Attributes != nullptr) {
    *Attributes = Found->attributes;
  }
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::Set (const CHAR16 *Name, const EFI_GUID *Vendor, uint32_t Attributes, UINTN DataSize, const void *Data)
{
  if (Name == nullptr || Vendor == nullptr || Name[0] == 0 || (DataSize != 0 && Data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Attributes & ~kKnownAttributes) != 0) {
    return EFI_UNSUPPORTED;
  }
  if ((Attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (Attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  const VariableKey Key{ *Vendor, NameOf (Name) };
  auto It = mVariables.find (Key);
  const bool Append = (Attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // Append describes the operation and not the variable, so it is stripped before attributes are
  // stored or compared; otherwise an append would never match the existing entry.
  const uint32_t Stored = Attributes & ~EFI_VARIABLE_APPEND_WRITE;

  // Attributes of 0 pass here because they ask for a deletion.
  if (runtimeOnly && (Stored & EFI_VARIABLE_RUNTIME_ACCESS) == 0 && Stored != 0) {
    return EFI_INVALID_PARAMETER;
  }

  // Size 0 without append, or no access attributes at all, deletes.
  if ((DataSize == 0 && !Append) || (Stored & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    if (It == mVariables.end ()) {
      return EFI_NOT_FOUND;
    }
    // A deletion with attributes 0 needs no match, but any other value must equal what is stored.
    if (Stored != 0 && It->second.attributes != Stored) {
      return EFI_INVALID_PARAMETER;
    }
    mVariables.erase (It);
    return EFI_SUCCESS;
  }
  if (It != mVariables.end () && It->second.attributes != Stored) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Bytes_ = static_cast<const uint8_t *>(Data);
  // Appending to a variable that does not exist falls through and creates it.
  if (Append && It != mVariables.end ()) {
    It->second.data.insert (It->second.data.end (), Bytes_, Bytes_ + DataSize);
    return EFI_SUCCESS;
  }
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
