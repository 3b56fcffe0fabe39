#include "Summary.h"

#include <cctype>
#include <filesystem>
#include <sstream>

#include <vkplatform/Common.h>

#include <VkFlashNames.h>

namespace {

using nlohmann::json;

// Returns a reference, not a copy: either into Boot, valid as long as Boot is, or to the static
// empty array. The contains test must come first, because operator[] on a const json needs the key
// to exist.
const json &ListOf (const json &Boot, const char *Key)
{
  static const json kEmpty = json::array ();
  return Boot.contains (Key) && Boot[Key].is_array () ? Boot[Key] : kEmpty;
}

// The longest result is "0x", 16 digits and the terminator, 19 bytes, so 24 are enough.
std::string Hex (uint64_t Value)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%llx", static_cast<unsigned long long>(Value));
  return Text;
}

// Takes the status as hexadecimal text; stoull accepts a leading 0x and throws when there are no
// digits to read. Bit 63 marks an EFI error, and only then is the low byte added as a decimal
// code: 0x8000000000000015 gives "(code 21)", the form the result screen and --expect use.
std::string StatusText (const std::string &HexStatus)
{
  const uint64_t Value = std::stoull (HexStatus, nullptr, 16);
  std::string Name = vk::platform::StatusName (Value);
  if (Value >> 63 != 0) {
    Name += " (code " + std::to_string (Value & 0xFF) + ")";
  }
  return Name;
}

// The driver's power check draws one message per refusal (CheckPower's
// results 97, 98 and 99) before the result screen: the report's texts are
// how a run tells which one stopped it.
struct PowerRefusal {
  const char  *message;
  const char  *reason;
};
constexpr PowerRefusal kPowerRefusals[] = {
  { "Please make sure system has adapter", "no AC adapter attached (97)" },
  { "Please make sure system has battery", "no battery (98)" },
  { "System battery capability is lower than 20%", "the battery charge is below 20 % (99)" },
};

}  // namespace

BootOutcome OutcomeOf (const nlohmann::json &Boot)
{
  BootOutcome O;
  O.run = Boot.contains ("update_status") && Boot["update_status"].is_string ();
  if (O.run) {
    O.status = std::stoull (Boot["update_status"].get<std::string> (), nullptr, 16);
  }
  // The result screen: the last headline and the lines drawn after it.
  const json &Texts = ListOf (Boot, "texts");
  for (size_t I = 0; I < Texts.size (); I++) {
    const std::string Text = Texts[I].value ("text", "");
    if (Text == "Update Complete!!!" || Text == "Update Failed!!!") {
      O.screen.assign (1, Text);
      for (size_t J = I + 1; J < Texts.size (); J++) {
        O.screen.push_back (Texts[J].value ("text", ""));
      }
    }
  }
  for (const auto &T : Texts) {
    for (const PowerRefusal &R : kPowerRefusals) {
      if (T.value ("text", "") == R.message) {
        O.powerRefusal = R.reason;
      }
    }
  }
  bool ToolCut = false;
  for (const auto &E : ListOf (Boot, "flash_tool")) {
    ToolCut = ToolCut || E.value ("event", "") == "power_cut";
  }
  const std::string Ended = Boot.value ("ended_by", "");
  // A run that never drew its result was cut off, whatever mUpdateStatus
  // said at that moment.
  O.unfinished = O.run && (ToolCut || (O.screen.empty () && (Ended == "power-cut" || Ended == "hang" || Ended == "reset")));
  return O;
}

std::string EndingText (const nlohmann::json &Boot)
{
  // A value not in the table below is passed through as it stands, and a missing one shows as "?".
  const std::string Ended = Boot.value ("ended_by", "?");
  std::string Text = Ended == "returned"      ? "the boot went on to its end, no reset"
                     : Ended == "shutdown"    ? "the machine shut down"
                     : Ended == "cold-reboot" ? "an EC cold reboot"
                     : Ended == "reset"       ? "a reset"
                     : Ended == "power-cut"   ? "a power cut"
                     : Ended == "hang"        ? "an endless wait (the machine hung)"
                                              : Ended;
  if (Boot.contains ("end_reason") && Boot["end_reason"].is_string ()) {
    auto Lower = [](std::string Words) {
      for (char &C : Words) {
        // tolower is undefined for negative values, which a plain char can hold for bytes outside
        // ASCII, hence the cast to unsigned char first.
        C = static_cast<char>(std::tolower (static_cast<unsigned char>(C)));
      }
      return Words;
    };
    const std::string Reason = Boot["end_reason"].get<std::string> ();
    // Said once: "an EC cold reboot", not "an EC cold reboot (EC cold reboot)".
    if (Lower (Text).find (Lower (Reason)) == std::string::npos) {
      Text += " (" + Reason + ")";
    }
  }
  return Text;
}

namespace {

// Which image the run used and why: the file, or the memory image after the
// file was missing or refused, told apart by the buffer the loader was given
// (the driver reads the file into the buffer it hands on).
std::string ImageLine (const json &Boot, const BootOutcome &O)
{
  const json *FileRead = nullptr;
  bool Deleted = false;
  for (const auto &Call : ListOf (Boot, "file_calls")) {
    const std::string Name = Call.value ("call", "");
    if (Name == "Read" && Call.value ("status", "") == "EFI_SUCCESS" && Call.value ("bytes", 0) != 0) {
      FileRead = &Call;
    } else if (Name == "Delete" && Call.value ("status", "") == "EFI_SUCCESS") {
      Deleted = true;
    }
  }
  const json *Load = nullptr;
  for (const auto &L : ListOf (Boot, "images_loaded")) {
    Load = &L;
  }
  std::string File;
  if (FileRead != nullptr) {
    File = FileRead->value ("path", "?") + " (" + std::to_string (FileRead->value ("file_size", FileRead->value ("bytes", 0))) + " bytes)";
  }
  std::string Line;
  if (Load != nullptr) {
    // The file's last read lies inside the buffer the loader was handed: at
    // its start when a header was read first and read over, past the bytes
    // already read when the image has no header and its start came with the
    // first read.
    bool FromFile = false;
    if (FileRead != nullptr && Load->contains ("memory_start") && (*Load)["memory_start"].is_number_unsigned ()
        && FileRead->contains ("buffer") && (*FileRead)["buffer"].is_number_unsigned ()) {
      const uint64_t Start  = (*Load)["memory_start"].get<uint64_t> ();
      const uint64_t Length = Load->value ("source_size", uint64_t{ 0 });
      const uint64_t Buffer = (*FileRead)["buffer"].get<uint64_t> ();
      const uint64_t Bytes  = FileRead->value ("bytes", uint64_t{ 0 });
      FromFile = Buffer >= Start && Bytes <= Length && Buffer - Start <= Length - Bytes;
    }
    const std::string Memory = "the memory image" + (Load->contains ("memory_start") ? " at " + Hex ((*Load)["memory_start"].get<uint64_t> ()) : std::string ())
                               + " (" + std::to_string (Load->value ("source_size", 0)) + " bytes)";
    if (FromFile) {
      Line = "file " + File + " used";
    } else if (FileRead != nullptr) {
      Line = "file " + File + " refused by the driver; " + Memory + " used instead";
    } else {
      Line = "no image file; " + Memory + " used";
    }
    if (Load->value ("status", "") != "EFI_SUCCESS") {
      Line += "; the firmware's loader refused it (" + Load->value ("status", "?")
              + (Load->contains ("pe") ? ": " + (*Load)["pe"].get<std::string> () : std::string ()) + ")";
    }
  } else if (O.run && O.status == 0x800000000000003CULL) {
    Line = std::string ("no volume holds ") + vk::names::kImagePathUtf8;
  } else if (O.run && O.status == 0x800000000000000FULL) {
    Line = FileRead != nullptr ? "file " + File + " refused by the driver, and no memory image it could use"
                               : "no image file, and no memory image the driver could use";
  } else if (FileRead != nullptr) {
    Line = "file " + File + " read; the run stopped before the flash tool was loaded";
  }
  if (!Line.empty () && Deleted) {
    Line += "; the file was deleted after the run";
  }
  return Line;
}

std::string ToolLine (const json &Boot)
{
  const json &Events = ListOf (Boot, "flash_tool");
  if (Events.empty ()) {
    return "";
  }
  std::vector<uint64_t> Progress;
  // Stands unless a return, exit or power_cut event replaces it; if several occur, the last
  // decides.
  std::string Ending = "did not return";
  for (const auto &E : Events) {
    if (E.value ("event", "") == "progress") {
      Progress.push_back (E.value ("value", 0));
    } else if (E.value ("event", "") == "return") {
      Ending = "returned " + E.value ("status", "?");
    } else if (E.value ("event", "") == "exit") {
      Ending = "left through Exit with " + E.value ("status", "?");
    } else if (E.value ("event", "") == "power_cut") {
      Ending = "cut off by a power loss";
    }
  }
  std::ostringstream Out;
  if (Events.front ().value ("native", false)) {
    Out << "its own code ran, ";
  }
  Out << Progress.size () << " progress report(s)";
  // front and back need at least one element. Reports of 5, 50 and 100 give "3 progress report(s)
  // (5 .. 100)".
  if (!Progress.empty ()) {
    Out << " (" << Progress.front () << " .. " << Progress.back () << ")";
  }
  Out << ", " << Ending;
  return Out.str ();
}

// The next lines of Text, indented by Columns more than the first.
std::string Indented (const std::string &Text, size_t Columns)
{
  std::string Out;
  for (char C : Text) {
    Out.push_back (C);
    if (C == '\n') {
      Out.append (Columns, ' ');
    }
  }
  return Out;
}

// What the operating system's requests answered and changed.
std::string OsLines (const json &Boot)
{
  if (!Boot.contains ("os") || !Boot["os"].is_object ()) {
    return "";
  }
  const json &Os = Boot["os"];
  if (!Os.value ("ran", false)) {
    return "    os: no requests ran: " + Os.value ("why", "") + "\n";
  }
  std::string Out;
  for (const auto &R : ListOf (Os, "requests")) {
    std::string Text = R.value ("text", "");
    while (!Text.empty () && Text.back () == '\n') {
      Text.pop_back ();
    }
    Out += "    os: vkflash-request " + R.value ("request", "?") + ": exit " + std::to_string (R.value ("exit", -1));
    if (R.contains ("error")) {
      Out += ": " + R["error"].get<std::string> ();
    }
    Out += "\n";
    if (!Text.empty ()) {
      Out += "      " + Indented (Text, 6) + "\n";
    }
  }
  std::string Changes;
  for (const auto &C : ListOf (Os, "changes")) {
    const std::string What = C.contains ("variable") ? C.value ("variable", "?") : C.value ("file", "?");
    Changes += (Changes.empty () ? "" : ", ") + What + " " + C.value ("change", "?");
    if (C.contains ("status") && C["status"] != "EFI_SUCCESS") {
      Changes += " (refused: " + C.value ("status", "?") + ")";
    }
  }
  Out += "    os: changed " + (Changes.empty () ? std::string ("nothing") : Changes) + "\n";
  return Out;
}

}  // namespace

std::string Summarize (const nlohmann::json &Report)
{
  std::ostringstream Out;
  Out << "scenario " << Report.value ("scenario", "?") << ": " << Report["boots"].size () << " boot(s)\n";
  for (const auto &Boot : Report["boots"]) {
    const BootOutcome O = OutcomeOf (Boot);
    Out << "  boot " << Boot.value ("index", 0) << ": " << (O.run ? "update run" : "no update run");
    if (Boot["entry_status"].is_null () || Boot["entry_status"] != "EFI_SUCCESS") {
      Out << "; driver entry " << (Boot["entry_status"].is_null () ? "never returned" : Boot["entry_status"].get<std::string> ());
    }
    Out << "\n";
    for (const auto &Warning : ListOf (Boot, "warnings")) {
      Out << "    warning: " << Warning.get<std::string> () << "\n";
    }
    if (!O.screen.empty ()) {
      Out << "    screen:";
      for (size_t I = 0; I < O.screen.size (); I++) {
        Out << (I == 0 ? " \"" : " / \"") << O.screen[I] << "\"";
      }
      Out << "\n";
    }
    if (O.unfinished) {
      Out << "    result: unfinished: the run was cut off before it showed a result; the update did not complete\n";
    } else if (O.run) {
      Out << "    result: " << StatusText (Boot["update_status"].get<std::string> ());
      if (O.screen.empty ()) {
        Out << ", no result screen drawn";
      }
      Out << "\n";
    }
    if (!O.powerRefusal.empty ()) {
      Out << "    power: the power check refused the update: " << O.powerRefusal << "; no flash tool ran\n";
    }
    if (const std::string Image = ImageLine (Boot, O); !Image.empty ()) {
      Out << "    image: " << Image << "\n";
    }
    if (const std::string Tool = ToolLine (Boot); !Tool.empty ()) {
      Out << "    flash tool: " << Tool << "\n";
    }
    if (Boot.contains ("update_result") && Boot["update_result"].value ("written_in_this_boot", false)) {
      std::string Text = Boot["update_result"].value ("text", "");
      // The requester aligns its lines under "last update: "; here they go under "recorded: ".
      for (size_t At = Text.find ("\n "); At != std::string::npos; At = Text.find ("\n ", At + 1)) {
        Text.erase (At + 1, Text.find_first_not_of (' ', At + 1) - At - 1);
      }
      Out << "    recorded: " << vk::names::kSecureFlashResultUtf8 << ": " << Indented (Text, 6) << "\n";
    }
    Out << "    end: " << EndingText (Boot) << "\n";
    const json &Screens = ListOf (Boot, "screens");
    if (!Screens.empty ()) {
      Out << "    screens: " << Screens.size () << " in "
          << std::filesystem::path (Screens.back ().get<std::string> ()).parent_path ().string () << ", last "
          << std::filesystem::path (Screens.back ().get<std::string> ()).filename ().string () << "\n";
    }
    const json &FlashOps = ListOf (Boot, "flash_ops");
    if (!FlashOps.empty () || Boot.contains ("record_area")) {
      const bool Marker = Boot.contains ("record_area") && Boot["record_area"].is_string ()
                          && Boot["record_area"].get<std::string> ().rfind ("f6d428ebbe52d547badfdc904a7ae569", 0) == 0;
      Out << "    flash: " << FlashOps.size () << " erase/write operation(s); capsule-file record "
          << (Marker ? "present" : "absent") << " at the end\n";
    }
    const json &Telsi = ListOf (Boot, "telsi_calls");
    if (!Telsi.empty ()) {
      Out << "    TELSI calls:";
      for (const auto &Call : Telsi) {
        Out << " " << Call.value ("function", "?");
      }
      Out << "\n";
    }
    for (const auto &Change : ListOf (Boot, "memory_changes")) {
      char Line[160];
      std::snprintf (Line, sizeof (Line), "    memory 0x%llx +%llu pages: %s -> %s\n",
                     static_cast<unsigned long long>(Change["start"].get<uint64_t> ()),
                     static_cast<unsigned long long>(Change["pages"].get<uint64_t> ()),
                     Change["from"].get<std::string> ().c_str (), Change["to"].get<std::string> ().c_str ());
      Out << Line;
    }
    Out << "    variables left:";
    for (const auto &Var : ListOf (Boot, "variables")) {
      Out << " " << Var["name"].get<std::string> ();
    }
    Out << "\n";
    Out << OsLines (Boot);
  }
  if (Report.contains ("stopped") && Report["stopped"].is_object ()) {
    const json &Stop = Report["stopped"];
    Out << "  boot " << Stop.value ("boot", 0) << ": stopped: the virtual platform stopped the run: " << Stop.value ("message", "?") << "\n";
    const json &Log = ListOf (Stop, "log");
    if (!Log.empty ()) {
      std::string Last = Log.back ().get<std::string> ();
      Last.erase (0, Last.find_first_not_of (" \r\n"));
      Out << "    last log line: " << Last << " (" << Log.size () << " line(s) in report.json)\n";
    }
    Out << "    the boots after it did not run; this report is partial\n";
  }
  return Out.str ();
}
