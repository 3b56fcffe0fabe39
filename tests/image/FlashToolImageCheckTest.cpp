// The form check of the flash tool: real images made by gnu-efi and signed by
// sbsign, synthetic headers for the offsets, and every truncation, each on a
// buffer of exactly its length.
#include "support/ImageFixtures.h"

namespace vk::test {
namespace {

using CheckFn = decltype (CheckUpdateImagePayload);

struct Checked {
  EFI_STATUS          status;
  UPDATE_IMAGE_CHECK  check;
};

Checked RunCheck (CheckFn *Check, const Bytes &Image)
{
  Bytes Exact (Image);  // its own allocation of exactly this size
  Checked Result{};
  Result.status = Check (Exact.data (), static_cast<UINT32>(Exact.size ()), &Result.check);
  return Result;
}

TEST (FlashToolImageCheck, RealAndSyntheticImages)
{
  struct Case {
    const char  *name;
    Bytes       image;
    EFI_STATUS  status;
    uint16_t    magic;
    bool        signedImage;
  } Cases[] = {
    { "signed PE32+", SignedX64 (), EFI_SUCCESS, 0x20B, true },
    { "signed PE32", SignedIa32 (), EFI_SUCCESS, 0x10B, true },
    { "unsigned PE32+", UnsignedX64 (), EFI_ACCESS_DENIED, 0x20B, false },
    { "unsigned PE32", UnsignedIa32 (), EFI_ACCESS_DENIED, 0x10B, false },
    { "PE header at offset 0 without MZ", SyntheticPe (0x20B, 0x100, 0), EFI_SUCCESS, 0x20B, true },
    { "unknown magic reads the PE32+ field", SyntheticPe (0x999, 0x100), EFI_SUCCESS, 0x999, true },
    { "wrapped, not unwrapped", WrapWithHeader (SignedX64 ()), EFI_ACCESS_DENIED, 0, false },
    { "empty", {}, EFI_ACCESS_DENIED, 0, false },
  };
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Check = Driver<CheckFn> (Bt, "CheckUpdateImagePayload");
    for (const Case &C : Cases) {
      SCOPED_TRACE (C.name);
      const Checked R = RunCheck (Check, C.image);
      EXPECT_EQ (R.status, C.status);
      EXPECT_EQ (R.check.OptionalHeaderMagic, C.magic);
      EXPECT_EQ (R.check.CertificateTableSize != 0, C.signedImage);
    }
  });
}

TEST (FlashToolImageCheck, OffsetsOutsideTheImageAreRefused)
{
  Bytes FarPe = SyntheticPe (0x20B, 0x100);
  Put32At (FarPe, 0x3C, 0xFFFFFFF0);
  Bytes JustPastEnd = SyntheticPe (0x20B, 0x100);
  Put32At (JustPastEnd, 0x3C, static_cast<uint32_t>(JustPastEnd.size ()));
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Check = Driver<CheckFn> (Bt, "CheckUpdateImagePayload");
    EXPECT_EQ (RunCheck (Check, FarPe).status, EFI_ACCESS_DENIED);
    EXPECT_EQ (RunCheck (Check, JustPastEnd).status, EFI_ACCESS_DENIED);
  });
}

// Every prefix of a signed image, PE32 and PE32+: refused until the
// certificate-table size is inside, accepted from there on.
TEST (FlashToolImageCheck, EveryTruncationIsRefusedWithoutReadingPastIt)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Check = Driver<CheckFn> (Bt, "CheckUpdateImagePayload");
    for (const Bytes *Tool : { &SignedX64 (), &SignedIa32 () }) {
      const Checked Full = RunCheck (Check, *Tool);
      ASSERT_EQ (Full.status, EFI_SUCCESS);
      const size_t Needed = Full.check.PeHeaderOffset + (Full.check.OptionalHeaderMagic == 0x10B ? 160 : 176);
      for (size_t Length = 0; Length <= Needed + 8; Length++) {
        const Checked R = RunCheck (Check, Bytes (Tool->begin (), Tool->begin () + Length));
        EXPECT_EQ (R.status, Length >= Needed ? EFI_SUCCESS : EFI_ACCESS_DENIED) << "length " << Length;
      }
    }
  });
}

}  // namespace
}  // namespace vk::test
