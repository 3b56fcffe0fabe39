// The variable library of the loaded driver: direct and routed writes, the
// SMM message byte for byte, and the certificate publication.
#include "support/Harness.h"

#include "core/Smm.h"
#include <VkFlashNames.h>

extern "C" {
#include <Library/SecureFlashVarLib.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmVariable.h>
}

namespace vk::test {
namespace {

using SetFn     = decltype (SetSecureFlashVariable);

// CHAR16 and char16_t are distinct types of the same width, so a u"" literal needs the cast. The
// const is dropped only to fit the driver's signature: the result may point into a literal, so a
// callee must read it and never write through it.
CHAR16 *W (const char16_t *Text)
{
  return reinterpret_cast<CHAR16 *>(const_cast<char16_t *>(Text));
}

// Routing needs both the SMM variable protocol and the write gate; WithoutGateWritesDirectly shows
// that the protocol alone leaves writes direct. The default buffer has room for the message the
// layout test expects: 24 bytes of communicate header plus MessageLength 0x1114E make 0x11166,
// below 0x12000.
MachineConfig Routed (uint64_t BufferSize = 0x12000)
{
  MachineConfig Config;
  Config.smm.variableProtocol = true;
  Config.smm.writeGate        = true;
  Config.smm.commBufferSize   = BufferSize;
  return Config;
}

// A boot that sent no message has no "smm_messages" key, and operator[] on a const json object
// requires the key to exist, so absence is tested first and counts as 0. Callers compare counts
// taken before and after a write, because the driver's entry may have sent messages of its own.
size_t SmmMessages (const BootRecord &Record)
{
  return Record.extra.contains ("smm_messages") ? Record.extra["smm_messages"].size () : 0;
}

TEST (SecureFlashVariables, RoutedWriteMessageLayout)
{
  Machine M{ Routed () };
  M.RunBoot ({}, [](Boot &Bt) {
    uint8_t Data[3] = { 0xA1, 0xB2, 0xC3 };
    EXPECT_EQ (Driver (Bt, seam::SetSecureFlashVariable) (W (u"Ab"), 6, sizeof (Data), Data), EFI_SUCCESS);
    // The buffer is read after the call, so it holds the request together with the status the SMM
    // side wrote back. Offsets used here and in SmmHandlerRejectsBadMessages: communicate GUID 0,
    // MessageLength 16, ReturnStatus 24, Signature 32, Function 36, variable GUID 40, Attributes
    // 56, NameSize 60, DataSize 68, two cleared bytes 76, name 78.
    const uint8_t *Msg = SmmCommBufferData ();
    EXPECT_EQ (std::memcmp (Msg, &gEfiSmmVariableProtocolGuid, 16), 0);
    const uint8_t Expected[] = {
      0x4E, 0x11, 0x01, 0, 0, 0, 0, 0,              // MessageLength 0x1114E
      0, 0, 0, 0, 0, 0, 0, 0,                       // ReturnStatus, as the SMM side left it: success
      'S', 'S', 'V', 'S', 0x21, 0, 0, 0,            // Signature, Function
    };
    EXPECT_EQ (std::memcmp (Msg + 16, Expected, sizeof (Expected)), 0);
    EXPECT_EQ (std::memcmp (Msg + 40, &gSecureFlashInfoGuid, 16), 0);
    // The data starts right behind the name's null, at 78 + NameSize: for "Ab" that is 78 + 6 =
    // 84.
    const uint8_t Tail[] = {
      6, 0, 0, 0,                                   // Attributes
      6, 0, 0, 0, 0, 0, 0, 0,                       // NameSize: "Ab" and its null
      3, 0, 0, 0, 0, 0, 0, 0,                       // DataSize
      0, 0,                                         // cleared
      'A', 0, 'b', 0, 0, 0, 0xA1, 0xB2, 0xC3,
    };
    EXPECT_EQ (std::memcmp (Msg + 56, Tail, sizeof (Tail)), 0);
  });
  const Variable *V = M.variables.Find (gSecureFlashInfoGuid, u"Ab");
  ASSERT_NE (V, nullptr);
  EXPECT_EQ (V->data, (Bytes{ 0xA1, 0xB2, 0xC3 }));
}

TEST (SecureFlashVariables, RoutedWriteReachesStoreAndDeletes)
{
  Machine M{ Routed () };
  M.RunBoot ({}, [](Boot &Bt) {
    auto *Set = Driver (Bt, seam::SetSecureFlashVariable);
    uint8_t Value = 0;
    ASSERT_EQ (Set (W (vk::names::kSecureFlashSetupMode), 6, 1, &Value), EFI_SUCCESS);
    EXPECT_NE (Bt.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashSetupMode), nullptr);
    // Size 0 is a delete, and only then is a null data pointer accepted; RoutedWriteRefusals
    // covers a null pointer with size 4.
    ASSERT_EQ (Set (W (vk::names::kSecureFlashSetupMode), 0, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ (Bt.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashSetupMode), nullptr);
  });
}

// Name of n characters and d data bytes fit exactly when d + 80 + 2n is the buffer size.
TEST (SecureFlashVariables, RoutedWriteSizeLimit)
{
  // The 80 is the 78 bytes before the name plus the name's two-byte null. With n = 4 and d = 100
  // the message needs 188 bytes: a buffer of 188 takes it, and one of 187 is refused before
  // anything is sent.
  const size_t n = 4;
  for (size_t Slack : { 0, 1 }) {
    const size_t d = 100;
    Machine M{ Routed (d + 80 + 2 * n - Slack) };
    M.RunBoot ({}, [&](Boot &Bt) {
      std::vector<uint8_t> Data (d, 0x5A);
      const size_t Before = SmmMessages (Bt.record);
      const EFI_STATUS S = Driver (Bt, seam::SetSecureFlashVariable) (W (u"Name"), 6, d, Data.data ());
      EXPECT_EQ (S, Slack == 0 ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES) << Slack;
      EXPECT_EQ (SmmMessages (Bt.record) - Before, Slack == 0 ? 1u : 0u);
    });
  }
}

TEST (SecureFlashVariables, RoutedWriteRefusals)
{
  struct Case {
    const char *name;
    MachineConfig config;
    UINT32 attributes;
    UINTN size;
    bool data;
    EFI_STATUS expected;
  };
  MachineConfig NullBuffer = Routed ();
  NullBuffer.smm.commBufferNull = true;
  MachineConfig NoCommunication = Routed ();
  NoCommunication.smm.communication = false;
  MachineConfig NoBuffer = Routed ();
  NoBuffer.smm.commBuffer = false;
  // A request that is malformed in itself gives EFI_INVALID_PARAMETER; a sound one for which no
  // usable message buffer or communication can be had gives EFI_OUT_OF_RESOURCES.
  const Case Cases[] = {
    { "append", Routed (), 6 | EFI_VARIABLE_APPEND_WRITE, 1, true, EFI_INVALID_PARAMETER },
    { "size without data", Routed (), 6, 4, false, EFI_INVALID_PARAMETER },
    { "null buffer", NullBuffer, 6, 1, true, EFI_OUT_OF_RESOURCES },
    { "no communication", NoCommunication, 6, 1, true, EFI_OUT_OF_RESOURCES },
    { "no buffer protocol", NoBuffer, 6, 1, true, EFI_OUT_OF_RESOURCES },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ C.config };
    M.RunBoot ({}, [&](Boot &Bt) {
      uint8_t Value = 1;
      const size_t Before = SmmMessages (Bt.record);
      EXPECT_EQ (Driver (Bt, seam::SetSecureFlashVariable) (W (u"X"), C.attributes, C.size, C.data ? &Value : nullptr), C.expected);
      EXPECT_EQ (SmmMessages (Bt.record), Before);
      // A routed write that cannot be sent must not fall back to a direct one, so the store has to
      // stay without the variable.
      EXPECT_EQ (Bt.variables.Find (gSecureFlashInfoGuid, u"X"), nullptr);
    });
  }
}

// A name longer than the message's name field is left out of the message;
// the SMM side finds no terminator and writes nothing.
TEST (SecureFlashVariables, OverlongNameIsNotCopied)
{
  // With its null the name takes 0x11102 bytes. The whole write needs 1 + 80 + 0x11100 = 0x11151
  // bytes, which the enlarged buffer holds, so the size limit is not what refuses it.
  const size_t Chars = 0x8880;
  Machine M{ Routed (0x12000 + 2 * Chars) };
  M.RunBoot ({}, [&](Boot &Bt) {
    std::vector<CHAR16> Name (Chars + 1, u'N');
    Name[Chars] = 0;
    uint8_t Value = 1;
    const size_t Before = SmmMessages (Bt.record);
    EXPECT_EQ (Driver (Bt, seam::SetSecureFlashVariable) (Name.data (), 6, 1, &Value), EFI_INVALID_PARAMETER);
    // The message is still sent: the error is the SMM side's answer, unlike the refusals above,
    // which leave the count unchanged.
    EXPECT_EQ (SmmMessages (Bt.record), Before + 1);
    EXPECT_EQ (Bt.variables.All ().count ({ gSecureFlashInfoGuid, std::u16string (Chars, u'N') }), 0u);
  });
}

TEST (SecureFlashVariables, WithoutGateWritesDirectly)
{
  MachineConfig Config;
  Config.smm.variableProtocol = true;
  Machine M{ Config };
  M.RunBoot ({}, [](Boot &Bt) {
    uint8_t Value = 7;
    EXPECT_EQ (Driver (Bt, seam::SetSecureFlashVariable) (W (u"Direct"), 6, 1, &Value), EFI_SUCCESS);
    EXPECT_EQ (SmmMessages (Bt.record), 0u);  // the entry's own writes went direct too
    ASSERT_NE (Bt.variables.Find (gSecureFlashInfoGuid, u"Direct"), nullptr);
  });
}

TEST (SecureFlashVariables, NoWritesAfterExitBootServices)
{
  Machine M{ Routed () };
  M.RunBoot ({}, [](Boot &Bt) {
    Bt.ExitBootServices ();
    // Both counts are taken after ExitBootServices, so the checks below show that the late write
    // used neither the variable services nor an SMM message. The default array covers a boot that
    // recorded no variable call.
    const size_t Before = Bt.record.extra.value ("variable_calls", nlohmann::json::array ()).size ();
    const size_t Messages = SmmMessages (Bt.record);
    uint8_t Value = 7;
    EXPECT_EQ (Driver (Bt, seam::SetSecureFlashVariable) (W (u"Late"), 6, 1, &Value), EFI_UNSUPPORTED);
    EXPECT_EQ (Bt.record.extra.value ("variable_calls", nlohmann::json::array ()).size (), Before);
    EXPECT_EQ (SmmMessages (Bt.record), Messages);
  });
}

// The SMM side checks the message before it touches the store.
TEST (SecureFlashVariables, SmmHandlerRejectsBadMessages)
{
  Machine M{ Routed () };
  M.RunBoot ({}, [](Boot &Bt) {
    auto *Set = Driver (Bt, seam::SetSecureFlashVariable);
    uint8_t Value = 1;
    ASSERT_EQ (Set (W (u"Ok"), 6, 1, &Value), EFI_SUCCESS);
    // Replay the message with broken sizes through the communication protocol.
    std::vector<EFI_HANDLE> Handles = Bt.protocols.HandlesWith (&gEfiSmmCommunicationProtocolGuid);
    ASSERT_EQ (Handles.size (), 1u);
    EFI_SMM_COMMUNICATION_PROTOCOL *Comm = nullptr;
    Bt.protocols.Get (Handles[0], gEfiSmmCommunicationProtocolGuid, reinterpret_cast<void **>(&Comm));
    // The cases edit the last accepted message in place, so everything but the broken field and
    // the name stays as the driver built it.
    auto *Msg = const_cast<uint8_t *>(SmmCommBufferData ());
    struct Case {
      const char *name;
      size_t      offset;
      uint64_t    value;
    } Cases[] = {
      { "name size odd", 60, 5 }, { "name size huge", 60, 1ULL << 40 }, { "data past message", 68, 0x1114E },
      { "no terminator", 60, 4 },
    };
    for (const Case &C : Cases) {
      SCOPED_TRACE (C.name);
      uint64_t Saved[2];
      std::memcpy (Saved, Msg + 60, 16);
      std::memcpy (Msg + C.offset, &C.value, 8);
      // This overwrites the two characters of "Ok" but not the null at offset 82. A NameSize of 4
      // therefore covers only 'x' bytes and ends before the null, which makes the "no terminator"
      // case.
      std::memset (Msg + 78, 'x', 4);
      // Deletes what the accepted write created; otherwise the lookup below would find that old
      // variable.
      Bt.variables.Set (W (u"Ok"), &gSecureFlashInfoGuid, 0, 0, nullptr);
      UINTN Size = 0x12000;
      Comm->Communicate (Comm, Msg, &Size);
      EFI_STATUS Result;
      // The handler's verdict travels inside the message, in ReturnStatus at offset 24, not in
      // what Communicate returns.
      std::memcpy (&Result, Msg + 24, 8);
      EXPECT_EQ (Result, EFI_INVALID_PARAMETER);
      EXPECT_EQ (Bt.variables.Find (gSecureFlashInfoGuid, u"Ok"), nullptr);
      // Restores NameSize and DataSize, so that each case starts from valid sizes and breaks one
      // of them.
      std::memcpy (Msg + 60, Saved, 16);
    }
  });
}

TEST (SecureFlashVariables, PublishCertificate)
{
  MachineConfig Config;
  FirmwareVolumeSpec Empty;
  FirmwareVolumeSpec WithCert;
  WithCert.files.push_back (FvFile{ gSecureFlashCertFileGuid, { FvSection{ EFI_SECTION_RAW, Bytes{ 1, 2, 3, 4, 5 } } } });
  // The volume without the file comes first, so the search has to go on past it to reach the
  // certificate.
  Config.volumes = { Empty, WithCert };
  Machine M{ Config };
  M.RunBoot ({}, [](Boot &Bt) {
    EXPECT_EQ (Driver (Bt, seam::PublishSecureFlashCert) (), EFI_SUCCESS);
    const Variable *V = Bt.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashCertData);
    ASSERT_NE (V, nullptr);
    EXPECT_EQ (V->attributes, 6u);
    EXPECT_EQ (V->data, (Bytes{ 1, 2, 3, 4, 5 }));
  });

  Machine Without{ MachineConfig{} };
  Without.RunBoot ({}, [](Boot &Bt) {
    // A value left from earlier must not survive a failed search: publishing without a certificate
    // file deletes the variable as well as returning EFI_NOT_FOUND.
    Bt.variables.Put (gSecureFlashInfoGuid, vk::names::kSecureFlashCertData, 6, Bytes{ 9 });
    EXPECT_EQ (Driver (Bt, seam::PublishSecureFlashCert) (), EFI_NOT_FOUND);
    EXPECT_EQ (Bt.variables.Find (gSecureFlashInfoGuid, vk::names::kSecureFlashCertData), nullptr);
  });
}

}  // namespace
}  // namespace vk::test
