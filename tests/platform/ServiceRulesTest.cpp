// The platform's boot and runtime services against the UEFI rules the driver
// relies on: what a bad or unanswerable request returns, buffers too small
// with the size they need, and when notifications run as the TPL changes.
#include "support/Harness.h"

#include <vector>

extern "C" {
#include <Guid/ImageAuthentication.h>
}

namespace vk::test {
namespace {

// Stands for a protocol that is absent. No case installs it, and one that did would break the rows
// that expect EFI_NOT_FOUND or EFI_UNSUPPORTED for it.
EFI_GUID kUnknownGuid   = { 0x5e1d0f6a, 0x13b2, 0x4c7e, { 0x9a, 0x41, 0x2d, 0x07, 0xc3, 0x88, 0x6b, 0x10 } };
// Serves both as the protocol GUID the cases install and as the vendor GUID of their variables.
// Protocols and variables are looked up through different services, so the two uses do not meet.
EFI_GUID kTestGuid      = { 0x0b7a5c3e, 0x6d21, 0x4f98, { 0x8e, 0x02, 0x71, 0x4a, 0x95, 0xd6, 0x3c, 0x2f } };

// The services take names as non-const CHAR16, so the const of a u"" literal is cast away here.
// The literal stays read-only memory: a service that wrote through the pointer would be undefined
// behaviour.
CHAR16 *Name (const char16_t *Text)
{
  return reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(Text));
}

// A valid notification function for rows that must fail for another reason. With it in place, a
// refused CreateEvent can be blamed on the type or the TPL and not on a missing function.
VOID EFIAPI Nothing (EFI_EVENT, VOID *) {}

// The two service tables as one argument for the table's calls. The pointers are borrowed from a
// Boot, so they are used only inside the body that InFreshBoot runs.
struct Services {
  EFI_BOOT_SERVICES     *bs;
  EFI_RUNTIME_SERVICES  *rt;
};

// What each notification saw: its own name and the TPL it ran at.
struct Ran {
  char       name;
  EFI_TPL    tpl;
  // Lets EXPECT_EQ compare whole vectors of Ran, so a check covers the number of notifications,
  // their order and the TPL of each in one step.
  bool operator== (const Ran &) const = default;
};

// The record all listeners of one boot share. It carries the boot services too, because a
// notification function gets nothing but its context pointer and needs them to learn its TPL or to
// signal.
struct Notes {
  EFI_BOOT_SERVICES  *bs;
  std::vector<Ran>   ran;
};

// The context handed to CreateEvent by address. It must outlive its event, which is why the tests
// keep it in the same scope and close the events before that scope ends.
struct Listener {
  Notes  *notes;
  char   name;
};

// Runs Body in a boot of a fresh machine, with a record of notifications.
void InFreshBoot (const std::function<void (Boot &, Notes &)> &Body)
{
  // A new machine for each call keeps protocols, events and variables of one case out of the next.
  // Several rows install kTestGuid or expect something to be absent, so they would disturb each
  // other on a shared one.
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    // The record lives as long as this one boot, so a body must do its checks on it before
    // returning.
    Notes N{ Bt.BootServices (), {} };
    Body (Bt, N);
  });
}

// Each row makes its request on a boot of its own and returns the status to compare. Set-up steps
// inside the rows use EXPECT and not ASSERT, since a fatal assertion can only stand in a function
// that returns void.
TEST (PlatformServiceRules, BadRequestsAndMissingThingsAnswerAsUefiSays)
{
  struct Case {
    const char                                  *name;
    // Does any set-up the row needs, then returns the status under test. Where more calls follow
    // the tested one, its status is saved first and returned at the end.
    std::function<EFI_STATUS (const Services &)> call;
    EFI_STATUS                                  want;
  };
  // Static, so the lambdas can name it without a capture. Only its address matters: as the
  // interface pointer of installed protocols, and as a pointer that is no event for CloseEvent and
  // SignalEvent.
  static UINT32 Interface = 0;
  const Case Cases[] = {
    { "CreateEvent without an out pointer",
      [](const Services &S) { return S.bs->CreateEvent (0, TPL_CALLBACK, nullptr, nullptr, nullptr); }, EFI_INVALID_PARAMETER },
    { "a notify event without a function",
      [](const Services &S) { EFI_EVENT E; return S.bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &E); },
      EFI_INVALID_PARAMETER },
    { "a notify event at TPL_HIGH_LEVEL",
      [](const Services &S) { EFI_EVENT E; return S.bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Nothing, nullptr, &E); },
      EFI_INVALID_PARAMETER },
    { "a notify event at TPL_APPLICATION",
      [](const Services &S) { EFI_EVENT E; return S.bs->CreateEvent (EVT_NOTIFY_WAIT, TPL_APPLICATION, Nothing, nullptr, &E); },
      EFI_INVALID_PARAMETER },
    { "both notify kinds at once",
      [](const Services &S) {
        // Function and TPL are both valid here, which leaves the combination of the two notify
        // types as the reason for the refusal.
        EFI_EVENT E;
        return S.bs->CreateEvent (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, Nothing, nullptr, &E);
      }, EFI_INVALID_PARAMETER },
    { "SetTimer on an event that is no timer",
      [](const Services &S) {
        EFI_EVENT E;
        EXPECT_EQ (S.bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &E), EFI_SUCCESS);
        // The event was made without EVT_TIMER, and that is what is refused. The time itself is
        // fine: 10 units of 100 ns, so one microsecond.
        return S.bs->SetTimer (E, TimerRelative, 10);
      }, EFI_INVALID_PARAMETER },
    { "CheckEvent on a notify-signal event",
      [](const Services &S) {
        EFI_EVENT E;
        EXPECT_EQ (S.bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Nothing, nullptr, &E), EFI_SUCCESS);
        // UEFI lets CheckEvent look at wait events, timers and plain events, but not at events of
        // type EVT_NOTIFY_SIGNAL, whose signal is taken up by their function.
        return S.bs->CheckEvent (E);
      }, EFI_INVALID_PARAMETER },
    { "CheckEvent on a timer not yet due",
      [](const Services &S) {
        EFI_EVENT E;
        // With no notify type set, the event needs no function and may be passed to CheckEvent, so
        // the answer depends on the timer alone.
        EXPECT_EQ (S.bs->CreateEvent (EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &E), EFI_SUCCESS);
        // 10000000 units of 100 ns make one second. The check follows at once, long before the
        // timer is due.
        EXPECT_EQ (S.bs->SetTimer (E, TimerRelative, 10000000), EFI_SUCCESS);
        return S.bs->CheckEvent (E);
      }, EFI_NOT_READY },
    { "CloseEvent of no event", [](const Services &S) { return S.bs->CloseEvent (&Interface); }, EFI_INVALID_PARAMETER },
    { "SignalEvent of no event", [](const Services &S) { return S.bs->SignalEvent (&Interface); }, EFI_INVALID_PARAMETER },
    { "LocateProtocol of a protocol nobody installed",
      [](const Services &S) { VOID *P = &Interface; return S.bs->LocateProtocol (&kUnknownGuid, nullptr, &P); }, EFI_NOT_FOUND },
    { "LocateProtocol without a GUID",
      [](const Services &S) { VOID *P; return S.bs->LocateProtocol (nullptr, nullptr, &P); }, EFI_INVALID_PARAMETER },
    { "LocateProtocol without an out pointer",
      [](const Services &S) { return S.bs->LocateProtocol (&kUnknownGuid, nullptr, nullptr); }, EFI_INVALID_PARAMETER },
    { "LocateHandleBuffer of a protocol nobody installed",
      [](const Services &S) {
        // Starts at a value other than 0, so the check below proves that the service wrote the
        // count on failure and did not just leave it alone.
        UINTN Count = 7;
        EFI_HANDLE *Handles = nullptr;
        const EFI_STATUS Status = S.bs->LocateHandleBuffer (ByProtocol, &kUnknownGuid, nullptr, &Count, &Handles);
        EXPECT_EQ (Count, 0u);
        EXPECT_EQ (Handles, nullptr);
        return Status;
      }, EFI_NOT_FOUND },
    { "LocateHandleBuffer without a count",
      [](const Services &S) {
        EFI_HANDLE *Handles = nullptr;
        return S.bs->LocateHandleBuffer (ByProtocol, &kUnknownGuid, nullptr, nullptr, &Handles);
      }, EFI_INVALID_PARAMETER },
    { "LocateHandle with too small a buffer gives the size",
      [](const Services &S) {
        // A null handle asks InstallProtocolInterface to create one and store it here. The later
        // comparison with Found needs that value.
        EFI_HANDLE Handle = nullptr;
        EXPECT_EQ (S.bs->InstallProtocolInterface (&Handle, &kTestGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
        // The size is in bytes, not in handles. It goes in as 0 and must come back as room for one
        // handle, since this fresh boot has kTestGuid on one handle only.
        UINTN Size = 0;
        // This is the status the row is about, kept while the next call proves the reported size:
        // the same Size, now updated, must be enough to fetch the handle.
        const EFI_STATUS Status = S.bs->LocateHandle (ByProtocol, &kTestGuid, nullptr, &Size, nullptr);
        EXPECT_EQ (Size, sizeof (EFI_HANDLE));
        EFI_HANDLE Found = nullptr;
        EXPECT_EQ (S.bs->LocateHandle (ByProtocol, &kTestGuid, nullptr, &Size, &Found), EFI_SUCCESS);
        EXPECT_EQ (Found, Handle);
        return Status;
      }, EFI_BUFFER_TOO_SMALL },
    { "a protocol installed twice on one handle",
      [](const Services &S) {
        EFI_HANDLE Handle = nullptr;
        // The first install fills Handle. The second then names an existing handle, where a null
        // one would have created another handle and succeeded.
        EXPECT_EQ (S.bs->InstallProtocolInterface (&Handle, &kTestGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
        return S.bs->InstallProtocolInterface (&Handle, &kTestGuid, EFI_NATIVE_INTERFACE, &Interface);
      }, EFI_INVALID_PARAMETER },
    { "HandleProtocol of a protocol the handle lacks",
      [](const Services &S) {
        EFI_HANDLE Handle = nullptr;
        // The handle must exist and carry some protocol. Otherwise the refusal would be about a
        // bad handle, EFI_INVALID_PARAMETER, and not about a protocol the handle lacks.
        EXPECT_EQ (S.bs->InstallProtocolInterface (&Handle, &kTestGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
        VOID *P = nullptr;
        return S.bs->HandleProtocol (Handle, &kUnknownGuid, &P);
      }, EFI_UNSUPPORTED },
    { "UninstallProtocolInterface of what is not installed",
      [](const Services &S) {
        EFI_HANDLE Handle = nullptr;
        // Installs a different protocol first, so the handle is valid and the GUID is the part
        // that is not found.
        EXPECT_EQ (S.bs->InstallProtocolInterface (&Handle, &kTestGuid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
        return S.bs->UninstallProtocolInterface (Handle, &kUnknownGuid, &Interface);
      }, EFI_NOT_FOUND },
    { "AllocatePool without an out pointer",
      [](const Services &S) { return S.bs->AllocatePool (EfiBootServicesData, 16, nullptr); }, EFI_INVALID_PARAMETER },
    { "AllocatePages of a type past the OS range",
      [](const Services &S) {
        EFI_PHYSICAL_ADDRESS A = 0;
        // UEFI makes the memory types from EfiMaxMemoryType up to 0x6FFFFFFF invalid; higher ones
        // belong to OEMs and OS loaders. One page at any address would otherwise be a request that
        // can be met.
        return S.bs->AllocatePages (AllocateAnyPages, EfiMaxMemoryType, 1, &A);
      }, EFI_INVALID_PARAMETER },
    { "GetVariable of a variable nobody set",
      [](const Services &S) {
        UINT8 Data[4];
        UINTN Size = sizeof (Data);
        return S.rt->GetVariable (Name (u"NoSuchVariable"), &kTestGuid, nullptr, &Size, Data);
      }, EFI_NOT_FOUND },
    { "GetVariable without a name",
      [](const Services &S) {
        UINTN Size = 0;
        // Size 0 with null data is a legal way to ask for a size, so the null name is what must be
        // refused.
        return S.rt->GetVariable (nullptr, &kTestGuid, nullptr, &Size, nullptr);
      }, EFI_INVALID_PARAMETER },
    { "GetVariable with an empty name",
      [](const Services &S) {
        UINTN Size = 0;
        // An empty name is a valid pointer to a name that no variable has, hence EFI_NOT_FOUND
        // where the null name above gives EFI_INVALID_PARAMETER.
        return S.rt->GetVariable (Name (u""), &kTestGuid, nullptr, &Size, nullptr);
      }, EFI_NOT_FOUND },
    { "GetVariable with too small a buffer gives the size and the attributes",
      [](const Services &S) {
        // One byte more than the buffer below holds: the call goes in with Size 4 and must come
        // back with Size 5.
        UINT8 Value[5] = { 1, 2, 3, 4, 5 };
        EXPECT_EQ (S.rt->SetVariable (Name (u"Sized"), &kTestGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof (Value), Value),
                   EFI_SUCCESS);
        UINT8  Data[4]    = {};
        UINTN  Size       = sizeof (Data);
        UINT32 Attributes = 0;
        // Attributes are asked for as well, since they must be reported even though the data does
        // not fit.
        const EFI_STATUS Status = S.rt->GetVariable (Name (u"Sized"), &kTestGuid, &Attributes, &Size, Data);
        EXPECT_EQ (Size, sizeof (Value));
        EXPECT_EQ (Attributes, UINT32 (EFI_VARIABLE_BOOTSERVICE_ACCESS));
        // The stored value begins with 1, so a 0 here shows that the service did not copy the part
        // that would have fitted.
        EXPECT_EQ (Data[0], 0);
        return Status;
      }, EFI_BUFFER_TOO_SMALL },
    { "SetVariable for runtime without boot-services access",
      [](const Services &S) {
        UINT8 Value = 1;
        return S.rt->SetVariable (Name (u"RtOnly"), &kTestGuid, EFI_VARIABLE_RUNTIME_ACCESS, 1, &Value);
      }, EFI_INVALID_PARAMETER },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    // The status is compared inside the boot, while the service tables are still there.
    // SCOPED_TRACE adds the row's name to any failure, those in the row's own set-up included.
    InFreshBoot ([&](Boot &Bt, Notes &) { EXPECT_EQ (C.call ({ Bt.BootServices (), Bt.RuntimeServices () }), C.want); });
  }
}

// Data for a time-based authenticated write: an EFI_VARIABLE_AUTHENTICATION_2
// descriptor whose certificate claims CertLength bytes (the PKCS7 bytes
// here are no signature), then the payload.
Bytes Authenticated (UINT32 CertLength, const Bytes &Payload)
{
  // Zeroing matters beyond tidiness: UEFI wants the pad, nanosecond, time zone and daylight fields
  // of this time stamp to be 0.
  EFI_VARIABLE_AUTHENTICATION_2 Descriptor{};
  Descriptor.TimeStamp.Year                  = 2026;
  Descriptor.TimeStamp.Month                 = 1;
  Descriptor.TimeStamp.Day                   = 1;
  // The length counts from the certificate header, not from the time stamp: 24 bytes of header and
  // type GUID plus the certificate data. With the 32 bytes added below, an honest value is 56.
  Descriptor.AuthInfo.Hdr.dwLength           = CertLength;
  Descriptor.AuthInfo.Hdr.wRevision          = 0x0200;
  Descriptor.AuthInfo.Hdr.wCertificateType   = WIN_CERT_TYPE_EFI_GUID;
  Descriptor.AuthInfo.CertType               = EFI_CERT_TYPE_PKCS7_GUID;
  // The offset of CertData is used because sizeof would also count the array's placeholder byte
  // and any padding. That gives 16 bytes of time stamp and 24 of certificate header, so 40.
  constexpr size_t kFixed = OFFSET_OF (EFI_VARIABLE_AUTHENTICATION_2, AuthInfo.CertData);
  const auto      *Raw    = reinterpret_cast<const uint8_t *>(&Descriptor);
  Bytes Data (Raw, Raw + kFixed);
  Data.resize (kFixed + 32, 0x30);   // the "PKCS7" bytes
  // The payload follows the certificate directly. For a two-byte payload the whole is 40 + 32 + 2
  // = 74 bytes.
  Data.insert (Data.end (), Payload.begin (), Payload.end ());
  return Data;
}

// SetVariable as EDK II 2022.11's variable driver answers it with
// authenticated variables (VariableServiceSetVariable, UpdateVariable and
// AuthVariableLib's ProcessVariable): a rewrite or delete with attributes
// other than the variable's changes nothing, the exceptions being no
// attributes at all and the append bit; an authenticated variable needs a
// verified signature for every change; after ExitBootServices only
// non-volatile runtime variables change.
TEST (PlatformServiceRules, SetVariableAnswersAsEdk2)
{
  constexpr uint32_t NV = EFI_VARIABLE_NON_VOLATILE, BS = EFI_VARIABLE_BOOTSERVICE_ACCESS, RT = EFI_VARIABLE_RUNTIME_ACCESS;
  constexpr uint32_t AT = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, AW = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;
  constexpr uint32_t AP = EFI_VARIABLE_APPEND_WRITE, HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD;
  const Bytes Old{ 1, 2, 3 }, New{ 4, 5 };
  // The claimed length, 24 + 32 = 56, fits the data exactly, so this write is well formed and
  // fails on its signature. The row with 24 + 33 + 2 = 59 claims one byte more than the 58 that
  // follow the time stamp.
  const Bytes Signed = Authenticated (OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertData) + 32, New);
  // What the store must hold after the call. kGone covers a variable that was deleted as well as
  // one that was never created, as when an append of nothing succeeds without a variable.
  enum class After { kUnchanged, kGone, kNew, kAppended };
  // The rows also fix which rule wins when several are broken. RT with the counter-based bit and
  // no BS gives EFI_UNSUPPORTED, so that bit is judged before the missing boot-services access,
  // which by itself gives EFI_INVALID_PARAMETER.
  struct Case {
    const char  *name;
    uint32_t    existing;   // 0: no variable
    bool        runtime;    // after ExitBootServices
    uint32_t    attributes;
    Bytes       data;       // empty: size 0, no data
    EFI_STATUS  want;
    After       after;
  } Cases[] = {
    { "rewrite of an NV+BS variable as NV+BS+RT", NV | BS, false, NV | BS | RT, New, EFI_INVALID_PARAMETER, After::kUnchanged },
    { "delete of an NV+BS variable as NV+BS+RT", NV | BS, false, NV | BS | RT, {}, EFI_INVALID_PARAMETER, After::kUnchanged },
    { "delete of a volatile variable as NV+BS+RT", BS | RT, false, NV | BS | RT, {}, EFI_INVALID_PARAMETER, After::kUnchanged },
    { "delete with no attributes", NV | BS, false, 0, {}, EFI_SUCCESS, After::kGone },
    { "delete with its own attributes", NV | BS, false, NV | BS, {}, EFI_SUCCESS, After::kGone },
    { "append with its own attributes", NV | BS, false, NV | BS | AP, New, EFI_SUCCESS, After::kAppended },
    { "the append bit alone", NV | BS, false, AP, {}, EFI_INVALID_PARAMETER, After::kUnchanged },
    { "append of nothing to no variable", 0, false, NV | BS | AP, {}, EFI_SUCCESS, After::kGone },
    { "rewrite of a time-based authenticated variable as NV+BS+RT", NV | BS | RT | AT, false, NV | BS | RT, New,
      EFI_INVALID_PARAMETER, After::kUnchanged },
    { "delete of it as NV+BS+RT", NV | BS | RT | AT, false, NV | BS | RT, {}, EFI_INVALID_PARAMETER, After::kUnchanged },
    { "delete of it with no attributes", NV | BS | RT | AT, false, 0, {}, EFI_WRITE_PROTECTED, After::kUnchanged },
    { "rewrite of it, signed with a signature that does not verify", NV | BS | RT | AT, false, NV | BS | RT | AT, Signed,
      EFI_SECURITY_VIOLATION, After::kUnchanged },
    { "a time-based authenticated write without a descriptor", 0, false, NV | BS | RT | AT, New, EFI_SECURITY_VIOLATION, After::kGone },
    { "a descriptor whose certificate runs past the data", 0, false, NV | BS | RT | AT,
      Authenticated (OFFSET_OF (WIN_CERTIFICATE_UEFI_GUID, CertData) + 33 + 2, New), EFI_SECURITY_VIOLATION, After::kGone },
    { "a new time-based authenticated variable", 0, false, NV | BS | RT | AT, Signed, EFI_SECURITY_VIOLATION, After::kGone },
    { "a counter-based authenticated write", 0, false, NV | BS | RT | AW, New, EFI_UNSUPPORTED, After::kGone },
    { "both authenticated bits", 0, false, NV | BS | RT | AT | AW, New, EFI_UNSUPPORTED, After::kGone },
    { "runtime access without boot-services access, counter-based", 0, false, RT | AW, New, EFI_UNSUPPORTED, After::kGone },
    { "a reserved attribute bit", 0, false, NV | BS | RT | 0x100, New, EFI_INVALID_PARAMETER, After::kGone },
    { "a hardware error record", 0, false, NV | BS | RT | HR, New, EFI_INVALID_PARAMETER, After::kGone },
    { "non-volatile alone", 0, false, NV, New, EFI_INVALID_PARAMETER, After::kGone },
    { "a delete after ExitBootServices of a boot-services variable", NV | BS, true, 0, {}, EFI_WRITE_PROTECTED, After::kUnchanged },
    { "a rewrite after ExitBootServices of a volatile variable", BS | RT, true, BS | RT, New, EFI_WRITE_PROTECTED, After::kUnchanged },
    { "a new volatile variable after ExitBootServices", 0, true, BS | RT, New, EFI_INVALID_PARAMETER, After::kGone },
    { "a new NV+BS+RT variable after ExitBootServices", 0, true, NV | BS | RT, New, EFI_SUCCESS, After::kNew },
    { "more than QueryVariableInfo's largest variable", 0, false, NV | BS | RT, Bytes (0x10000, 1), EFI_INVALID_PARAMETER, After::kGone },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    InFreshBoot ([&](Boot &Bt, Notes &) {
      if (C.existing != 0) {
        // Puts the variable into the store directly, not through SetVariable. An authenticated
        // variable could not be made that way here, because no data in this test carries a
        // signature that verifies.
        Bt.variables.Put (kTestGuid, u"Var", C.existing, Old);
      }
      // Switched after the set-up and just before the call, so the variable is in place when the
      // store starts to behave as it does after ExitBootServices.
      Bt.variables.runtimeOnly = C.runtime;
      // SetVariable takes a non-const pointer and the row is const, so the call gets a copy.
      Bytes Data = C.data;
      EXPECT_EQ (Bt.RuntimeServices ()->SetVariable (Name (u"Var"), &kTestGuid, C.attributes, Data.size (),
                                                     Data.empty () ? nullptr : Data.data ()),
                 C.want);
      // Switched back before the look-up, so the result is examined in the boot-services state.
      // Boot-services variables must be visible there for the kUnchanged rows.
      Bt.variables.runtimeOnly = false;
      const Variable *V = Bt.variables.Find (kTestGuid, u"Var");
      // A failed ASSERT in this switch returns from the lambda only. It keeps a null V from being
      // read, and the loop goes on with the next row.
      switch (C.after) {
        case After::kGone:
          EXPECT_EQ (V, nullptr);
          break;
        case After::kUnchanged:
          ASSERT_NE (V, nullptr);
          EXPECT_EQ (V->attributes, C.existing);
          EXPECT_EQ (V->data, Old);
          break;
        case After::kNew:
          ASSERT_NE (V, nullptr);
          EXPECT_EQ (V->attributes, C.attributes);
          EXPECT_EQ (V->data, New);
          break;
        case After::kAppended:
          ASSERT_NE (V, nullptr);
          // The append bit describes the call and is not stored: the variable keeps NV+BS although
          // the call passed NV+BS+AP.
          EXPECT_EQ (V->attributes, C.existing);
          EXPECT_EQ (V->data, (Bytes{ 1, 2, 3, 4, 5 }));
          break;
      }
    });
  }
}

// The notification function of the TPL test. It appends its listener's name and TPL to the shared
// record, so the order of the record is the order in which notifications ran.
VOID EFIAPI Record (EFI_EVENT, VOID *Context)
{
  auto *L = static_cast<Listener *>(Context);
  // The TPL a notification runs at is the one RaiseTPL hands back.
  const EFI_TPL Now = L->notes->bs->RaiseTPL (TPL_HIGH_LEVEL);
  // Puts the TPL back before returning. Raising to TPL_HIGH_LEVEL is legal from any level, and
  // going back to Now cannot drop below the level this notification was started at.
  L->notes->bs->RestoreTPL (Now);
  L->notes->ran.push_back ({ L->name, Now });
}

// Events signalled while the TPL is raised run when it drops below theirs,
// highest TPL first, each at its own TPL; one signalled at or below the
// current TPL waits, one above it runs at once.
TEST (PlatformServiceRules, NotificationsRunOnlyBelowTheirTplHighestFirst)
{
  struct Case {
    EFI_TPL           raised;
    std::vector<Ran>  atOnce;   // what ran while raised
    std::vector<Ran>  after;    // what ran on RestoreTPL
  };
  // In numbers the levels are 4, 8, 16 and 31. Raised to 8, the event at 8 is not above the
  // current level and waits, while the one at 16 runs on each of its two signals; the waiting one
  // then runs once on RestoreTPL.
  const Case Cases[] = {
    { TPL_APPLICATION, { { 'c', TPL_CALLBACK }, { 'n', TPL_NOTIFY }, { 'c', TPL_CALLBACK }, { 'n', TPL_NOTIFY } }, {} },
    { TPL_CALLBACK, { { 'n', TPL_NOTIFY }, { 'n', TPL_NOTIFY } }, { { 'c', TPL_CALLBACK } } },
    { TPL_NOTIFY, {}, { { 'n', TPL_NOTIFY }, { 'c', TPL_CALLBACK } } },
    { TPL_HIGH_LEVEL, {}, { { 'n', TPL_NOTIFY }, { 'c', TPL_CALLBACK } } },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.raised);
    InFreshBoot ([&](Boot &, Notes &N) {
      EFI_BOOT_SERVICES *Bs = N.bs;
      Listener Callback{ &N, 'c' };
      Listener Notify{ &N, 'n' };
      EFI_EVENT Low = nullptr;
      EFI_EVENT High = nullptr;
      ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, &Callback, &Low), EFI_SUCCESS);
      ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, Record, &Notify, &High), EFI_SUCCESS);
      // For the first row this raises from TPL_APPLICATION to the same level, which is allowed and
      // changes nothing.
      const EFI_TPL Old = Bs->RaiseTPL (C.raised);
      EXPECT_EQ (Old, TPL_APPLICATION);
      // Signalled twice before it can run, an event runs once; one that ran
      // at once runs again.
      for (int Twice = 0; Twice < 2; Twice++) {
        // The lower event is signalled first. That the held-back rows still expect 'n' before 'c'
        // shows that the TPL decides the order and not the time of the signal.
        EXPECT_EQ (Bs->SignalEvent (Low), EFI_SUCCESS);
        EXPECT_EQ (Bs->SignalEvent (High), EFI_SUCCESS);
      }
      EXPECT_EQ (N.ran, C.atOnce);
      // Emptied so that the second comparison sees just what RestoreTPL let run, and not what ran
      // while the TPL was raised.
      N.ran.clear ();
      // The waiting notifications run inside this call, so the record is complete when it returns.
      Bs->RestoreTPL (Old);
      EXPECT_EQ (N.ran, C.after);
      EXPECT_EQ (Bs->CloseEvent (Low), EFI_SUCCESS);
      EXPECT_EQ (Bs->CloseEvent (High), EFI_SUCCESS);
    });
  }
}

// What EDK II's DXE core ASSERTs on ends the run here: a TPL that RaiseTPL
// would lower or RestoreTPL would raise.
TEST (PlatformServiceRules, TplMovedTheWrongWayEndsTheRun)
{
  struct Case {
    const char                                   *name;
    std::function<void (EFI_BOOT_SERVICES *)>    call;
    // A part of the error's text. It tells the expected stop from a PlatformError raised for some
    // other reason.
    const char                                   *says;
  };
  const Case Cases[] = {
    { "RaiseTPL below the current TPL", [](EFI_BOOT_SERVICES *Bs) {
        // This raise, from 4 to 16, is legal and just prepares the next call, which would go from
        // 16 down to 8.
        Bs->RaiseTPL (TPL_NOTIFY);
        Bs->RaiseTPL (TPL_CALLBACK);
      }, "RaiseTPL to a lower TPL" },
    { "RestoreTPL above the current TPL", [](EFI_BOOT_SERVICES *Bs) { Bs->RestoreTPL (TPL_NOTIFY); },
      "RestoreTPL to a higher TPL" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    try {
      // The error is thrown within the boot and has to pass through RunBoot and InFreshBoot to
      // reach the handler below.
      InFreshBoot ([&](Boot &, Notes &N) { C.call (N.bs); });
      ADD_FAILURE () << "the run went on";
    } catch (const PlatformError &Error) {
      EXPECT_NE (std::string (Error.what ()).find (C.says), std::string::npos) << Error.what ();
    }
  }
}

// The function of a wait event that finds its condition met: it signals the event it was called
// for, so the CheckEvent that started it can report success.
VOID EFIAPI SignalItself (EFI_EVENT Event, VOID *Context)
{
  auto *L = static_cast<Listener *>(Context);
  // The 0 is a filler and no measured TPL; the test using this function looks at the number of
  // entries.
  L->notes->ran.push_back ({ L->name, 0 });
  (void)L->notes->bs->SignalEvent (Event);
}

// As EDK II's CheckEvent: a wait event checked while not signalled has its
// function run, at once when the TPL is below the event's; a signal the
// function gives is what the check reports, and the check consumes it.
TEST (PlatformServiceRules, CheckEventRunsAWaitEventsFunctionBelowItsTpl)
{
  struct Case {
    EFI_TPL     raised;
    EFI_STATUS  first;
    size_t      calls;
  };
  // The event's TPL is 8. At 4 its function runs inside CheckEvent and signals, so the first check
  // succeeds after one call; at 16 it cannot run yet, so the check reports not ready with no call
  // made.
  const Case Cases[] = {
    { TPL_APPLICATION, EFI_SUCCESS, 1 },
    { TPL_NOTIFY, EFI_NOT_READY, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.raised);
    InFreshBoot ([&](Boot &, Notes &N) {
      EFI_BOOT_SERVICES *Bs = N.bs;
      Listener Wait{ &N, 'w' };
      EFI_EVENT Event = nullptr;
      ASSERT_EQ (Bs->CreateEvent (EVT_NOTIFY_WAIT, TPL_CALLBACK, SignalItself, &Wait, &Event), EFI_SUCCESS);
      const EFI_TPL Old = Bs->RaiseTPL (C.raised);
      EXPECT_EQ (Bs->CheckEvent (Event), C.first);
      // Counted before RestoreTPL, because lowering the TPL may let a notification run that was
      // held back, and that would no longer be the work of CheckEvent.
      EXPECT_EQ (N.ran.size (), C.calls);
      Bs->RestoreTPL (Old);
      // Consumed: the next check runs the function again.
      if (C.first == EFI_SUCCESS) {
        // Cleared so that the count below belongs to the second check. Were the signal still set,
        // that check would succeed without a call and the count would be 0.
        N.ran.clear ();
        EXPECT_EQ (Bs->CheckEvent (Event), EFI_SUCCESS);
        EXPECT_EQ (N.ran.size (), 1u);
      }
      EXPECT_EQ (Bs->CloseEvent (Event), EFI_SUCCESS);
    });
  }
}

}  // namespace
}  // namespace vk::test
