#include "Scenario.h"

#include <set>

#include "ScenarioReader.h"
#include "core/Boot.h"

extern "C" {
#include <Guid/UpdateCheckpoints.h>
#include <Guid/SecureFlashInfo.h>
}

namespace vk::platform {

using nlohmann::json;
using reader::Fail;

// The names of the GUIDs a scenario names most.
const reader::GuidAlias kGuidAliases[] = {
  { "update1", &gUpdateCheckpoint1Guid },
  { "update2", &gUpdateCheckpoint2Guid },
  { "update3", &gUpdateCheckpoint3Guid },
  { "secure-flash", &gSecureFlashInfoGuid },
};

// Aliases are tried before the GUID form; text that is neither is refused with the path of its
// field.
EFI_GUID reader::Guid (const json &Value, const std::string &Path)
{
  const std::string T = Text (Value, Path);
  if (const EFI_GUID *Named = Alias (T, kGuidAliases)) {
    return *Named;
  }
  EFI_GUID Result{};
  if (!GuidFromString (T, Result)) {
    Fail (Path, "must be a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX) or a known alias");
  }
  return Result;
}

namespace {
// Declared ahead because ParseScenario, which wraps it, comes before its body.
Scenario ParseDocument (const json &Document, const std::string &BaseDir);
}  // namespace

namespace {

// Follows a parse as a field path, for the message of a refusal: an object
// frame names the key whose value is being read (none once that value is
// complete: what comes next is refused in the object itself), an array frame
// counts the elements it finished. It refuses a key an object already holds,
// which JSON leaves open and nlohmann's parser would take as the last one
// given. It keeps no values but an object's keys, so walking a document
// costs what the document holds.
class PathTracker : public nlohmann::json_sax<json> {
public:
  explicit PathTracker (const std::string &Source) : mSource (Source) {}

  bool null () override { return Finished (); }
  bool boolean (bool) override { return Finished (); }
  bool number_integer (number_integer_t) override { return Finished (); }
  bool number_unsigned (number_unsigned_t) override { return Finished (); }
  bool number_float (number_float_t, const string_t &) override { return Finished (); }
  bool string (string_t &) override { return Finished (); }
  bool binary (binary_t &) override { return Finished (); }
  bool start_object (std::size_t) override { return Push (false); }
  bool key (string_t &Key) override
  {
    Frame &F = mFrames.back ();
    F.key     = Key;
    F.keyDone = false;
    if (!F.keys.insert (Key).second) {
      mAtError = Where ();
      mWhy     = "is given twice in its object (a duplicate key)";
      return false;
    }
    return true;
  }
  bool end_object () override { return Pop (); }
  bool start_array (std::size_t) override { return Push (true); }
  bool end_array () override { return Pop (); }
  bool parse_error (std::size_t, const std::string &, const nlohmann::detail::exception &Error) override
  {
    mAtError = Where ();
    mWhy     = dynamic_cast<const json::out_of_range *>(&Error) != nullptr ? std::string ("number out of range (") + Error.what () + ")"
                                                                          : std::string ("is not JSON: ") + Error.what ();
    return false;
  }

  // Where the parse stopped and why; the source's name when it stopped at
  // the top. Empty when it did not stop.
  const std::string &AtError () const { return mAtError; }
  const std::string &Why () const { return mWhy; }

private:
  struct Frame {
    bool                   array;
    size_t                 index = 0;
    std::string            key;
    bool                   keyDone = false;
    std::set<std::string>  keys;
  };

  bool Push (bool Array)
  {
    mFrames.push_back ({ Array });
    return true;
  }
  bool Pop ()
  {
    mFrames.pop_back ();
    return Finished ();
  }
  bool Finished ()
  {
    if (!mFrames.empty ()) {
      Frame &F = mFrames.back ();
      F.array ? (void)F.index++ : (void)(F.keyDone = true);
    }
    return true;
  }
  std::string Where () const
  {
    std::string Path;
    for (const Frame &F : mFrames) {
      if (F.array) {
        Path += '[';
        Path += std::to_string (F.index);
        Path += ']';
      } else if (!F.key.empty () && !F.keyDone) {
        Path += Path.empty () ? "" : ".";
        Path += F.key;
      }
    }
    return Path.empty () ? mSource : Path;
  }

  std::string         mSource;
  std::vector<Frame>  mFrames;
  std::string         mAtError;
  std::string         mWhy;
};

}  // namespace

json ParseScenarioText (const std::string &Text, const std::string &Source)
{
  // The walk first, which refuses duplicate keys and names the field where a
  // parse stops; then the plain parser, which builds the document in time
  // linear in its size (nlohmann's parser with a callback looks through the
  // whole enclosing array after every object it closes).
  PathTracker Tracker (Source);
  if (!json::sax_parse (Text, &Tracker) || !Tracker.Why ().empty ()) {
    Fail (Tracker.AtError ().empty () ? Source : Tracker.AtError (), Tracker.Why ().empty () ? "is not JSON" : Tracker.Why ());
  }
  try {
    return json::parse (Text);
  } catch (const json::exception &Error) {
    Fail (Source, std::string ("is not JSON: ") + Error.what ());
  }
}

// Reading is capped at kMaxContent. The path is also the name used for errors that have no field.
json ReadScenarioFile (const std::string &Path)
{
  const Bytes Raw = reader::ReadCapped (Path, Path, reader::kMaxContent);
  return ParseScenarioText (std::string (Raw.begin (), Raw.end ()), Path);
}

Scenario ParseScenario (const json &Document, const std::string &BaseDir)
{
  try {
    return ParseDocument (Document, BaseDir);
  } catch (const json::exception &Error) {
    // Every field is checked before it is read; reaching here is a reader bug,
    // still refused as a bad scenario rather than ending the program.
    throw ScenarioReaderError (std::string ("scenario: unreadable field (") + Error.what () + ")");
  }
}

namespace {

Scenario ParseDocument (const json &Document, const std::string &BaseDir)
{
  using namespace reader;
  Known (Document, "scenario", { "name", "description", "machine", "boots" });
  Scenario S;
  // A described machine is a whole laptop: its volumes and its graphics
  // output come with the connection of their controllers, as in firmware.
  S.machine.volumesOnConnect = true;
  S.machine.display.onConnect = true;
  S.name        = Document.contains ("name") ? Text (Document["name"], "name") : "scenario";
  S.description = Document.contains ("description") ? Text (Document["description"], "description") : "";
  const Context Ctx{ BaseDir };
  if (Document.contains ("machine")) {
    ReadMachine (Document["machine"], "machine", S, Ctx);
  }
  if (!Document.contains ("boots") || !Document["boots"].is_array () || Document["boots"].empty ()) {
    Fail ("boots", "must be a non-empty array");
  }
  for (size_t I = 0; I < Document["boots"].size (); I++) {
    // The index goes into the path, so an error in the second boot is reported under "boots[1]".
    S.boots.push_back (ReadBoot (Document["boots"][I], "boots[" + std::to_string (I) + "]", Ctx));
  }
  return S;
}

}  // namespace

// In the raw string the doubled backslashes reach the JSON parser, which makes them single ones:
// EFI\Velkor\vkflash.bin.
nlohmann::json DefaultScenario ()
{
  return json::parse (R"({
    "name": "default-update",
    "description": "A requester left an update pending with the image on the EFI system partition. The platform reaches the second update checkpoint: the consoles are connected, the image is found and checked, the power is good, the flash tool runs and reports its progress, the result is shown and the machine shuts down. The next boot has nothing pending and makes its two TELSI calls.",
    "machine": {
      "secure_flash_info": { "update_pending": 1, "image_compressed": 0 },
      "file_systems": [ { "files": [ { "path": "EFI\\Velkor\\vkflash.bin",
                                       "sample_image": { "bios_version": "VK.01.00.0002", "ec_version": "VK-EC 1.4.2" } } ] } ],
      "ec": { "power_flags": 3, "battery_percent": 76 },
      "flash_tool": { "progress": [ 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 100 ], "step_ms": 400 }
    },
    "boots": [
      { "steps": [ { "trigger": "update2" }, { "trigger": "update1" } ] },
      { "steps": [ { "ready_to_lock": true }, { "trigger": "update3" }, { "exit_boot_services": true } ] }
    ]
  })");
}

void RunScenario (const Scenario &S, ScenarioRun &Run, const std::function<void (size_t, const Machine &)> &BeforeBoot,
                  const std::function<void (size_t, json &)> &Progress, const OsRunner &Os)
{
  for (size_t I = 0; I < S.boots.size (); I++) {
    if (!S.boots[I].os.empty () && !Os) {
      throw ScenarioError ("boots[" + std::to_string (I) + "].os: this runner has no operating system (vkflash-sim runs the requests)");
    }
  }
  Machine M (S.machine);
  for (const auto &[Vendor, Name, Attributes, Data] : S.variables) {
    M.variables.Put (Vendor, Name, Attributes, Data);
  }
  M.onBootStart.push_back ([&Run](Boot &Bt) {
    Run.lastLog.clear ();
    Bt.atEnd.push_back ([&Run, &Bt]() { Run.lastLog = Bt.record.log; });
  });
  Run.report = { { "scenario", S.name }, { "boots", json::array () } };
  for (size_t I = 0; I < S.boots.size (); I++) {
    if (BeforeBoot) {
      BeforeBoot (I, M);
    }
    BootResult Result = M.RunBoot (S.boots[I]);
    Result.report["index"] = I;
    if (!S.boots[I].os.empty ()) {
      Os (S.boots[I], M, Result.report);
    }
    if (Progress) {
      Progress (I, Result.report);
    }
    Run.report["boots"].push_back (std::move (Result.report));
  }
}

nlohmann::json RunScenario (const Scenario &S, const std::function<void (size_t, const nlohmann::json &)> &Progress)
{
  ScenarioRun Run;
  RunScenario (S, Run, {}, [&Progress](size_t Index, json &Boot) {
    if (Progress) {
      Progress (Index, Boot);
    }
  });
  return std::move (Run.report);
}

}  // namespace vk::platform
