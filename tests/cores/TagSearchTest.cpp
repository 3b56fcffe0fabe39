// The version-tag search compiled into the test itself, against a plain
// search over every offset: tags at the edges, cut off by the end, near
// misses, and every length around the sixteen-byte steps.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../VkFlashPkg/SecureFlashDxe/image/TagSearch.h"

namespace vk::test {
namespace {

// The first offset where Tag occurs whole in Image, or npos.
size_t PlainFind (const std::vector<uint8_t> &Image, const std::string &Tag)
{
  if (Tag.empty () || Tag.size () > Image.size ()) {
    return std::string::npos;
  }
  for (size_t At = 0; At + Tag.size () <= Image.size (); At++) {
    if (std::memcmp (Image.data () + At, Tag.data (), Tag.size ()) == 0) {
      return At;
    }
  }
  return std::string::npos;
}

void ExpectLikePlain (const std::vector<uint8_t> &Image, const std::vector<std::string> &Tags)
{
  std::vector<TagText> Texts;
  for (const std::string &Tag : Tags) {
    Texts.push_back ({ Tag.data (), Tag.size () });
  }
  UINTN Offsets[kMaxTagsPerPass] = {};
  bool  Found[kMaxTagsPerPass]   = {};
  FindTags (ByteView (Image.data (), Image.size ()), Texts.data (), Texts.size (), Offsets, Found);
  for (size_t Tag = 0; Tag < Tags.size (); Tag++) {
    SCOPED_TRACE (Tags[Tag]);
    const size_t Want = PlainFind (Image, Tags[Tag]);
    ASSERT_EQ (Found[Tag], Want != std::string::npos);
    if (Found[Tag]) {
      EXPECT_EQ (Offsets[Tag], Want);
    }
  }
}

std::vector<uint8_t> Filled (size_t Length, uint8_t Byte)
{
  return std::vector<uint8_t> (Length, Byte);
}

void Put (std::vector<uint8_t> &Image, size_t At, const std::string &Text)
{
  std::memcpy (Image.data () + At, Text.data (), Text.size ());
}

TEST (TagSearchCore, FindsWhatAPlainSearchFinds)
{
  struct Case {
    const char                *name;
    std::vector<uint8_t>      image;
    std::vector<std::string>  tags;
  };
  std::vector<Case> Cases;
  Cases.push_back ({ "empty image", {}, { "$BIOS" } });
  Cases.push_back ({ "tag longer than the image", { '$', 'B', 'I' }, { "$BIOS" } });
  {
    std::vector<uint8_t> I = Filled (100, 0xFF);
    Put (I, 0, "$BIOS");
    Cases.push_back ({ "tag at the start", I, { "$BIOS" } });
  }
  {
    std::vector<uint8_t> I = Filled (100, 0xFF);
    Put (I, 95, "$BIOS");
    Cases.push_back ({ "tag ends at the end", I, { "$BIOS" } });
  }
  {
    std::vector<uint8_t> I = Filled (100, 0xFF);
    Put (I, 96, "$BIO");
    Cases.push_back ({ "tag cut off by the end", I, { "$BIOS" } });
  }
  {
    std::vector<uint8_t> I = Filled (300, 'A');
    Put (I, 40, "$BIOX");
    Put (I, 200, "$BIOS");
    Put (I, 250, "$BIOS");
    Cases.push_back ({ "near miss, then two hits: the first counts", I, { "$BIOS" } });
  }
  {
    std::vector<uint8_t> I = Filled (4096, 0);
    Put (I, 17, "PDV1");
    Put (I, 1000, "$EC_VER");
    Put (I, 4090, "$BIOS!");
    Cases.push_back ({ "several tags in one pass, one missing", I, { "$BIOS!", "PDV1", "$EC_VER", "NOPE" } });
  }
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    ExpectLikePlain (C.image, C.tags);
  }
}

// Every image length and tag place around the steps of sixteen and
// thirty-two bytes, where the fast pass hands over to the byte-wise tail.
TEST (TagSearchCore, EveryLengthAndPlaceAroundTheStepsAgrees)
{
  const std::string Tag = "$VER";
  for (size_t Length = 0; Length <= 80; Length++) {
    for (size_t At = 0; At + Tag.size () <= Length + 2; At++) {
      std::vector<uint8_t> Image = Filled (Length, '$');
      if (At + Tag.size () <= Length) {
        Put (Image, At, Tag);
      } else if (At < Length) {
        // Only a piece of the tag fits.
        std::memcpy (Image.data () + At, Tag.data (), Length - At);
      }
      SCOPED_TRACE (testing::Message () << "length " << Length << " at " << At);
      ExpectLikePlain (Image, { Tag, "V", "$V" });
    }
  }
}

}  // namespace
}  // namespace vk::test
