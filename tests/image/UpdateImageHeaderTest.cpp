// Removal of the update image header, on buffers of exactly the image's
// length so that any read or move past the end is caught.
#include "support/ImageFixtures.h"

namespace vk::test {
namespace {

Bytes Prefix (const Bytes &Data, size_t Count)
{
  return Bytes (Data.begin (), Data.begin () + static_cast<std::ptrdiff_t>(Count));
}

// Makes a header whose size field need not match the buffer: the wrapped empty payload is cut or
// zero-filled to 20 + Padding bytes while the field keeps HeaderSize. Header (500, 0) is 20 bytes
// long and claims 500.
Bytes Header (uint32_t HeaderSize, size_t Padding)
{
  Bytes Data = WrapWithHeader ({}, HeaderSize);
  Data.resize (20 + Padding, 0);
  return Data;
}

TEST (UpdateImageHeader, StripCases)
{
  const Bytes Payload = Pattern (100);
  struct Case {
    const char *name;
    Bytes       image;
    bool        found;
    uint32_t    length;
    Bytes       start;  // the buffer's first bytes afterwards
  } Cases[] = {
    { "no signature", Payload, false, 100, Payload },
    { "empty", {}, false, 0, {} },
    { "shorter than the signature", Prefix (WrapWithHeader ({}), 15), false, 15, {} },
    { "header moved off", WrapWithHeader (Payload, 32), true, 100, Payload },
    { "header of 20 bytes", WrapWithHeader (Payload, 20), true, 100, Payload },
    { "header size equals the length", WrapWithHeader ({}, 32), true, 0, WrapWithHeader ({}, 32) },
    { "header size 0 changes nothing", Concat (Header (0, 0), Payload), true, 120, Header (0, 0) },
    { "header size beyond the length", Concat (Header (500, 0), Payload), true, 0, Header (500, 0) },
    { "HeaderSize field cut off", Prefix (WrapWithHeader ({}), 18), true, 0, {} },
  };
  Machine M{ MachineConfig{} };
  M.RunBoot ({}, [&](Boot &Bt) {
    auto *Strip = Driver (Bt, seam::StripUpdateImageHeader);
    for (Case &C : Cases) {
      SCOPED_TRACE (C.name);
      UINT32 Length = static_cast<UINT32>(C.image.size ());
      EXPECT_EQ (Strip (C.image.data (), &Length), C.found);
      EXPECT_EQ (Length, C.length);
      ASSERT_GE (C.image.size (), C.start.size ());
      EXPECT_EQ (Bytes (C.image.begin (), C.image.begin () + C.start.size ()), C.start);
    }
  });
}

TEST (UpdateImageHeader, SignatureBytesAreTheGuidInEfiOrder)
{
  const Bytes Wrapped = WrapWithHeader ({}, 20);
  // The first three GUID fields are stored low byte first: ee360482 is 0x820436EE. The last eight
  // bytes keep their order.
  EXPECT_EQ (ToHex (Wrapped.data (), 16), "ee36048208823b4692b88277d6384d93");
}

}  // namespace
}  // namespace vk::test
