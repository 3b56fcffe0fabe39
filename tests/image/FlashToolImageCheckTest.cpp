// The form check of the flash tool through the driver: real images made by
// gnu-efi and signed by sbsign, changed where the loader would leave the
// image, and every truncation, each on a buffer of exactly its length. The
// check itself, field by field, is tested in tests/cores/PeImageFormTest.cpp.
#include "support/ImageFixtures.h"
#include "image/PeImageForm.h"

namespace vk::test {
namespace {

using CheckFn = decltype (CheckUpdateImagePayload);
using pe::FormFault;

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

TEST (FlashToolImageCheck, RealAndChangedImages)
{
  Bytes UnknownMagic = SignedX64 ();
  Put16At (UnknownMagic, LayoutOf (UnknownMagic).optional, 0x999);
  struct Case {
    const char  *name;
    Bytes       image;
    EFI_STATUS  status;
    uint16_t    magic;
    bool        signedImage;
    FormFault   fault;
    uint32_t    index;
  } Cases[] = {
    { "signed PE32+", SignedX64 (), EFI_SUCCESS, 0x20B, true, FormFault::kNone, 0 },
    { "signed PE32", SignedIa32 (), EFI_SUCCESS, 0x10B, true, FormFault::kNone, 0 },
    { "unsigned PE32+", UnsignedX64 (), EFI_ACCESS_DENIED, 0x20B, false, FormFault::kCertificateTable, 0 },
    { "unsigned PE32", UnsignedIa32 (), EFI_ACCESS_DENIED, 0x10B, false, FormFault::kCertificateTable, 0 },
    { "a code section that wraps", ToolWithWrappingSection (), EFI_ACCESS_DENIED, 0x20B, true, FormFault::kSectionVirtual, 0 },
    { "unknown magic", UnknownMagic, EFI_ACCESS_DENIED, 0x999, false, FormFault::kOptionalHeaderMagic, 0 },
    { "wrapped, not unwrapped", WrapWithHeader (SignedX64 ()), EFI_ACCESS_DENIED, 0, false, FormFault::kPeSignature, 0 },
    { "empty", {}, EFI_ACCESS_DENIED, 0, false, FormFault::kDosHeader, 0 },
  };
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Check = Driver (Bt, seam::CheckUpdateImagePayload);
    for (const Case &C : Cases) {
      SCOPED_TRACE (C.name);
      const Checked R = RunCheck (Check, C.image);
      EXPECT_EQ (R.status, C.status);
      EXPECT_EQ (R.check.OptionalHeaderMagic, C.magic);
      EXPECT_EQ (R.check.CertificateTableSize != 0, C.signedImage);
      EXPECT_EQ (R.check.FormFault, static_cast<UINT32>(C.fault)) << pe::FormFaultText (static_cast<FormFault>(R.check.FormFault));
      EXPECT_EQ (R.check.FormFaultIndex, C.index);
    }
  });
}

TEST (FlashToolImageCheck, OffsetsOutsideTheImageAreRefused)
{
  Bytes FarPe = SignedX64 ();
  Put32At (FarPe, 0x3C, 0xFFFFFFF0);
  Bytes JustPastEnd = SignedX64 ();
  Put32At (JustPastEnd, 0x3C, 0xFFFF);
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Check = Driver (Bt, seam::CheckUpdateImagePayload);
    EXPECT_EQ (RunCheck (Check, FarPe).status, EFI_ACCESS_DENIED);
    EXPECT_EQ (RunCheck (Check, JustPastEnd).status, EFI_ACCESS_DENIED);
  });
}

// Every prefix of a signed image, PE32 and PE32+, is refused: the
// certificate table ends where the file does, so a cut anywhere leaves part
// of the image outside the buffer.
TEST (FlashToolImageCheck, EveryTruncationIsRefusedWithoutReadingPastIt)
{
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Check = Driver (Bt, seam::CheckUpdateImagePayload);
    for (const Bytes *Tool : { &SignedX64 (), &SignedIa32 () }) {
      ASSERT_EQ (RunCheck (Check, *Tool).status, EFI_SUCCESS);
      for (size_t Length = 0; Length < Tool->size (); Length++) {
        const Checked R = RunCheck (Check, Bytes (Tool->begin (), Tool->begin () + Length));
        EXPECT_EQ (R.status, EFI_ACCESS_DENIED) << "length " << Length;
      }
    }
  });
}

}  // namespace
}  // namespace vk::test
