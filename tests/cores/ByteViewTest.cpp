// The bounded view over untrusted bytes: what fits and what does not, at the
// ends of the view and where offset plus count would wrap.
#include <gtest/gtest.h>

#include <Cxx/Support.h>

namespace vk::test {
namespace {

TEST (ByteViewCore, ContainsSubAndReadStayInside)
{
  const UINT8    Bytes[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
  const ByteView View (Bytes, sizeof (Bytes));
  struct Case {
    UINTN    offset;
    UINTN    count;
    bool     fits;
  };
  const Case Cases[] = {
    { 0, 0, true },  { 0, 8, true },  { 8, 0, true },  { 7, 1, true },  { 4, 4, true },
    { 0, 9, false }, { 8, 1, false }, { 9, 0, false }, { 5, 4, false },
    { 1, MAX_UINTN, false }, { MAX_UINTN, 1, false }, { MAX_UINTN, 0, false }, { 4, MAX_UINTN - 2, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (testing::Message () << C.offset << "+" << C.count);
    EXPECT_EQ (View.Contains (C.offset, C.count), C.fits);
    const ByteView Sub = View.Sub (C.offset, C.count);
    if (C.fits) {
      EXPECT_EQ (Sub.Data (), Bytes + C.offset);
      EXPECT_EQ (Sub.Length (), C.count);
    } else {
      EXPECT_EQ (Sub.Data (), nullptr);
      EXPECT_EQ (Sub.Length (), 0u);
    }
  }

  struct ReadCase {
    UINTN     offset;
    bool      fits;
    UINT32    value;
  };
  const ReadCase Reads[] = { { 0, true, 0x04030201 }, { 4, true, 0x08070605 }, { 3, true, 0x07060504 },
                             { 5, false, 0 }, { 8, false, 0 }, { MAX_UINTN - 1, false, 0 } };
  for (const ReadCase &R : Reads) {
    SCOPED_TRACE (R.offset);
    UINT32 Value = 0xDEADBEEF;
    EXPECT_EQ (View.Read (R.offset, Value), R.fits);
    // A read that does not fit leaves the value alone.
    EXPECT_EQ (Value, R.fits ? R.value : 0xDEADBEEF);
  }
}

TEST (ByteViewCore, NoDataIsAnEmptyView)
{
  const ByteView None (nullptr, 100);
  EXPECT_EQ (None.Length (), 0u);
  EXPECT_TRUE (None.Contains (0, 0));
  EXPECT_FALSE (None.Contains (0, 1));
  UINT8 Byte = 0;
  EXPECT_FALSE (None.Read (0, Byte));
  const ByteView Default;
  EXPECT_EQ (Default.Data (), nullptr);
  EXPECT_EQ (Default.Length (), 0u);
}

}  // namespace
}  // namespace vk::test
