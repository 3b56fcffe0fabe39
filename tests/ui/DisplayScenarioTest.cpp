// The display part of a scenario.
#include "support/UiHarness.h"

#include "support/Scenarios.h"

namespace vk::test {
namespace {

// Nests the given fields under "display" of a machine description, so a test writes only the part
// it is about.
nlohmann::json WithDisplay (nlohmann::json Display)
{
  return WithMachine ({ { "display", std::move (Display) } });
}

TEST (DisplayScenario, KeysReachTheMachine)
{
  const Scenario S = ParseScenario (WithDisplay (nlohmann::json::parse (R"({
    "modes": [[800, 600], [1024, 768]], "mode": 1, "font": false, "decoder": true,
    "missing_pictures": ["frame", "51F6AAFA-E173-4755-A25E-820CF1030911"], "corrupt_pictures": ["esp"], "screens": false,
    "on_connect": false
  })")));
  // D refers into S, so S has to live as long as D is read.
  const DisplaySpec &D = S.machine.display;
  EXPECT_FALSE (D.onConnect);
  // A described machine's graphics output comes with the connection.
  EXPECT_TRUE (ParseScenario (WithDisplay (nlohmann::json::object ())).machine.display.onConnect);
  ASSERT_EQ (D.modes.size (), 2u);
  EXPECT_EQ (D.modes[1].width, 1024u);
  // The mode counts from zero: with two modes listed, 1 selects the 1024 x 768 one.
  EXPECT_EQ (D.mode, 1u);
  EXPECT_FALSE (D.font);
  ASSERT_EQ (D.missingPictures.size (), 2u);
  // A picture may be listed by a short name or by its written GUID; the name "frame" has to come
  // out as the frame picture's GUID.
  EXPECT_TRUE (SameGuid (D.missingPictures[0], gFramePictureGuid));
  ASSERT_EQ (D.corruptPictures.size (), 1u);
  EXPECT_TRUE (SameGuid (D.corruptPictures[0], gEspPictureGuid));
  // The scenario key and the field have opposite senses: "screens": false sets screensOff.
  EXPECT_TRUE (D.screensOff);
}

TEST (DisplayScenario, BadFieldsNameTheirPath)
{
  struct Case {
    const char *json;
    const char *path;
  } Cases[] = {
    { R"({"modes": []})", "machine.display.modes" },
    { R"({"modes": [[800]]})", "machine.display.modes[0]" },
    { R"({"modes": [[0, 600]]})", "machine.display.modes[0]" },
    { R"({"mode": 3})", "machine.display.mode" },
    { R"({"missing_pictures": ["banner"]})", "machine.display.missing_pictures[0]" },
    { R"({"colour": 1})", "machine.display.colour" },
    { R"({"on_connect": 1})", "machine.display.on_connect" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.json);
    const std::string Message = ScenarioRefusal (WithDisplay (nlohmann::json::parse (C.json)));
    // Searching backwards from position 0 can match only at the very start, so the message must
    // begin with the path; a path named later in the text fails.
    EXPECT_EQ (Message.rfind (C.path, 0), 0u) << Message;
  }
}

}  // namespace
}  // namespace vk::test
