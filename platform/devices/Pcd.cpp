// EFI_PCD_PROTOCOL over the boot's database. A get, size query or set of a
// token the database does not hold fails the run, as EDK II's DXE PCD driver
// ASSERTs in GetExPcdTokenNumber (a DEBUG image stops there; a RELEASE one
// reads 0 and a set writes through a token number that names nothing). Only
// GetNextToken and GetNextTokenSpace may be asked about any token.
#include "Pcd.h"

#include <cstdio>
#include <memory>

#include "core/Boot.h"

extern "C" {
#include <Protocol/PiPcd.h>
}

namespace vk::platform {

namespace {

// The protocol table and the database share one object, so the single shared pointer that
// AttachPcd puts into Bt.owned keeps both alive. Callers hold raw pointers into it: the installed
// interface, what GetPtr returns and the GUIDs GetNextTokenSpace hands out.
struct PcdState {
  EFI_PCD_PROTOCOL  protocol{};
  PcdDatabase       db;
};

// The protocol's functions receive no This pointer, so this is how they reach the database. It
// does not own the state; AttachPcd sets it and the boot's end clears it.
PcdState *gPcd = nullptr;

// Looks up without creating anything: no active database, a null GUID, an unknown token space and
// an unknown token all give null. Indexing the maps with [] instead would add an empty entry and
// make the token exist from then on.
const Bytes *Find (const EFI_GUID *Guid, UINTN Token)
{
  if (gPcd == nullptr || Guid == nullptr) {
    return nullptr;
  }
  const auto Space = gPcd->db.find (*Guid);
  if (Space == gPcd->db.end ()) {
    return nullptr;
  }
  const auto Entry = Space->second.find (Token);
  return Entry == Space->second.end () ? nullptr : &Entry->second;
}

// The entry of a token the caller asks about; one that does not exist ends
// the run with the message the PCD driver prints before its ASSERT.
Bytes &Require (const EFI_GUID *Guid, UINTN Token, const char *Service)
{
  const Bytes *Entry = Find (Guid, Token);
  if (Entry == nullptr) {
    char Number[24];
    std::snprintf (Number, sizeof (Number), "0x%llX", static_cast<unsigned long long>(Token));
    throw PlatformError (std::string ("PCD database: ") + Service + " of token " + Number + " in token space "
                         + (Guid != nullptr ? GuidToString (*Guid) : std::string ("(null)"))
                         + ", which the database does not hold (EDK II's PCD driver ASSERTs here)");
  }
  // The entry lives in PcdState's own non-const map, so casting const away is legal; it lets
  // getters and setters share one lookup.
  return const_cast<Bytes &>(*Entry);
}

// Copies as many bytes as both the entry and T have, over a zeroed value. On a little-endian host
// an entry of bytes 34 12 reads as 0x34 through Get8 and as 0x00001234 through Get32; an empty
// entry reads 0.
template <typename T>
T GetValue (const EFI_GUID *Guid, UINTN Token)
{
  Boot::Active ().Enter ();
  const Bytes *Entry = &Require (Guid, Token, "Get");
  T Value{};
  if (Entry != nullptr) {
    std::memcpy (&Value, Entry->data (), std::min (sizeof (T), Entry->size ()));
  }
  return Value;
}

// The order of the checks decides the outcome: a null GUID is refused first, then an injected
// "PcdSet" fault returns its status, and only then must the token exist. A faulted set therefore
// leaves the entry as it was, does not end the run for an unknown token and is not recorded.
template <typename T>
EFI_STATUS SetValue (const EFI_GUID *Guid, UINTN Token, T Value)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (auto Fail = Bt.faults.Check ("PcdSet", sizeof (T), Guid)) {
    return *Fail;
  }
  Bytes &Entry = Require (Guid, Token, "Set");
  // The entry takes the width of the set, not the one it had: a 4-byte entry written through Set8
  // is 1 byte long afterwards, and GetSize reports 1.
  Entry.assign (reinterpret_cast<const uint8_t *>(&Value), reinterpret_cast<const uint8_t *>(&Value) + sizeof (T));
  Bt.record.List ("pcd_sets").push_back ({ { "guid", GuidToString (*Guid) }, { "token", Token }, { "value", static_cast<uint64_t>(Value) } });
  return EFI_SUCCESS;
}

// Accepted and ignored, since the database holds one value per token and nothing per SKU.
VOID EFIAPI SetSku (UINTN) {}
UINT8 EFIAPI Get8 (CONST EFI_GUID *G, UINTN T) { return GetValue<UINT8> (G, T); }
UINT16 EFIAPI Get16 (CONST EFI_GUID *G, UINTN T) { return GetValue<UINT16> (G, T); }
UINT32 EFIAPI Get32 (CONST EFI_GUID *G, UINTN T) { return GetValue<UINT32> (G, T); }
UINT64 EFIAPI Get64 (CONST EFI_GUID *G, UINTN T) { return GetValue<UINT64> (G, T); }
BOOLEAN EFIAPI GetBool (CONST EFI_GUID *G, UINTN T) { return GetValue<BOOLEAN> (G, T); }

// Hands out the entry's own bytes, not a copy, so a write through the pointer changes the
// database. A later set that makes the entry grow may move the bytes and leave the pointer stale.
// An empty entry gives null explicitly, because data() of an empty container need not be null.
VOID *EFIAPI GetPtr (CONST EFI_GUID *G, UINTN T)
{
  Boot::Active ().Enter ();
  Bytes &Entry = Require (G, T, "GetPtr");
  return Entry.empty () ? nullptr : Entry.data ();
}

UINTN EFIAPI GetSize (CONST EFI_GUID *G, UINTN T)
{
  Boot::Active ().Enter ();
  return Require (G, T, "GetSize").size ();
}

EFI_STATUS EFIAPI Set8 (CONST EFI_GUID *G, UINTN T, UINT8 V) { return SetValue (G, T, V); }
EFI_STATUS EFIAPI Set16 (CONST EFI_GUID *G, UINTN T, UINT16 V) { return SetValue (G, T, V); }
EFI_STATUS EFIAPI Set32 (CONST EFI_GUID *G, UINTN T, UINT32 V) { return SetValue (G, T, V); }
EFI_STATUS EFIAPI Set64 (CONST EFI_GUID *G, UINTN T, UINT64 V) { return SetValue (G, T, V); }
EFI_STATUS EFIAPI SetBool (CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return SetValue (G, T, V); }

// Replaces the whole entry, which takes the length in *Size; *Size itself is only read. A size of
// 0 is valid even with a null Buffer and empties the entry.
EFI_STATUS EFIAPI SetPtr (CONST EFI_GUID *G, UINTN T, UINTN *Size, VOID *Buffer)
{
  Boot::Active ().Enter ();
  if (G == nullptr || Size == nullptr || (*Size != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *Raw = static_cast<const uint8_t *>(Buffer);
  Require (G, T, "SetPtr").assign (Raw, Raw + *Size);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CallbackOnSet (CONST EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CancelCallback (CONST EFI_GUID *, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }

// Token numbers in ascending order; after the last one the number is 0.
EFI_STATUS EFIAPI GetNextToken (CONST EFI_GUID *Guid, UINTN *TokenNumber)
{
  Boot::Active ().Enter ();
  if (TokenNumber == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const auto Space = gPcd->db.find (*Guid);
  if (Space == gPcd->db.end () || Space->second.empty ()) {
    return EFI_NOT_FOUND;
  }
  const auto &Entries = Space->second;
  // 0 asks for the first token. With tokens 5 and 9 in the space, successive calls turn 0 into 5,
  // 5 into 9 and 9 into 0.
  if (*TokenNumber == 0) {
    *TokenNumber = Entries.begin ()->first;
    return EFI_SUCCESS;
  }
  // A nonzero number must be a token of this space; the search does not go on from the nearest
  // one.
  auto It = Entries.find (*TokenNumber);
  if (It == Entries.end ()) {
    return EFI_NOT_FOUND;
  }
  ++It;
  *TokenNumber = It == Entries.end () ? 0 : It->first;
  return EFI_SUCCESS;
}

// Walks the spaces in the map's key order, starting when *Guid is null. Because upper_bound looks
// for the first key after the given GUID, that GUID need not be in the database. Unlike
// GetNextToken, the end is reported as EFI_NOT_FOUND, with *Guid left unchanged.
EFI_STATUS EFIAPI GetNextTokenSpace (CONST EFI_GUID **Guid)
{
  Boot::Active ().Enter ();
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto It = *Guid == nullptr ? gPcd->db.begin () : gPcd->db.upper_bound (**Guid);
  if (It == gPcd->db.end ()) {
    return EFI_NOT_FOUND;
  }
  *Guid = &It->first;
  return EFI_SUCCESS;
}

}  // namespace

void AttachPcd (Boot &Bt, PcdDatabase Db)
{
  auto State = std::make_shared<PcdState> ();
  State->db = std::move (Db);
  EFI_PCD_PROTOCOL &P = State->protocol;
  P.SetSku = SetSku;
  P.Get8 = Get8;
  P.Get16 = Get16;
  P.Get32 = Get32;
  P.Get64 = Get64;
  P.GetPtr = GetPtr;
  P.GetBool = GetBool;
  P.GetSize = GetSize;
  P.Set8 = Set8;
  P.Set16 = Set16;
  P.Set32 = Set32;
  P.Set64 = Set64;
  P.SetPtr = SetPtr;
  P.SetBool = SetBool;
  P.CallbackOnSet = CallbackOnSet;
  P.CancelCallback = CancelCallback;
  P.GetNextToken = GetNextToken;
  P.GetNextTokenSpace = GetNextTokenSpace;
  // Set before the protocol is installed, so that the functions have a database by the time a
  // caller can find them.
  gPcd = State.get ();
  Bt.owned.push_back (State);
  Bt.atEnd.push_back ([]() { gPcd = nullptr; });
  EFI_HANDLE Handle = nullptr;
  Bt.protocols.Install (&Handle, gEfiPcdProtocolGuid, &State->protocol);
}

// Null before AttachPcd and after the boot's end; the pointer must not be kept beyond the boot
// that owns the database.
const PcdDatabase *ActivePcd ()
{
  return gPcd != nullptr ? &gPcd->db : nullptr;
}

}  // namespace vk::platform
