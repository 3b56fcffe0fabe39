/*
 * Plays an embedded controller behind I/O ports: the host fills a packet window, writes 0xDA to
 * the status port, polls that port and reads the answer from the same window. The exchange is
 * worked out entirely inside that port write; the delay is just a deadline on the boot's clock,
 * which the status port reports. Process checks the packet, Dispatch picks the command, and I2C
 * pass-through goes on to the controllers in mPds. Configured faults, the boot's fault plan and
 * the rewrite hook then alter the answer in that order, before it is recorded.
 */
#include "EmbeddedController.h"

#include <algorithm>

#include "core/Boot.h"
#include "core/Machine.h"

namespace vk::platform {

namespace {

// EC result codes of the protocol.
constexpr uint16_t kResSuccess          = 0;
constexpr uint16_t kResInvalidCommand   = 1;
constexpr uint16_t kResInvalidParam     = 3;
constexpr uint16_t kResInvalidVersion   = 6;
constexpr uint16_t kResInvalidChecksum  = 7;
constexpr uint16_t kResInvalidHeader    = 12;
constexpr uint16_t kResRequestTruncated = 13;

constexpr uint16_t kStatusPort  = 0x204;
constexpr uint16_t kResultPort  = 0x200;
constexpr uint8_t  kStatusToHost     = 0x01;
constexpr uint8_t  kStatusFromHost   = 0x02;
constexpr uint8_t  kStatusProcessing = 0x04;
constexpr uint8_t  kStatusLastCmd    = 0x08;

// Header and data together fill at most 256 bytes, ports 0x800 to 0x8FF.
constexpr size_t   kHeader   = 8;
constexpr size_t   kMaxData  = 248;

// Not an owner: Bt.owned keeps the object alive, and the atEnd handler clears this pointer.
EmbeddedController *gCurrent = nullptr;

uint16_t Le16 (const uint8_t *P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
void PutLe16 (uint8_t *P, uint16_t V)
{
  P[0] = static_cast<uint8_t>(V);
  P[1] = static_cast<uint8_t>(V >> 8);
}

// Sums modulo 256. A packet is valid when all its bytes, checksum included, add up to 0.
uint8_t Sum (const uint8_t *P, size_t N)
{
  uint8_t S = 0;
  for (size_t I = 0; I < N; I++) {
    S = static_cast<uint8_t>(S + P[I]);
  }
  return S;
}

// The event is created with a null context, so the boot to end is looked up through Boot::Active.
VOID EFIAPI PowerCut (EFI_EVENT, VOID *)
{
  Boot::Active ().End (BootEnd::kColdReboot, "EC cold reboot");
}

}  // namespace

EmbeddedController::EmbeddedController (Boot &Bt, const EcSpec &Desc, const std::vector<PdSpec> &Pds)
  : mBoot (Bt), mSpec (Desc), mFaultSeen (Desc.faults.size (), 0), mNeverIdle (Desc.neverIdle)
{
  for (const PdSpec &P : Pds) {
    mPds.emplace_back (P);
  }
  window[0xE4C] = Desc.powerFlags;
  window[0xF06] = Desc.batteryPercent;
}

// Bt is ignored: the result is the controller attached last, or null once that one's boot has
// ended.
EmbeddedController *EmbeddedController::Of (Boot &Bt)
{
  (void)Bt;
  return gCurrent;
}

bool EmbeddedController::Busy () const
{
  return mNeverIdle || mBoot.clock.Now () < mBusyUntil;
}

// After a command the status reads 0x0A once, then 0x0C while busy and 0x09 when idle; before any
// command an idle controller reads 0.
uint8_t EmbeddedController::Read (uint16_t Port)
{
  if (Port == kStatusPort) {
    statusReads++;
    if (Busy ()) {
      // Polling itself moves the clock, so a host that spins on this port reaches the deadline.
      // The read that crosses it still reports busy.
      mBoot.Advance (kBusyReadNs);
      // The first look after a command sees the byte not yet taken, later
      // ones the EC at work: each bit alone means busy.
      const uint8_t Bit = mFreshCommand ? kStatusFromHost : kStatusProcessing;
      mFreshCommand = false;
      return Bit | (mCommanded ? kStatusLastCmd : 0);
    }
    return mCommanded ? kStatusToHost | kStatusLastCmd : 0;
  }
  if (Port == kResultPort) {
    return mResultByte;
  }
  // Ports 0x800 to 0x9FF map to window offsets 0 to 0x1FF, while 0xE00 and up use the port number
  // as offset, so the two ranges never overlap.
  if (Port >= 0x800 && Port <= 0x9FF) {
    return window[Port - 0x800];
  }
  if (Port >= 0xE00 && Port <= 0xFFF) {
    return window[Port];
  }
  return 0xFF;
}

void EmbeddedController::Write (uint16_t Port, uint8_t Value)
{
  if (Port == kStatusPort) {
    commandWrites++;
    mCommanded = true;
    if (Value == 0xDA) {
      mFreshCommand = true;
      Process ();
    } else {
      // Other command bytes leave the window and the busy deadline alone; the result port alone
      // shows the refusal.
      mResultByte = kResInvalidCommand;
    }
  } else if (Port >= 0x800 && Port <= 0x9FF) {
    window[Port - 0x800] = Value;
  } else if (Port >= 0xE00 && Port <= 0xFFF) {
    window[Port] = Value;
  }
}

void EmbeddedController::Process ()
{
  const uint8_t *Req = window.data ();
  const uint16_t Command = Le16 (Req + 2);
  const uint8_t Version  = Req[4];
  const uint16_t DataLen = Le16 (Req + 6);
  // The length field comes from the host and may claim up to 65535, so the logged part is clipped
  // to the 256-byte packet.
  const size_t ReqLen = kHeader + std::min<size_t> (DataLen, 256 - kHeader);
  const std::string Wire = ToHex (Req, ReqLen);  // before the response overwrites it

  Reply R;
  if (Req[0] != 3) {
    R.result = kResInvalidHeader;
  } else if (DataLen > kMaxData) {
    // Must come before the checksum test, which sums as many bytes as DataLen claims.
    R.result = kResRequestTruncated;
  } else if (Sum (Req, kHeader + DataLen) != 0) {
    R.result = kResInvalidChecksum;
  } else {
    R = Dispatch (Command, Version, Bytes (Req + kHeader, Req + kHeader + DataLen));
  }
  if (R.data.size () > kMaxData) {
    R.data.resize (kMaxData);
  }

  uint8_t Header[kHeader] = { 3, 0, 0, 0, 0, 0, 0, 0 };
  PutLe16 (Header + 2, R.result);
  PutLe16 (Header + 4, static_cast<uint16_t>(R.data.size ()));
  uint8_t ResultByte = static_cast<uint8_t>(R.result);
  uint64_t Busy = mSpec.busyNs;
  bool ChecksumOff = false;

  for (size_t I = 0; I < mSpec.faults.size (); I++) {
    const EcFault &F = mSpec.faults[I];
    if (F.command && *F.command != Command) {
      continue;
    }
    // Counts matching exchanges even when the fault does not fire. With calls = {2}, the first
    // match passes and the second is hit. Several faults can hit one exchange; on the same field
    // the later entry wins.
    const uint64_t Seen = ++mFaultSeen[I];
    if (!F.calls.empty () && std::find (F.calls.begin (), F.calls.end (), Seen) == F.calls.end ()) {
      continue;
    }
    switch (F.kind) {
      case EcFault::Kind::kIdleAfterNs:   Busy = F.value; break;
      case EcFault::Kind::kNeverIdle:     mNeverIdle = true; break;
      case EcFault::Kind::kResultByte:    ResultByte = static_cast<uint8_t>(F.value); break;
      case EcFault::Kind::kStructVersion: Header[0] = static_cast<uint8_t>(F.value); break;
      case EcFault::Kind::kReserved:      PutLe16 (Header + 6, static_cast<uint16_t>(F.value)); break;
      case EcFault::Kind::kDataLen:       PutLe16 (Header + 4, static_cast<uint16_t>(F.value)); break;
      case EcFault::Kind::kBadChecksum:   ChecksumOff = true; break;
      case EcFault::Kind::kResultField:   PutLe16 (Header + 2, static_cast<uint16_t>(F.value)); break;
    }
  }

  // A boot's fault plan can fail any exchange ("EcExchange", size = command).
  if (mBoot.faults.Check ("EcExchange", Command)) {
    // Changes the result port alone; the header's result field was filled in earlier and keeps its
    // value.
    ResultByte = 2;  // EC_RES_ERROR
  }

  std::copy (R.data.begin (), R.data.end (), window.begin () + kHeader);
  std::copy (Header, Header + kHeader, window.begin ());
  // The header copy has just zeroed this byte, so the sum covers the rest of the packet, altered
  // fields included. A success without data sums to 3 and gets 0xFD, or 0xFE when the checksum is
  // to be off.
  window[1] = static_cast<uint8_t>(0 - Sum (window.data (), kHeader + R.data.size ()) + (ChecksumOff ? 1 : 0));
  // Runs after the checksum is set, so a hook that changes the packet must also update byte 1 if
  // the sum is to hold.
  if (mSpec.rewrite) {
    mSpec.rewrite (Command, window.data (), ResultByte);
  }
  mResultByte = ResultByte;
  mBusyUntil  = mBoot.clock.Now () + Busy;

  mBoot.record.List ("ec_exchanges").push_back ({ { "command", Command }, { "version", Version },
                                                   { "request", Wire },
                                                   { "response", ToHex (window.data (), kHeader + R.data.size ()) },
                                                   { "status", ResultByte } });
}

EmbeddedController::Reply EmbeddedController::Dispatch (uint16_t Command, uint8_t Version, const Bytes &Data)
{
  Reply R;
  switch (Command) {
    case 0x0002: {  // EC_CMD_GET_VERSION
      if (Version != 0) {
        R.result = kResInvalidVersion;
        break;
      }
      // Two 32-byte text fields, 32 zero bytes, then a little-endian dword at offset 96. Longer
      // version strings are cut at 32 characters.
      R.data.assign (100, 0);
      std::copy_n (mSpec.versionRo.begin (), std::min<size_t> (mSpec.versionRo.size (), 32), R.data.begin ());
      std::copy_n (mSpec.versionRw.begin (), std::min<size_t> (mSpec.versionRw.size (), 32), R.data.begin () + 32);
      R.data[96] = 1;  // running the read-only image
      break;
    }
    case 0x3E11:
      if (Version != 1) {
        R.result = kResInvalidVersion;
        break;
      }
      R.data = mSpec.answer3E11;
      break;
    // Timer units are 100 ns, hence the division: the default 20000 ns of busy time adds 200
    // units. A repeated request finds mPowerCut set and does not start a second timer.
    case 0x00D2: {  // EC_CMD_REBOOT_EC
      if (Version != 0 || Data.size () < 2) {
        R.result = Version != 0 ? kResInvalidVersion : kResInvalidParam;
        break;
      }
      if (Data[0] != 4) {  // only EC_REBOOT_COLD is modelled
        R.result = kResInvalidParam;
        break;
      }
      // The EC answers, then cuts the power a little later: while the host
      // waits for it.
      if (mPowerCut == nullptr &&
          mBoot.events.Create (EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, PowerCut, nullptr, nullptr, &mPowerCut) == EFI_SUCCESS) {
        (void)mBoot.events.SetTimer (mPowerCut, TimerRelative, (mSpec.busyNs + kColdRebootNs) / 100);
      }
      break;
    }
    case 0x009E:  // EC_CMD_I2C_PASSTHRU
      if (Version != 0) {
        R.result = kResInvalidVersion;
        break;
      }
      R = I2cPassthru (Data);
      break;
    default:
      R.result = kResInvalidCommand;
      break;
  }
  return R;
}

// ec_params_i2c_passthru: port, num_msgs, then num_msgs of (addr_flags, len),
// then the bytes of the write messages in order. The answer carries
// i2c_status, the number of messages done and the bytes read.
EmbeddedController::Reply EmbeddedController::I2cPassthru (const Bytes &Data)
{
  Reply R;
  // The first half guards the read of Data[1] in the second.
  if (Data.size () < 2 || Data.size () < 2 + 4 * size_t (Data[1])) {
    R.result = kResInvalidParam;
    return R;
  }
  const uint8_t Port    = Data[0];
  const uint8_t NumMsgs = Data[1];
  size_t WritePos = 2 + 4 * size_t (NumMsgs);
  size_t ReadTotal = 0;
  // First pass: checks the write lengths against the data and totals the reads before a controller
  // is touched, so a malformed request changes no register.
  for (uint8_t I = 0; I < NumMsgs; I++) {
    const uint16_t Flags = Le16 (&Data[2 + 4 * I]);
    const uint16_t Len   = Le16 (&Data[4 + 4 * I]);
    if ((Flags & 0x8000) != 0) {
      ReadTotal += Len;
    } else if (WritePos + Len > Data.size ()) {
      R.result = kResInvalidParam;
      return R;
    } else {
      WritePos += Len;
    }
  }
  // At least one message means Data[2] to Data[5] exist below. The cap leaves 246 bytes to read
  // after the two status bytes, so Process never has to cut the answer.
  if (NumMsgs == 0 || 2 + ReadTotal > kMaxData) {
    R.result = kResInvalidParam;
    return R;
  }

  // What the transfer is about, for the record: the register offset that the
  // first write message starts with, and the bytes read (or written after it).
  const uint16_t Address = Le16 (&Data[2]) & 0x3FF;
  const size_t DataStart = 2 + 4 * size_t (NumMsgs);
  const bool FirstWrites = (Le16 (&Data[2]) & 0x8000) == 0 && Le16 (&Data[4]) >= 2;
  const uint32_t Register = FirstWrites ? Le16 (&Data[DataStart]) : 0;
  // Reads take precedence; for a pure write the two offset bytes are not counted, so 4 bytes
  // written give 2.
  const size_t Length = ReadTotal != 0 ? ReadTotal : (FirstWrites ? Le16 (&Data[4]) - 2u : 0u);

  // The first message's address selects the controller for the whole transfer; if two share port
  // and address, the later one is used.
  PdController *Pd = nullptr;
  for (PdController &P : mPds) {
    if (P.Port () == Port && P.Address () == Address) {
      Pd = &P;
    }
  }
  // Nobody at the address: the bus NAKs.
  std::optional<PdFault::Kind> Fault = Pd != nullptr ? Pd->NextTransfer () : std::optional<PdFault::Kind> (PdFault::Kind::kNak);
  // ... and any transfer ("I2cTransfer", size = port): the bus NAKs.
  if (mBoot.faults.Check ("I2cTransfer", Port)) {
    Fault = PdFault::Kind::kNak;
  }
  const char *Outcome = "ok";
  uint8_t I2cStatus = 0;
  uint8_t Done = 0;
  Bytes Read;
  if (Fault == PdFault::Kind::kEcError) {
    R.result = 2;  // EC_RES_ERROR
    Outcome = "ec_error";
  } else if (Fault == PdFault::Kind::kNak) {
    // A NAK or timeout still leaves the host command successful: the failure shows in the first
    // data byte, with 0 messages done.
    I2cStatus = 0x01;
    Outcome = "nak";
  } else if (Fault == PdFault::Kind::kTimeout) {
    I2cStatus = 0x02;
    Outcome = "timeout";
  } else {
    // Pd is not null here, since an unmatched address was turned into a NAK. Pointer outlives a
    // message, so a read goes on where the last write stopped: writing 10 00 AA BB stores AA at
    // 0x10 and BB at 0x11, and a following read starts at 0x12.
    uint32_t Pointer = 0;
    size_t Pos = DataStart;
    for (uint8_t I = 0; I < NumMsgs; I++) {
      const uint16_t Flags = Le16 (&Data[2 + 4 * I]);
      const uint16_t Len   = Le16 (&Data[4 + 4 * I]);
      for (uint16_t K = 0; K < Len; K++) {
        if ((Flags & 0x8000) != 0) {
          Read.push_back (Pd->ReadRegister (Pointer++));
        } else if (K == 0) {
          Pointer = Data[Pos++];
        } else if (K == 1) {
          Pointer |= uint32_t (Data[Pos++]) << 8;
        } else {
          Pd->WriteRegister (Pointer++, Data[Pos++]);
        }
      }
      Done++;
    }
    // Drops the last byte read, yet Done still counts all messages and the I2C status stays 0.
    if (Fault == PdFault::Kind::kShortRead && !Read.empty ()) {
      Read.pop_back ();
      Outcome = "short";
    }
  }
  if (R.result == kResSuccess) {
    R.data = { I2cStatus, Done };
    R.data.insert (R.data.end (), Read.begin (), Read.end ());
  }
  // Requests refused as invalid returned earlier and do not appear in this list.
  mBoot.record.List ("i2c_transfers").push_back ({ { "port", Port }, { "address", Address }, { "register", Register },
                                                    { "length", Length }, { "result", Outcome } });
  return R;
}

void AttachEmbeddedController (Boot &Bt)
{
  auto Ec = std::make_shared<EmbeddedController> (Bt, Bt.machine.config.ec, Bt.machine.config.pds);
  EmbeddedController *Raw = Ec.get ();
  Bt.owned.push_back (Ec);
  gCurrent = Raw;
  Bt.atEnd.push_back ([Raw]() {
    // A controller attached in the meantime must not be cleared by the end of an older one.
    if (gCurrent == Raw) {
      gCurrent = nullptr;
    }
  });
  // The access width is ignored: each call moves a single byte. The lambdas hold a raw pointer,
  // which relies on Bt.owned keeping the object.
  auto Read  = [Raw](uint64_t Port, unsigned) -> uint64_t { return Raw->Read (static_cast<uint16_t>(Port)); };
  auto Write = [Raw](uint64_t Port, unsigned, uint64_t Value) { Raw->Write (static_cast<uint16_t>(Port), static_cast<uint8_t>(Value)); };
  Bt.ports.push_back ({ 0x200, 0x200, Read, Write });
  Bt.ports.push_back ({ 0x204, 0x204, Read, Write });
  Bt.ports.push_back ({ 0x800, 0x9FF, Read, Write });
  Bt.ports.push_back ({ 0xE00, 0xFFF, Read, Write });
}

}  // namespace vk::platform
