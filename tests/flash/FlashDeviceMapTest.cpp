// The flash device map as the driver finds, checks, publishes and reads it.
#include "support/Flash.h"

namespace vk::test {
namespace {

// Short form for the expected addresses below, which are all this base plus an offset, adjusted
// where the map asks for it.
constexpr uint64_t kBase = kFlashWindowBase;

// A valid map for the tests to start from. Each test changes a field or adds an entry in its own
// copy before Build. The two regions lie far apart, at 0x100000 and 0x1F00000, so that an AUTOPAD
// entry at 0x800000 falls between them.
FlashMapImage TwoRegions ()
{
  FlashMapImage Map;
  Map.flashBase = kBase;
  Map.entries   = { FlashMapEntry{ gBvdtRegionTypeGuid, {}, 0x100000, 0x10000, 0 },
                    FlashMapEntry{ gCapsuleFileRecordAreaGuid, {}, 0x1F00000, 0x10000, 0 } };
  return Map;
}

TEST (FlashDeviceMap, StandardMachineFindsBvdtAndPublishesCopy)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    UINT64 Address = 0, Size = 0;
    ASSERT_EQ (Driver (Bt, seam::GetFlashBvdtRegion) (&Address, &Size), EFI_SUCCESS);
    EXPECT_EQ (Address, kBase + kBvdtOffset);
    EXPECT_EQ (Size, kBvdtSize);
    // The installed version is read straight from the memory-mapped part.
    EXPECT_STREQ (reinterpret_cast<const char *>(Address + 14), "VK.01.00.0001");
    EXPECT_EQ (Driver (Bt, seam::GetFlashBvdtRegion) (nullptr, nullptr), EFI_SUCCESS);

    void *Published = nullptr;
    ASSERT_EQ (Bt.protocols.HandlesWith (&gFlashDeviceMapProtocolGuid).size (), 1u);
    Bt.protocols.Get (Bt.protocols.HandlesWith (&gFlashDeviceMapProtocolGuid)[0], gFlashDeviceMapProtocolGuid, &Published);
    EXPECT_EQ (Driver (Bt, seam::mFlashDeviceMap), Published);
    EXPECT_TRUE (Bt.pool.Owns (Published));
    EXPECT_EQ (Bt.pool.SizeOf (Published), StandardFlashMap ().size ());
  });
}

// Region addresses through the map's flash base and its AUTOPAD entries.
TEST (FlashDeviceMap, RegionAddresses)
{
  // Expected addresses are written out as sums, so each case shows which base, offset and padding
  // went into them.
  struct Case {
    const char     *name;
    FlashMapImage  map;
    uint64_t       bvdt;     // expected address of the BVDT region, 0: not found
    uint64_t       record;   // expected address of the record area
  };
  FlashMapImage Pad = TwoRegions ();
  // The pad covers 0x800000 onwards with a size of 0x200000. The BVDT region at 0x100000 lies
  // below it and moves down by 0x200000; the record area at 0x1F00000 lies above it and keeps base
  // plus offset.
  Pad.entries.insert (Pad.entries.begin () + 1, AutoPadEntry (0x800000, 0x200000));
  FlashMapImage PadFirst = TwoRegions ();
  // The boundary of the comparison: a pad that starts exactly where the region starts does not
  // move it, so only a pad at a higher offset counts.
  PadFirst.entries.push_back (AutoPadEntry (0x100000, 0x40000));  // at the BVDT region's own offset
  FlashMapImage Skipped = TwoRegions ();
  // Attribute bit 0x2 takes an entry out of the lookup. This one comes first and has the right
  // type, so a lookup that ignored the bit would return offset 0x5000 in place of 0x100000.
  Skipped.entries.insert (Skipped.entries.begin (), FlashMapEntry{ gBvdtRegionTypeGuid, {}, 0x5000, 0x1000, 0x2 });
  FlashMapImage OtherBase = TwoRegions ();
  // A base other than the window's shows that addresses are built from the map's own header and
  // not from a constant.
  OtherBase.flashBase = kBase - 0x1000000;
  FlashMapImage WideEntries = TwoRegions ();
  // The standard layout has a header of 28 bytes and entries of 52. Here the entries start at 40
  // and are 64 apart, so the reader has to take both numbers from the header.
  WideEntries.entrySize     = 64;
  WideEntries.entriesOffset = 40;
  // An AUTOPAD-typed entry without the skip bit is an ordinary region.
  FlashMapImage NotPad = TwoRegions ();
  // Same type and offsets as the pad that moves the BVDT region, but with the attributes cleared;
  // the region must then stay where it is.
  FlashMapEntry Loose  = AutoPadEntry (0x800000, 0x200000);
  Loose.attributes     = 0;
  NotPad.entries.push_back (Loose);

  const Case Cases[] = {
    { "no AUTOPAD: base plus offset", TwoRegions (), kBase + 0x100000, kBase + 0x1F00000 },
    { "AUTOPAD between: below it less its size, above it unchanged", Pad, kBase + 0x100000 - 0x200000, kBase + 0x1F00000 },
    { "AUTOPAD at the region's offset counts as below", PadFirst, kBase + 0x100000, kBase + 0x1F00000 },
    { "first entry of the type skipped", Skipped, kBase + 0x100000, kBase + 0x1F00000 },
    { "the map's own flash base", OtherBase, kBase - 0x1000000 + 0x100000, kBase - 0x1000000 + 0x1F00000 },
    { "wider entries further in", WideEntries, kBase + 0x100000, kBase + 0x1F00000 },
    { "AUTOPAD type without the skip bit", NotPad, kBase + 0x100000, kBase + 0x1F00000 },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    // A machine of its own for each case, since the driver reads the map while it loads.
    Machine M{ WithMap (C.map.Build ()) };
    M.RunBoot ({}, [&](Boot &Bt) {
      const Region Bvdt = FindRegion (Bt, gBvdtRegionTypeGuid);
      EXPECT_EQ (Bvdt.status, EFI_SUCCESS);
      EXPECT_EQ (Bvdt.address, C.bvdt);
      EXPECT_EQ (FindRegion (Bt, gCapsuleFileRecordAreaGuid).address, C.record);
    });
  }
}

// Maps that are kept but that no lookup may use.
TEST (FlashDeviceMap, UnusableMaps)
{
  struct Case {
    const char     *name;
    FlashMapImage  map;
    EFI_STATUS     entryStatus;   // FdmGetEntry
    uint64_t       base;          // FdmGetBaseAddress
  };
  FlashMapImage BadSignature = TwoRegions ();
  BadSignature.signature     = SIGNATURE_32 ('Q', 'F', 'D', 'N');
  FlashMapImage BadChecksum  = TwoRegions ();
  BadChecksum.checksumSkew   = 1;
  FlashMapImage ZeroStride   = TwoRegions ();
  ZeroStride.entrySize       = 0;
  FlashMapImage EntriesPast  = TwoRegions ();
  EntriesPast.entriesOffset  = 0x1000;
  EntriesPast.mapLength      = 0x100;
  FlashMapImage CutEntry     = TwoRegions ();
  CutEntry.mapLength         = 28 + 52 + 30;   // the second entry starts inside the map and ends past it

  const Case Cases[] = {
    { "signature wrong", BadSignature, EFI_NOT_FOUND, 0 },
    { "checksum off by one", BadChecksum, EFI_SECURITY_VIOLATION, kBase },
    { "entry size 0", ZeroStride, EFI_NOT_FOUND, kBase },
    { "entries offset past the map", EntriesPast, EFI_NOT_FOUND, kBase },
    { "last entry runs past the map", CutEntry, EFI_NOT_FOUND, kBase },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    Machine M{ WithMap (C.map.Build ()) };
    M.RunBoot ({}, [&](Boot &Bt) {
      // Kept and published all the same.
      EXPECT_EQ (Bt.protocols.HandlesWith (&gFlashDeviceMapProtocolGuid).size (), 1u);
      EXPECT_EQ (FindRegion (Bt, gBvdtRegionTypeGuid).status, EFI_NOT_FOUND);
      EXPECT_EQ (Driver (Bt, seam::GetFlashBvdtRegion) (nullptr, nullptr), EFI_NOT_FOUND);
      EXPECT_EQ (Driver (Bt, seam::FdmGetBaseAddress) (), C.base);
      EFI_GUID Type = gBvdtRegionTypeGuid;
      UINT8    Id[16];
      UINT64   Offset = 1, Size = 1;
      UINT32   Attributes = 1;
      EXPECT_EQ (Driver (Bt, seam::FdmGetEntry) (&Type, 1, Id, &Offset, &Size, &Attributes), C.entryStatus);
      EXPECT_EQ (Offset + Size + Attributes, 0u);
      EXPECT_EQ (Driver (Bt, seam::FdmGetRegionAddress) (0x100000), 0u);
    });
  }
}

TEST (FlashDeviceMap, EntryInstances)
{
  FlashMapImage Map = TwoRegions ();
  Map.entries.push_back (FlashMapEntry{ gBvdtRegionTypeGuid, { 7, 7 }, 0x200000, 0x2000, 0x1 });
  Machine M{ WithMap (Map.Build ()) };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *GetEntry = Driver (Bt, seam::FdmGetEntry);
    EFI_GUID Type = gBvdtRegionTypeGuid;
    UINT8    Id[16]{};
    UINT64   Offset = 0, Size = 0;
    UINT32   Attributes = 0;
    EXPECT_EQ (GetEntry (&Type, 0, Id, &Offset, &Size, &Attributes), EFI_INVALID_PARAMETER);
    ASSERT_EQ (GetEntry (&Type, 2, Id, &Offset, &Size, &Attributes), EFI_SUCCESS);
    EXPECT_EQ (Offset, 0x200000u);
    EXPECT_EQ (Size, 0x2000u);
    EXPECT_EQ (Attributes, 1u);
    EXPECT_EQ (Id[0], 7);
    EXPECT_EQ (GetEntry (&Type, 3, Id, &Offset, &Size, &Attributes), EFI_NOT_FOUND);
    EFI_GUID Absent = gSecureFlashInfoGuid;
    EXPECT_EQ (FindRegion (Bt, Absent).status, EFI_NOT_FOUND);
  });
}

TEST (FlashDeviceMap, LastOfTwoGuidHobsIsUsed)
{
  FlashMapImage First = TwoRegions ();
  // The two maps differ only in their flash base, so the address found tells which of them is in
  // use.
  First.flashBase     = kBase - 0x4000000;
  MachineConfig Config = WithMap (TwoRegions ().Build ());
  Config.flash.earlierMapHobs.push_back (First.Build ());
  Machine M{ Config };
  // Had the earlier HOB won, the result would be 0x4000000 lower.
  M.RunBoot ({}, [&](Boot &Bt) { EXPECT_EQ (FindRegion (Bt, gBvdtRegionTypeGuid).address, kBase + 0x100000); });
}

// Where the map comes from in recovery boots and what happens without one.
TEST (FlashDeviceMap, Sources)
{
  struct Case {
    const char           *name;
    EFI_BOOT_MODE        bootMode;
    FlashSpec::MapVia    via;
    std::optional<uint64_t> address;
    bool                 found;
  };
  const Case Cases[] = {
    { "recovery: pointer HOB into flash", BOOT_IN_RECOVERY_MODE, FlashSpec::MapVia::kPointerHob, std::nullopt, true },
    { "recovery: PCD", BOOT_IN_RECOVERY_MODE, FlashSpec::MapVia::kPcd, std::nullopt, true },
    { "recovery: pointer HOB of 0", BOOT_IN_RECOVERY_MODE, FlashSpec::MapVia::kPointerHob, 0, false },
    { "recovery: nothing", BOOT_IN_RECOVERY_MODE, FlashSpec::MapVia::kNone, std::nullopt, false },
    { "normal boot: the pointer HOB is not looked at", BOOT_WITH_FULL_CONFIGURATION, FlashSpec::MapVia::kPointerHob, std::nullopt, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    MachineConfig Config;
    Config.bootMode        = C.bootMode;
    Config.flash.mapVia    = C.via;
    Config.flash.mapAddress = C.address;
    Machine M{ Config };
    M.RunBoot ({}, [&](Boot &Bt) {
      EXPECT_EQ (FindRegion (Bt, gBvdtRegionTypeGuid).address, C.found ? kBase + kBvdtOffset : 0);
      EXPECT_EQ (Bt.protocols.HandlesWith (&gFlashDeviceMapProtocolGuid).size (), C.found ? 1u : 0u);
      if (C.found) {
        // The copy, not the map in flash, is in use.
        EXPECT_NE (Driver (Bt, seam::mFlashDeviceMap), reinterpret_cast<void *>(kBase + kMapOffset));
      }
      // No map is a normal boot: EDK II's constructor chain halts a DEBUG
      // build on a constructor's error.
      EXPECT_EQ (Driver (Bt, seam::FlashDeviceMapConstructor) (nullptr, nullptr), EFI_SUCCESS);
    });
  }
}

// If the protocol is already installed, the driver uses the map it finds there and installs none
// of its own.
TEST (FlashDeviceMap, AdoptsCopyPublishedByAnotherDriver)
{
  FlashMapImage Theirs = TwoRegions ();
  // Distinguishes the published map from the machine's own one, which would place the BVDT region
  // relative to kBase.
  Theirs.flashBase     = kBase - 0x2000000;
  MachineConfig Config;
  Config.flash.publishedMap = Theirs.Build ();
  Machine M{ Config };
  M.RunBoot ({}, [&](Boot &Bt) {
    // Still the single handle of the other driver.
    EXPECT_EQ (Bt.protocols.HandlesWith (&gFlashDeviceMapProtocolGuid).size (), 1u);
    EXPECT_EQ (FindRegion (Bt, gBvdtRegionTypeGuid).address, kBase - 0x2000000 + 0x100000);
  });
}

TEST (FlashDeviceMap, FailedCopyKeepsHobMapUnpublished)
{
  BootPlan Plan;
  Plan.faults.Add (Fault ("AllocatePool", { 1 }, StandardFlashMap ().size ()));
  Machine M{ MachineConfig{} };
  M.RunBoot (Plan, [&](Boot &Bt) {
    EXPECT_TRUE (Bt.protocols.HandlesWith (&gFlashDeviceMapProtocolGuid).empty ());
    EXPECT_FALSE (Bt.pool.Owns (Driver (Bt, seam::mFlashDeviceMap)));
    EXPECT_EQ (FindRegion (Bt, gBvdtRegionTypeGuid).address, kBase + kBvdtOffset);
  });
}

// A map whose header claims more bytes than its HOB holds would make the copy
// read past the HOB; it is not used.
TEST (FlashDeviceMap, MapLongerThanItsHobIsRefused)
{
  FlashMapImage Map = TwoRegions ();
  Map.mapLength     = 0x10000;
  Machine M{ WithMap (Map.Build ()) };
  M.RunBoot ({}, [&](Boot &Bt) {
    EXPECT_EQ (Driver (Bt, seam::mFlashDeviceMap), nullptr);
    EXPECT_TRUE (Bt.protocols.HandlesWith (&gFlashDeviceMapProtocolGuid).empty ());
    EXPECT_EQ (FindRegion (Bt, gBvdtRegionTypeGuid).status, EFI_NOT_FOUND);
  });
}

// A map HOB without data: nothing to read, no region, and the boot goes on.
TEST (FlashDeviceMap, EmptyMapHob)
{
  Machine M{ WithMap (Bytes{}) };
  const BootResult R = M.RunBoot ({}, [&](Boot &Bt) {
    EXPECT_EQ (FindRegion (Bt, gBvdtRegionTypeGuid).status, EFI_NOT_FOUND);
    EXPECT_EQ (Driver (Bt, seam::GetFlashBvdtRegion) (nullptr, nullptr), EFI_NOT_FOUND);
  });
  EXPECT_EQ (R.record.entryStatus, "EFI_SUCCESS");
}

}  // namespace
}  // namespace vk::test
