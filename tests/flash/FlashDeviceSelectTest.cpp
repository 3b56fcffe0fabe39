// Selection of the flash part at load, the range check and the bracket of
// the PSP handshake and SMI control around each flash operation.
#include "support/Flash.h"

namespace vk::test {
namespace {

// An id that the simulated flash does not answer to, unlike kStandardDeviceId; the walk has to
// move on after trying it.
constexpr uint32_t kOtherId = 0x00C22019;

// Collects the device ids in the order in which the driver offered them for recognition, with
// repeats. The report has no such key if nothing was offered, hence the empty array as default.
// The guarded check sits here so that every test using the list also proves that recognition ran
// inside the bracket.
std::vector<uint32_t> RecognisedIds (const nlohmann::json &Report)
{
  std::vector<uint32_t> Ids;
  for (const auto &R : Report.value ("flash_recognitions", nlohmann::json::array ())) {
    EXPECT_TRUE (R["guarded"].get<bool> ());
    Ids.push_back (R["device_id"].get<uint32_t> ());
  }
  return Ids;
}

TEST (FlashDeviceSelect, StandardPartRecord)
{
  Machine M{ MachineConfig{} };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    const FLASH_DEVICE_RECORD *D = SelectedDevice (Bt);
    ASSERT_NE (D, nullptr);
    // The unary plus makes a promoted copy of the field. EXPECT_EQ takes its arguments by
    // reference, which a packed field cannot offer, and a byte then prints as a number if the
    // check fails.
    EXPECT_EQ (+D->DeviceType, 3u);
    EXPECT_EQ (+D->DeviceId, kStandardDeviceId);
    EXPECT_EQ (+D->DeviceId2, 0u);
    EXPECT_EQ (+D->SizeCode, 9);
    EXPECT_STREQ (D->Text1, "Winbond");
    EXPECT_STREQ (D->Text2, "W25Q256JV");
    EXPECT_EQ (+D->BlockSize, 16);
    EXPECT_EQ (+D->BlockCount, 8192);
    EXPECT_EQ (+D->Filler, 0xFFFF);
    ASSERT_NE (D->TypeData, nullptr);
    EXPECT_EQ (D->TypeData->Commands[0], 0x14);
    EXPECT_EQ (D->TypeData->Commands[11], 0x1F);
    // byte 16 bit 0 -> bit 0; byte 20 = 3 -> bits 4-6; byte 21 = 2 -> bits 7-9.
    EXPECT_EQ (+D->TypeData->Options, 0x1u | (3u << 4) | (2u << 7));
    EXPECT_EQ (D->TypeData->Timing[0], 0x20);
    EXPECT_EQ (+D->TypeData->DeviceSize, 0x2000000u);
    EXPECT_EQ (+D->TypeData->Value32, 0x1000u);
    EXPECT_EQ (+D->TypeData->Value36, 0x10000u);
  });
  // One offer is enough, as the default part is recognised at once; its token is then stored as
  // the choice for the next boot.
  EXPECT_EQ (RecognisedIds (R.report), std::vector<uint32_t>{ kStandardDeviceId });
  EXPECT_EQ (StoredChoice (R.report), kDefaultPartToken);
}

// Runs the selection at load against different sets of parts. The stored token is tried first,
// then the others in token order, and the default token comes last whatever its value.
TEST (FlashDeviceSelect, TokenWalk)
{
  // lastChosen and stored are nullopt when the database has no such entry, which differs from an
  // entry holding 0, meaning no choice yet.
  struct Case {
    const char                  *name;
    std::optional<uint32_t>     lastChosen;
    std::vector<FlashPartSpec>  parts;
    bool                        deviceProtocol;
    std::vector<uint32_t>       recognitions;   // device ids offered, in order
    std::optional<uint32_t>     stored;
    uint32_t                    selectedId;     // 0: no record
  };
  FlashPartSpec LongInfo = StandardFlashPart (0x300);
  // One byte more than the standard information; the part is refused before it is offered to the
  // flash.
  LongInfo.info->push_back (0);
  FlashPartSpec LongData = StandardFlashPart (0x300);
  // 65 bytes, one above the limit of 64.
  LongData.typeData->resize (65, 0);
  FlashPartSpec BadType = StandardFlashPart (0x300, kStandardDeviceId, 16, 8192, 4);
  FlashPartSpec NoData  = StandardFlashPart (0x300);
  // Data that is missing altogether refuses a part just as data that is too long does.
  NoData.typeData.reset ();
  // In the case where the stored token fails, kOtherId appears twice in the list: once as the
  // stored choice and once more when the walk reaches 0x100 again. The default token is not tried
  // twice: with nothing recognised, the walk offers 0x100, then the default, and ends. The default
  // is stored even if its part is unusable and no record results.
  const Case Cases[] = {
    { "stored token recognised: nothing else tried", 0x200,
      { StandardFlashPart (0x100, kOtherId), StandardFlashPart (0x200), StandardFlashPart (kDefaultPartToken) }, true,
      { kStandardDeviceId }, 0x200, kStandardDeviceId },
    { "walk in token order to the first recognised", 0,
      { StandardFlashPart (0x100, kOtherId), StandardFlashPart (0x200), StandardFlashPart (kDefaultPartToken, kOtherId) }, true,
      { kOtherId, kStandardDeviceId }, 0x200, kStandardDeviceId },
    { "stored token fails, then the walk", 0x100,
      { StandardFlashPart (0x100, kOtherId), StandardFlashPart (0x200) }, true,
      { kOtherId, kOtherId, kStandardDeviceId }, 0x200, kStandardDeviceId },
    { "nothing recognised: default tried last and stored", 0,
      { StandardFlashPart (0x100, kOtherId), StandardFlashPart (kDefaultPartToken, kOtherId + 1) }, true,
      { kOtherId, kOtherId + 1 }, kDefaultPartToken, kOtherId + 1 },
    // The walk still runs; the choice is not written to a token the
    // database does not hold (EDK II's PCD driver ASSERTs on it).
    { "no entry 0x20000001 at all: the walk, nothing stored", std::nullopt,
      { StandardFlashPart (0x200) }, true, { kStandardDeviceId }, std::nullopt, kStandardDeviceId },
    { "no flash device protocol: default record, unrecognised", 0,
      { StandardFlashPart (0x100), StandardFlashPart (kDefaultPartToken) }, false, {}, kDefaultPartToken, kStandardDeviceId },
    { "device information longer than 16 bytes refused", 0, { LongInfo }, true, {}, kDefaultPartToken, 0 },
    { "type-specific data longer than 64 bytes refused", 0, { LongData }, true, {}, kDefaultPartToken, 0 },
    { "type above 3 refused", 0, { BadType }, true, {}, kDefaultPartToken, 0 },
    { "no type-specific data", 0, { NoData, StandardFlashPart (kDefaultPartToken, kOtherId) }, true, { kOtherId },
      kDefaultPartToken, kOtherId },
    { "no part described at all", 0, {}, true, {}, kDefaultPartToken, 0 },
    // EDK II's PCD driver cannot take a write of a token it does not hold.
    { "no flash-part token space (a platform without these PCDs): nothing stored", std::nullopt, {}, true, {},
      std::nullopt, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.flash.lastChosen          = C.lastChosen;
    Config.flash.parts               = C.parts;
    Config.flash.flashDeviceProtocol = C.deviceProtocol;
    Machine M{ Config };
    // Stays 0 if the driver ends up without a record, which is the value the table uses for that.
    uint32_t Selected = 0;
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      if (const FLASH_DEVICE_RECORD *D = SelectedDevice (Bt)) {
        Selected = D->DeviceId;
      }
    });
    EXPECT_EQ (RecognisedIds (R.report), C.recognitions);
    EXPECT_EQ (StoredChoice (R.report), C.stored);
    EXPECT_EQ (Selected, C.selectedId);
  }
}

// Without the PCD protocol the parts cannot be read at all; the driver still loads and simply has
// no selected device.
TEST (FlashDeviceSelect, NoPcdProtocolLeavesNoPart)
{
  MachineConfig Config;
  Config.flash.pcd = false;
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) { EXPECT_EQ (SelectedDevice (Bt), nullptr); });
}

TEST (FlashDeviceSelect, SizeCodesAndTexts)
{
  // The size code is the base-two logarithm of blockSize times blockCount, less 8. For 16 x 8192
  // the product is 2 to the 17th, so the code is 9; for 2 x 256 it is 2 to the 9th, so the code is
  // 1. A product that is no power of two, such as 16 x 100 = 1600, gives 0xFF, and so does 0.
  struct Case {
    uint16_t  blockSize;
    uint16_t  blockCount;
    uint8_t   sizeCode;
  } Cases[] = { { 16, 8192, 9 }, { 16, 100, 0xFF }, { 2, 256, 1 }, { 16, 16384, 10 }, { 256, 16, 4 }, { 0, 0, 0xFF } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (testing::Message () << C.blockSize << " x " << C.blockCount);
    MachineConfig Config;
    FlashPartSpec Part = StandardFlashPart (kDefaultPartToken, kStandardDeviceId, C.blockSize, C.blockCount);
    Part.text1 = Text ("0123456789abcdef0123456789abcdefTAIL");   // 36 bytes: cut at 32
    // A part without its second text must still give a record, with an empty string in that place.
    Part.text2.reset ();
    Config.flash.parts = { Part };
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      const FLASH_DEVICE_RECORD *D = SelectedDevice (Bt);
      ASSERT_NE (D, nullptr);
      EXPECT_EQ (+D->SizeCode, C.sizeCode);
      // Read with an explicit length, because a text that fills all 32 bytes leaves no room for a
      // terminating 0 among them.
      EXPECT_EQ (std::string (D->Text1, 32), "0123456789abcdef0123456789abcdef");
      EXPECT_EQ (D->Text2[0], 0);
      EXPECT_EQ (+D->Filler, 0xFFFF);
    });
  }
}

TEST (FlashDeviceSelect, RangeCheck)
{
  const uint64_t Base = kFlashWindowBase, Size = kFlashSize;
  struct Case {
    uint64_t    address;
    uint64_t    count;
    EFI_STATUS  expected;
  } Cases[] = {
    { Base + Size - 0x100, 0x100, EFI_SUCCESS },            // ends at the part's last byte
    { Base + Size - 0x100, 0x101, EFI_INVALID_PARAMETER },  // one byte more
    { Base, Size, EFI_SUCCESS },
    { Base, Size + 1, EFI_INVALID_PARAMETER },
    { Base, 0, EFI_INVALID_PARAMETER },
    { 0, 1, EFI_SUCCESS },                                  // an offset into the part
    { Size - 1, 1, EFI_SUCCESS },
    { Size - 1, 2, EFI_INVALID_PARAMETER },
    { Size, 1, EFI_INVALID_PARAMETER },
    { 0x3000000, 1, EFI_INVALID_PARAMETER },                // above the size, below the base
    { 0x100000000ULL + Base, 1, EFI_INVALID_PARAMETER },    // above 4 GiB without the high bits
    { 0xFD00000000ULL | Base, 1, EFI_INVALID_PARAMETER },   // high bits set: its offset is still outside
    { UINT64_MAX, 1, EFI_INVALID_PARAMETER },
  };
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Check = Driver (Bt, seam::FlashRangeCheck);
    for (const Case &C : Cases) {
      EXPECT_EQ (Check (C.address, C.count), C.expected) << std::hex << C.address << " + " << C.count;
    }
  });
}

TEST (FlashDeviceSelect, EraseAndWriteGoThroughProtocolAtMappedAddress)
{
  Machine M{ MachineConfig{} };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    auto *Acquire = Driver (Bt, seam::AcquireFlashAccess);
    auto *Release = Driver (Bt, seam::ReleaseFlashAccess);
    FLASH_DEVICE_RECORD *D = SelectedDevice (Bt);
    // An offset into the part reaches the mapped address.
    Acquire ();
    EXPECT_EQ (Driver (Bt, seam::FlashEraseRange) (D, 0x10000, 0x1000), EFI_SUCCESS);
    Release ();
    UINT8 Data[4] = { 0x12, 0x34, 0x56, 0x78 };
    UINTN Count   = sizeof (Data);
    EXPECT_EQ (Driver (Bt, seam::FlashWriteGuarded) (kFlashWindowBase + 0x10000, Data, &Count, 0x4242),
               EFI_SUCCESS);
    EXPECT_EQ (std::memcmp (reinterpret_cast<const void *>(kFlashWindowBase + 0x10000), Data, 4), 0);
    // NOR: a second write only clears bits.
    UINT8 More[4] = { 0xF0, 0xF0, 0xF0, 0xF0 };
    Count = 4;
    Driver (Bt, seam::FlashWriteGuarded) (kFlashWindowBase + 0x10000, More, &Count, 0);
    EXPECT_EQ (*reinterpret_cast<const UINT8 *>(kFlashWindowBase + 0x10000), 0x10);
    // Outside the part: refused before the protocol sees it.
    Count = 4;
    EXPECT_EQ (Driver (Bt, seam::FlashWriteGuarded) (kFlashWindowBase + kFlashSize - 2, Data, &Count, 0),
               EFI_INVALID_PARAMETER);
  });
  const auto &Ops = R.report["flash_ops"];
  ASSERT_EQ (Ops.size (), 3u);
  EXPECT_EQ (Ops[0]["op"], "erase");
  EXPECT_EQ (Ops[0]["address"], kFlashWindowBase + 0x10000);
  EXPECT_EQ (Ops[1]["op"], "write");
  for (const auto &Op : Ops) {
    EXPECT_TRUE (Op["guarded"].get<bool> ());
  }
  // The caller's second address reaches the protocol unchanged.
  EXPECT_EQ (R.report["flash_device_calls"][1]["caller_address"], 0x4242);
}

TEST (FlashDeviceSelect, WritesNeedTypeThreeAndTheProtocol)
{
  struct Case {
    const char  *name;
    uint8_t     type;
    bool        protocol;
  } Cases[] = { { "type 2", 2, true }, { "no protocol", 3, false } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.flash.parts               = { StandardFlashPart (kDefaultPartToken, kStandardDeviceId, 16, 8192, C.type) };
    Config.flash.flashDeviceProtocol = C.protocol;
    Machine M{ Config };
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      UINT8 Data[2] = {};
      UINTN Count   = 2;
      EXPECT_EQ (Driver (Bt, seam::FlashWriteGuarded) (kFlashWindowBase, Data, &Count, 0), EFI_UNSUPPORTED);
      Driver (Bt, seam::AcquireFlashAccess) ();
      EXPECT_EQ (Driver (Bt, seam::FlashEraseRange) (SelectedDevice (Bt), 0, 0x1000),
                 C.protocol ? EFI_SUCCESS : EFI_UNSUPPORTED);
      Driver (Bt, seam::ReleaseFlashAccess) ();
    });
    EXPECT_EQ (R.report["flash_ops"].size (), C.protocol ? 1u : 0u);
  }
}

// The platform refuses a flash operation outside the bracket and fails the run.
TEST (FlashDeviceSelect, UnguardedEraseFailsTheRun)
{
  Machine M{ MachineConfig{} };
  EXPECT_THROW (M.RunBoot ({}, [&](Boot &Bt) {
                  Driver (Bt, seam::FlashEraseRange) (SelectedDevice (Bt), 0, 0x1000);
                }),
                PlatformError);
}

// The writes of one AcquireFlashAccess / ReleaseFlashAccess pair, in order.
std::vector<std::pair<std::string, uint64_t>> BracketWrites (Machine &M, const std::function<void (Boot &)> &Extra = {},
                                                            uint64_t *PspReads = nullptr)
{
  size_t   Before = 0;
  uint64_t ReadsBefore = 0;
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    Before      = Bt.record.List ("arbitration_writes").size ();
    ReadsBefore = Bt.record.extra.value ("psp_register_reads", uint64_t{ 0 });
    Driver (Bt, seam::AcquireFlashAccess) ();
    if (Extra) {
      Extra (Bt);
    }
    Driver (Bt, seam::ReleaseFlashAccess) ();
  });
  if (PspReads != nullptr) {
    *PspReads = R.report.value ("psp_register_reads", uint64_t{ 0 }) - ReadsBefore;
  }
  std::vector<std::pair<std::string, uint64_t>> Writes;
  const auto &All = R.report["arbitration_writes"];
  for (size_t I = Before; I < All.size (); I++) {
    Writes.emplace_back (All[I]["register"].get<std::string> (), All[I]["value"].get<uint64_t> ());
  }
  return Writes;
}

TEST (FlashDeviceSelect, BracketOrder)
{
  using W = std::vector<std::pair<std::string, uint64_t>>;
  // Taking the flash sets the processor's flag, then hands over the turn, and turns SMIs off once
  // the flash is won. Giving it back runs in reverse, so SMIs are on again before the other side
  // may take the flash.
  const W Full = { { "cpu_flag", 1 }, { "turn", 1 }, { "smi_control", 0x80000000u }, { "smi_control", 0 }, { "cpu_flag", 0 } };
  // What is left when the handshake is skipped: the SMI control is still switched and put back.
  const W SmiOnly = { { "smi_control", 0x80000000u }, { "smi_control", 0 } };
  struct Case {
    const char  *name;
    std::function<void (MachineConfig &)> setUp;
    W           writes;
  } Cases[] = {
    { "handshake, then SMI off; SMI back, then the handshake", [](MachineConfig &) {}, Full },
    { "switch 2 skips the handshake", [](MachineConfig &C) { C.flash.pspSwitch = 2; }, SmiOnly },
    { "switch 3 skips the handshake", [](MachineConfig &C) { C.flash.pspSwitch = 3; }, SmiOnly },
    { "switch 1 keeps it", [](MachineConfig &C) { C.flash.pspSwitch = 1; }, Full },
    { "no PSP base: SMI only", [](MachineConfig &C) { C.flash.psp.baseFound = false; }, SmiOnly },
    { "family 19h: its own register offset", [](MachineConfig &C) {
        // The processor's family is the sum of two fields of this value: 0xF + 0xA = 0x19. The
        // simulated registers are moved to the offset of that family, so the full list of writes
        // appears only if the driver derives the same offset.
        C.flash.psp.cpuid1Eax = 0x00A00F11;
        C.flash.psp.handshakeOffset = 0x10900;
      }, Full },
    { "unlisted family: the default offset", [](MachineConfig &C) { C.flash.psp.cpuid1Eax = 0x00600F12; }, Full },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    C.setUp (Config);
    Machine M{ Config };
    // Counts the register reads of this one pair, without those made at load.
    uint64_t Reads = 0;
    EXPECT_EQ (BracketWrites (M, {}, &Reads), C.writes);
    // Skipped: not even the PSP's flag is read.
    EXPECT_EQ (Reads, C.writes.size () == 2 ? 0u : 1u);
  }
}

TEST (FlashDeviceSelect, SmiControlIsRestoredToWhatItWas)
{
  Machine M{ MachineConfig{} };
  const auto Writes = BracketWrites (M, [](Boot &Bt) {
    // Another owner set a bit between two operations; it survives.
    Bt.MmioWrite (0xFED80298, 4, 0x00000100);
    Driver (Bt, seam::AcquireFlashAccess) ();
  });
  EXPECT_EQ (Writes.back ().first, "cpu_flag");
  EXPECT_EQ (Writes[Writes.size () - 2], (std::pair<std::string, uint64_t>{ "smi_control", 0x100 }));
}

// The PSP holds the flash from power-on; the processor waits its turn.
TEST (FlashDeviceSelect, WaitsWhileThePspHoldsTheFlash)
{
  MachineConfig Config;
  // Three milliseconds, given in nanoseconds.
  Config.flash.psp.holdNs = 3000000;
  Machine M{ Config };
  // No callback is needed: recognising the part at load already has to wait for the flash.
  BootResult R = M.RunBoot ({});
  const auto &Events = R.report["psp_events"];
  ASSERT_GE (Events.size (), 2u);
  EXPECT_EQ (Events[0]["event"], "hold");
  EXPECT_EQ (Events[1]["event"], "release");
  ASSERT_EQ (R.report["flash_recognitions"].size (), 1u);
  // The recognition may not start before the hold is over.
  EXPECT_GE (R.report["flash_recognitions"][0]["at_ns"].get<uint64_t> (), 3000000u);
  // Shows that the driver polled throughout the wait and did not just sleep past it once.
  EXPECT_GT (R.report["psp_register_reads"].get<uint64_t> (), 100u);
}

TEST (FlashDeviceSelect, PspFlagClearEndsTheWaitAtOnce)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    const uint64_t Before = Bt.record.extra.value ("psp_register_reads", uint64_t{ 0 });
    Driver (Bt, seam::AcquireFlashAccess) ();
    // Turn reads 1 (the processor gave it away) but the PSP's flag reads 0
    // first, so one read ends the wait.
    EXPECT_EQ (Bt.record.extra.value ("psp_register_reads", uint64_t{ 0 }) - Before, 1u);
    Driver (Bt, seam::ReleaseFlashAccess) ();
  });
}

// A PSP that never gives the flash up: the processor waits 2.5 s on TimerLib's
// clock, takes its wish back and touches neither the SMI control register
// nor the flash; the guarded write reports the time-out. At load the part
// was recognised by nobody either.
TEST (FlashDeviceSelect, PspThatNeverAnswersTimesOutWithoutFlashAccess)
{
  constexpr uint64_t kWaitNs = 2500000000;
  MachineConfig Config;
  Config.flash.psp.holdNs = 3600000000000ULL;   // an hour
  Machine M{ Config };
  size_t Before = 0;
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    Before = Bt.record.List ("arbitration_writes").size ();
    uint64_t Start = Bt.clock.Now ();
    EXPECT_EQ (Driver (Bt, seam::AcquireFlashAccess) (), EFI_TIMEOUT);
    EXPECT_GE (Bt.clock.Now () - Start, kWaitNs);
    EXPECT_LT (Bt.clock.Now () - Start, kWaitNs + 1000000);
    UINT8 Data[2] = {};
    UINTN Count   = sizeof (Data);
    Start = Bt.clock.Now ();
    EXPECT_EQ (Driver (Bt, seam::FlashWriteGuarded) (kFlashWindowBase, Data, &Count, 0), EFI_TIMEOUT);
    EXPECT_GE (Bt.clock.Now () - Start, kWaitNs);
  });
  const auto &All = R.report["arbitration_writes"];
  std::vector<std::pair<std::string, uint64_t>> Writes;
  for (size_t I = Before; I < All.size (); I++) {
    Writes.emplace_back (All[I]["register"].get<std::string> (), All[I]["value"].get<uint64_t> ());
  }
  const std::vector<std::pair<std::string, uint64_t>> Once = { { "cpu_flag", 1 }, { "turn", 1 }, { "cpu_flag", 0 } };
  std::vector<std::pair<std::string, uint64_t>> Twice = Once;
  Twice.insert (Twice.end (), Once.begin (), Once.end ());
  EXPECT_EQ (Writes, Twice);
  EXPECT_EQ (R.report.value ("flash_ops", nlohmann::json::array ()).size (), 0u);
  EXPECT_EQ (R.report.value ("flash_recognitions", nlohmann::json::array ()).size (), 0u);
  ASSERT_TRUE (R.report.contains ("log_errors"));
  EXPECT_EQ (R.report["log_errors"].back (), "FlashDeviceLib: the PSP kept the flash for 2500000 us: Time out");
}

// A PSP that wants the flash again every millisecond never gets it in the
// middle of one of the driver's operations.
TEST (FlashDeviceSelect, BusyPspNeverOverlapsAnOperation)
{
  MachineConfig Config;
  Config.flash.psp.holdNs         = 400000;
  Config.flash.psp.requestEveryNs = 1000000;
  Machine M{ Config };
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    for (int I = 0; I < 20; I++) {
      UINT8 Byte  = static_cast<UINT8>(I);
      UINTN Count = 1;
      Bt.Advance (300000);
      Driver (Bt, seam::FlashWriteGuarded) (kFlashWindowBase + 0x100000 + I, &Byte, &Count, 0);
    }
  });
  EXPECT_EQ (R.report["flash_ops"].size (), 20u);   // every one guarded, or the platform would have failed the run
  EXPECT_GT (R.report["psp_events"].size (), 10u);
}

}  // namespace
}  // namespace vk::test
