// machine.display: the graphics console, fonts, pictures and screens
// (docs/scenario-ui.md).
#include "ScenarioReader.h"

#include "devices/Display.h"

namespace vk::platform::reader {

namespace {

// Entries keep their order and duplicates stay; an empty array gives an empty list. An entry that
// is no string is refused by Text before the name lookup, at the same indexed path.
std::vector<EFI_GUID> PictureList (const json &List, const std::string &P)
{
  if (!List.is_array ()) {
    Fail (P, "must be an array of picture names or GUIDs");
  }
  std::vector<EFI_GUID> Out;
  for (size_t I = 0; I < List.size (); I++) {
    EFI_GUID Guid{};
    if (!PictureFromName (Text (List[I], P + "[" + std::to_string (I) + "]"), Guid)) {
      Fail (P + "[" + std::to_string (I) + "]", "must be a picture name (frame, runner-a, ..., esp) or a GUID");
    }
    Out.push_back (Guid);
  }
  return Out;
}

// The member pointer is a template argument, so each instance is a plain function that fits the
// table's Reader pointer.
template <auto Member>
void Pictures (const json &Value, const std::string &Path, DisplaySpec &T, const Context &)
{
  T.*Member = PictureList (Value, Path);
}

// An empty array is accepted and leaves no names at all. The length limit counts the bytes of the
// UTF-8 string, so a name with accented letters reaches 32 sooner.
void FontNames (const json &Names, const std::string &Path, DisplaySpec &T, const Context &)
{
  if (!Names.is_array () || Names.size () > 16) {
    Fail (Path, "must be an array of at most 16 names");
  }
  T.fontNames.clear ();
  for (size_t I = 0; I < Names.size (); I++) {
    if (!Names[I].is_string () || Names[I].get<std::string> ().empty () || Names[I].get<std::string> ().size () > 32) {
      Fail (Path + "[" + std::to_string (I) + "]", "must be a name of 1 to 32 characters");
    }
    T.fontNames.push_back (Names[I].get<std::string> ());
  }
}

// The order given is kept, because "mode" is an index into this list.
void Modes (const json &Modes, const std::string &Path, DisplaySpec &T, const Context &)
{
  if (!Modes.is_array () || Modes.empty ()) {
    Fail (Path, "must be a non-empty array of [width, height]");
  }
  T.modes.clear ();
  for (size_t I = 0; I < Modes.size (); I++) {
    const std::string MP = Path + "[" + std::to_string (I) + "]";
    if (!Modes[I].is_array () || Modes[I].size () != 2) {
      Fail (MP, "must be [width, height]");
    }
    const uint64_t W = Number (Modes[I][0], MP + "[0]"), H = Number (Modes[I][1], MP + "[1]");
    // Checked while still 64 bits wide: 4294967297 cut to 32 bits would pass as 1.
    if (W == 0 || H == 0 || W > 8192 || H > 8192) {
      Fail (MP, "width and height must be 1 to 8192");
    }
    T.modes.push_back (DisplayMode{ static_cast<uint32_t>(W), static_cast<uint32_t>(H) });
  }
}

// Read goes by this order, not the JSON's, so "modes" and "mode" must stay above the nameless
// entry that compares them.
constexpr Field<DisplaySpec> kDisplayFields[] = {
  { "present", Bool<&DisplaySpec::present> },
  { "on_connect", Bool<&DisplaySpec::onConnect> },
  { "font", Bool<&DisplaySpec::font> },
  { "font_names", FontNames },
  { "decoder", Bool<&DisplaySpec::decoder> },
  { "pictures", Bool<&DisplaySpec::pictures> },
  { "modes", Modes },
  { "mode", Int<&DisplaySpec::mode> },
  // The mode the firmware left set, given or not, is one of the modes.
  { nullptr,
    [](const json &, const std::string &Path, DisplaySpec &T, const Context &) {
      // With a single mode only 0 passes; a mode of 1 is refused even when the scenario gave just
      // "modes" and the 1 was already in the spec.
      if (T.mode >= T.modes.size ()) {
        Fail (Path + ".mode", "must name one of the modes (0-based)");
      }
    } },
  { "missing_pictures", Pictures<&DisplaySpec::missingPictures> },
  { "corrupt_pictures", Pictures<&DisplaySpec::corruptPictures> },
  { "screens",
    [](const json &Value, const std::string &Path, DisplaySpec &T, const Context &) {
      // True changes nothing, so it does not bring back a folder cleared earlier.
      if (!Flag (Value, Path)) {
        T.screensDir.clear ();
        T.screensOff = true;
      }
    } },
};

}  // namespace

// Unknown keys are refused before any field is read; absent fields keep what Target already holds.
void ReadDisplay (const json &Value, const std::string &Path, DisplaySpec &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, kDisplayFields);
}

}  // namespace vk::platform::reader
