// The capsule-file record in flash: written before the flash tool runs,
// cleared after, left behind by a run that never returned.
#include "support/Flash.h"
#include <VkFlashNames.h>

namespace vk::test {
namespace {

// Expected value of the driver's mCapsuleRecordArea when the machine keeps its default map; the
// tests also read the mapped flash through it.
constexpr uint64_t kArea = kFlashWindowBase + kRecordAreaOffset;

// Takes the GUID's 16 bytes as they lie in memory, which is the form the record has in flash, so
// that it can be compared byte for byte.
Bytes Marker ()
{
  const auto *Raw = reinterpret_cast<const uint8_t *>(&gCapsuleFileRecordGuid);
  return Bytes (Raw, Raw + 16);
}

// Repeats the alphabet, so a shorter name is always a prefix of a longer one and a cut name can be
// checked against the full one. The letters never collide with the 0 byte before the name or with
// the 0xFF of erased flash.
Bytes NameOf (size_t Size)
{
  Bytes Name (Size);
  for (size_t I = 0; I < Size; I++) {
    Name[I] = static_cast<uint8_t>('A' + I % 26);
  }
  return Name;
}

// Puts the variable straight into the machine's store. The tests call it before RunBoot, so the
// driver finds the name already there.
void SetName (Machine &M, const Bytes &Name)
{
  M.variables.Put (gCapsuleFileNameVariableGuid, vk::names::kCapsuleFileName, 7, Name);
}

void Update (Boot &Bt, bool Record)
{
  Driver (Bt, seam::UpdateCapsuleFileRecord) (Record ? TRUE : FALSE);
}

// The record area's first bytes at the end of the boot, from the report.
Bytes AreaOf (const BootResult &R, size_t Count)
{
  Bytes Area;
  // The report holds the area as a hex string. It can be null when the map gives no record area,
  // and the get would then throw, so a test with such a map checks for null first.
  EXPECT_TRUE (FromHex (R.report["record_area"].get<std::string> (), Area));
  // Count has to stay within the bytes the report holds: a longer count would pad with 0, which
  // matches neither erased flash nor a name.
  Area.resize (Count);
  return Area;
}

// Erased NOR flash reads as all ones; writing can only clear bits from there.
Bytes Erased (size_t Count)
{
  return Bytes (Count, 0xFF);
}

// A is taken by value, so the caller's bytes stay as they are and calls can be nested to build
// marker, 0 byte, name and erased rest in order.
Bytes Concat (Bytes A, const Bytes &B)
{
  A.insert (A.end (), B.begin (), B.end ());
  return A;
}

// Starts the machine with Contents already at the record area, as if an earlier run had left them.
// The bytes behind Contents are expected to read as erased.
MachineConfig WithRecordInFlash (const Bytes &Contents)
{
  MachineConfig Config;
  Config.flash.contents = { { kRecordAreaOffset, Contents } };
  return Config;
}

TEST (CapsuleFileRecord, RecordWithFortyByteName)
{
  Machine M{ MachineConfig{} };
  SetName (M, NameOf (40));
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    EXPECT_EQ (Driver (Bt, seam::mCapsuleRecordArea), kArea);
    Update (Bt, true);
  });
  // 16 + 1 + 40 = 57 bytes, the rest of the block as the erase left it.
  EXPECT_EQ (AreaOf (R, 64), Concat (Concat (Concat (Marker (), Bytes{ 0 }), NameOf (40)), Erased (7)));
  const auto &Ops = R.report["flash_ops"];
  ASSERT_EQ (Ops.size (), 3u);
  EXPECT_EQ (Ops[0], (nlohmann::json{ { "op", "erase" }, { "address", kArea }, { "size", 0x1000 }, { "guarded", true },
                                      { "at_ns", Ops[0]["at_ns"] }, { "status", "EFI_SUCCESS" } }));
  EXPECT_EQ (Ops[1]["address"], kArea);
  EXPECT_EQ (Ops[1]["size"], 16);
  EXPECT_EQ (Ops[2]["address"], kArea + 16);
  EXPECT_EQ (Ops[2]["size"], 41);
  for (const auto &Op : Ops) {
    EXPECT_TRUE (Op["guarded"].get<bool> ());
  }
}

// "CapsuleFileName" is written by software outside the driver and may be of
// any length: the record never reaches past the erased block or the area the
// map gives, whatever the name, and the region behind the area stays intact.
TEST (CapsuleFileRecord, NameIsCutToTheErasedBlock)
{
  // The size of the one erase that a record gets, and so the most that marker, 0 byte and name may
  // fill together.
  constexpr uint64_t kBlock = 0x1000;
  // With a block of 4096 bytes, 16 go to the marker and 1 to the 0 byte, which leaves 4079 for the
  // name. A name of 4079 fits exactly; one of 4080 loses its last byte, so both cases write 4080
  // bytes after the marker. A larger area does not raise the limit, because only one block is
  // erased.
  struct Case {
    const char *name;
    uint64_t    areaSize;
    size_t      nameSize;
    size_t      nameBytesWritten;   // the 0 byte and the name, as written
  } Cases[] = {
    { "fits exactly", kBlock, kBlock - 17, kBlock - 16 },
    { "one byte too long", kBlock, kBlock - 16, kBlock - 16 },
    { "5000 bytes, area of one block", kBlock, 5000, kBlock - 16 },
    { "5000 bytes, larger area", 0x10000, 5000, kBlock - 16 },
    { "area smaller than a block", 0x800, 40, 0 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    // The area ends where the BVDT region begins.
    FlashMapImage Map;
    // The area is placed by its size so that its end touches the BVDT region in every case. In the
    // cases with a one-block area, a single byte too many would land in that region and show.
    Map.flashBase = kFlashWindowBase;
    Map.entries   = { FlashMapEntry{ gCapsuleFileRecordAreaGuid, {}, kBvdtOffset - C.areaSize, C.areaSize, 0 },
                      FlashMapEntry{ gBvdtRegionTypeGuid, {}, kBvdtOffset, kBvdtSize, 0 } };
    MachineConfig Config = WithMap (Map.Build ());
    Machine M{ Config };
    SetName (M, NameOf (C.nameSize));
    const auto *Bvdt = reinterpret_cast<const uint8_t *>(kFlashWindowBase + kBvdtOffset);
    Bytes BvdtBefore;
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
      // Taken inside the boot right before the update, so a difference afterwards can only come
      // from the update.
      BvdtBefore.assign (Bvdt, Bvdt + 256);
      Update (Bt, true);
      EXPECT_EQ (Bytes (Bvdt, Bvdt + 256), BvdtBefore);
      const auto *Area = reinterpret_cast<const uint8_t *>(kFlashWindowBase + kBvdtOffset - C.areaSize);
      // A count of 0 stands for the area that is too small: nothing is written there, so there is
      // no record to compare.
      if (C.nameBytesWritten != 0) {
        EXPECT_EQ (Bytes (Area, Area + 16), Marker ());
        EXPECT_EQ (Area[16], 0);
        Bytes Cut = NameOf (C.nameSize);
        // nameBytesWritten includes the 0 byte in front of the name, hence one less for the name
        // itself.
        Cut.resize (C.nameBytesWritten - 1);
        EXPECT_EQ (Bytes (Area + 17, Area + 16 + C.nameBytesWritten), Cut);
      }
    });
    // Highest end address over all operations. The erase alone already ends at the block's end, so
    // the equality below fails as soon as a write goes further.
    uint64_t Furthest = 0;
    for (const auto &Op : R.report["flash_ops"]) {
      Furthest = std::max<uint64_t> (Furthest, Op["address"].get<uint64_t> () + Op["size"].get<uint64_t> ());
    }
    if (C.nameBytesWritten == 0) {
      // Erasing a whole 0x1000 block from an area of 0x800 would wipe the first 0x800 bytes of the
      // BVDT region, so not even the erase may be issued.
      EXPECT_TRUE (R.report["flash_ops"].empty ());
    } else {
      EXPECT_EQ (Furthest, kFlashWindowBase + kBvdtOffset - C.areaSize + kBlock);
    }
  }
}

// A missing variable and an empty one have to give the same record: the marker alone, without the
// 0 byte that otherwise introduces the name.
TEST (CapsuleFileRecord, MarkerOnlyWithoutUsableName)
{
  struct Case {
    const char            *name;
    std::optional<Bytes>  variable;
  } Cases[] = { { "no variable", std::nullopt }, { "zero-length variable", Bytes{} } };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ MachineConfig{} };
    if (C.variable) {
      SetName (M, *C.variable);
    }
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) { Update (Bt, true); });
    // Byte 16 must still read 0xFF; a 0 there would mean an empty name had been written.
    EXPECT_EQ (AreaOf (R, 32), Concat (Marker (), Erased (16)));
    // The erase and the marker's write; the second write is left out altogether.
    EXPECT_EQ (R.report["flash_ops"].size (), 2u);
  }
}

// NOR writes cannot set bits, so a record may only be written onto a freshly erased block, even if
// the same bytes are there already.
TEST (CapsuleFileRecord, WritingTwiceErasesAgain)
{
  Machine M{ MachineConfig{} };
  SetName (M, NameOf (5));
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    Update (Bt, true);
    Update (Bt, true);
  });
  const auto &Ops = R.report["flash_ops"];
  ASSERT_EQ (Ops.size (), 6u);
  // Operations 0 to 2 belong to the first call, so number 3 is the first one of the second call.
  EXPECT_EQ (Ops[3]["op"], "erase");
  EXPECT_EQ (AreaOf (R, 24), Concat (Concat (Concat (Marker (), Bytes{ 0 }), NameOf (5)), Erased (2)));
}

// Clearing reads the marker first and erases only on a full match; other contents of the area are
// left alone, and a block without a record costs no erase.
TEST (CapsuleFileRecord, ClearErasesOnlyARecord)
{
  const Bytes Name   = Concat (Concat (Marker (), Bytes{ 0 }), NameOf (9));
  struct Case {
    const char  *name;
    Bytes       area;
    size_t      ops;
  } Cases[] = {
    { "record with name", Name, 1 },
    { "marker only", Marker (), 1 },
    { "no record", Bytes{}, 0 },
  };
  std::vector<Case> All (std::begin (Cases), std::end (Cases));
  // First, middle and last byte of the marker, each with one bit flipped, so a comparison that
  // stops short at either end is caught.
  for (size_t Byte : { 0, 7, 15 }) {
    Bytes Near = Marker ();
    Near[Byte] ^= 0x01;
    All.push_back (Case{ "marker off in one byte", Near, 0 });
  }
  for (const Case &C : All) {
    SCOPED_TRACE (C.name);
    Machine M{ WithRecordInFlash (C.area) };
    BootResult R = M.RunBoot ({}, [&](Boot &Bt) { Update (Bt, false); });
    EXPECT_EQ (R.report["flash_ops"].size (), C.ops);
    // Without an erase the planted bytes must still be there. The longest of them has 16 + 1 + 9 =
    // 26 bytes; contents of more than 32 would make the unsigned subtraction wrap.
    EXPECT_EQ (AreaOf (R, 32), C.ops != 0 ? Erased (32) : Concat (C.area, Erased (32 - C.area.size ())));
  }
}

// Conditions under which neither call touches the flash.
TEST (CapsuleFileRecord, NothingTouched)
{
  FlashMapImage NoArea;
  NoArea.flashBase = kFlashWindowBase;
  NoArea.entries   = { FlashMapEntry{ gBvdtRegionTypeGuid, {}, kBvdtOffset, kBvdtSize, 0 } };
  // Each case disturbs either the machine's configuration or the fault plan; everything else,
  // including the old record, is the same for all.
  struct Case {
    const char *name;
    std::function<void (MachineConfig &, BootPlan &)> setUp;
  } Cases[] = {
    { "no record area in the map", [&](MachineConfig &C, BootPlan &) { C.flash.map = NoArea.Build (); } },
    { "no flash device selected", [](MachineConfig &C, BootPlan &) { C.flash.parts.clear (); } },
    { "name buffer not allocated", [](MachineConfig &, BootPlan &P) { P.faults.Add (Fault ("AllocatePool", {}, 12)); } },
    { "erase fails", [](MachineConfig &, BootPlan &P) { P.faults.Add (Fault ("FlashErase", {}, std::nullopt, EFI_DEVICE_ERROR)); } },
    { "part not of type 3", [](MachineConfig &C, BootPlan &) {
        // Only the last argument, the type, differs from what the case needs to be a usable part:
        // writes are supported for type 3 alone, so the record must not be erased either.
        C.flash.parts = { StandardFlashPart (kDefaultPartToken, kStandardDeviceId, 16, 8192, 2) };
      } },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    // An old record is planted so that a wrong erase would be visible. It must survive the write
    // that cannot be finished as well as the clear after it.
    MachineConfig Config = WithRecordInFlash (Concat (Marker (), Bytes{ 0, 'x' }));
    BootPlan Plan;
    C.setUp (Config, Plan);
    Machine M{ Config };
    // The length is tied to the allocation fault above: 11 name bytes and the 0 byte make the 12
    // bytes that the fault is set for. With another length the fault would no longer meet the name
    // buffer.
    SetName (M, NameOf (11));
    BootResult R = M.RunBoot (Plan, [&](Boot &Bt) {
      Update (Bt, true);
      Update (Bt, false);
    });
    size_t Successful = 0;
    for (const auto &Op : R.report["flash_ops"]) {
      // Failed operations are logged as well, as in the case of the failing erase, so the
      // successes are counted and not the entries.
      Successful += Op["status"] == "EFI_SUCCESS";
    }
    EXPECT_EQ (Successful, 0u);
    // Without a record area in the map the report has no bytes to show, and AreaOf would throw on
    // the null.
    if (!R.report["record_area"].is_null ()) {
      EXPECT_EQ (AreaOf (R, 18), Concat (Marker (), Bytes{ 0, 'x' }));   // the old record stays
    }
  }
}

TEST (CapsuleFileRecord, EraseWriteProtocolIsPreferred)
{
  MachineConfig Config;
  Config.flash.eraseWriteProtocol = true;
  Machine M{ Config };
  SetName (M, NameOf (3));
  size_t DriverBracketWrites = 0;
  BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    // Selecting the part at load may already have written arbitration registers, so only the
    // writes added by the update are counted.
    const size_t Before = Bt.record.List ("arbitration_writes").size ();
    Update (Bt, true);
    DriverBracketWrites = Bt.record.List ("arbitration_writes").size () - Before;
  });
  EXPECT_EQ (R.report["flash_ops"].size (), 3u);
  // With the erase and write protocol present, the flash device protocol must not be called at
  // all.
  EXPECT_FALSE (R.report.contains ("flash_device_calls"));
  // The protocol arbitrates on its own; the driver adds nothing.
  EXPECT_EQ (DriverBracketWrites, 0u);
  EXPECT_EQ (AreaOf (R, 20), Concat (Concat (Concat (Marker (), Bytes{ 0 }), NameOf (3)), Erased (0)));
}

TEST (CapsuleFileRecord, GetCapsuleFileName)
{
  Machine M{ MachineConfig{} };
  SetName (M, NameOf (7));
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Get = Driver (Bt, seam::GetCapsuleFileName);
    UINTN Size = 0;
    VOID *Data = nullptr;
    EXPECT_EQ (Get (nullptr, &Data), EFI_INVALID_PARAMETER);
    EXPECT_EQ (Get (&Size, nullptr), EFI_INVALID_PARAMETER);
    ASSERT_EQ (Get (&Size, &Data), EFI_SUCCESS);
    EXPECT_EQ (Size, 7u);
    EXPECT_EQ (Bt.pool.SizeOf (Data), 7u);
    EXPECT_EQ (Bytes (static_cast<uint8_t *>(Data), static_cast<uint8_t *>(Data) + 7), NameOf (7));
    Bt.BootServices ()->FreePool (Data);
    // The record's own buffers are all freed again.
    const size_t Live = Bt.pool.LiveCount ();
    Update (Bt, true);
    EXPECT_EQ (Bt.pool.LiveCount (), Live);
  });
}

// Three boots of one machine share its flash: the first writes the record, the second finds and
// clears it, the third finds the area still erased.
TEST (CapsuleFileRecord, RecordOutlivesTheBoot)
{
  Machine M{ MachineConfig{} };
  SetName (M, NameOf (4));
  BootResult First = M.RunBoot ({}, [&](Boot &Bt) { Update (Bt, true); });
  BootResult Second = M.RunBoot ({}, [&](Boot &Bt) {
    // Checked before the update, which shows that loading the driver leaves a record from an
    // earlier boot in place.
    EXPECT_EQ (Bytes (reinterpret_cast<const uint8_t *>(kArea), reinterpret_cast<const uint8_t *>(kArea) + 16), Marker ());
    Update (Bt, false);
  });
  // No callback here: the driver only loads, and that by itself must not cause a flash operation.
  BootResult Third = M.RunBoot ({});
  EXPECT_EQ (AreaOf (First, 21), Concat (Concat (Marker (), Bytes{ 0 }), NameOf (4)));
  EXPECT_EQ (AreaOf (Second, 32), Erased (32));
  EXPECT_EQ (AreaOf (Third, 32), Erased (32));
  EXPECT_TRUE (Third.report["flash_ops"].empty ());
}

}  // namespace
}  // namespace vk::test
