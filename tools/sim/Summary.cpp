#include "Summary.h"

#include <filesystem>
#include <sstream>

namespace {

using nlohmann::json;

const json &ListOf (const json &Boot, const char *Key)
{
  static const json kEmpty = json::array ();
  return Boot.contains (Key) && Boot[Key].is_array () ? Boot[Key] : kEmpty;
}

std::string StatusText (const json &Status)
{
  if (!Status.is_string ()) {
    return "none";
  }
  const std::string Hex = Status.get<std::string> ();
  if (Hex == "0x0000000000000000") {
    return "EFI_SUCCESS";
  }
  return Hex + " (code " + std::to_string (std::stoull (Hex, nullptr, 16) & 0xFF) + ")";
}

// What happened to the update image: found and read, deleted, or neither.
std::string ImageLine (const json &Boot)
{
  std::string Read, Deleted;
  for (const auto &Call : ListOf (Boot, "file_calls")) {
    const std::string Name = Call.value ("call", "");
    if (Name == "Read" && Call.value ("status", "") == "EFI_SUCCESS") {
      Read = Call.value ("path", "?") + " (" + std::to_string (Call.value ("bytes", 0)) + " bytes) read";
    } else if (Name == "Delete" && Call.value ("status", "") == "EFI_SUCCESS") {
      Deleted = ", deleted after the run";
    }
  }
  return Read.empty () ? "" : Read + Deleted;
}

std::string ToolLine (const json &Boot)
{
  const json &Events = ListOf (Boot, "flash_tool");
  if (Events.empty ()) {
    return "";
  }
  std::vector<uint64_t> Progress;
  std::string Ending = "did not return";
  for (const auto &E : Events) {
    if (E.value ("event", "") == "progress") {
      Progress.push_back (E.value ("value", 0));
    } else if (E.value ("event", "") == "return") {
      Ending = "returned " + E.value ("status", "?");
    } else if (E.value ("event", "") == "power_cut") {
      Ending = "cut off by a power loss";
    }
  }
  std::ostringstream Out;
  Out << Progress.size () << " progress report(s)";
  if (!Progress.empty ()) {
    Out << " (" << Progress.front () << " .. " << Progress.back () << ")";
  }
  Out << ", " << Ending;
  return Out.str ();
}

}  // namespace

std::string Summarize (const nlohmann::json &Report)
{
  std::ostringstream Out;
  Out << "scenario " << Report.value ("scenario", "?") << ": " << Report["boots"].size () << " boot(s)\n";
  for (const auto &Boot : Report["boots"]) {
    const bool Run = Boot.contains ("update_status") && !Boot["update_status"].is_null ();
    Out << "  boot " << Boot.value ("index", 0) << ": " << (Run ? "update run" : "no update run") << ", ended by "
        << Boot.value ("ended_by", "?");
    if (Boot.contains ("end_reason")) {
      Out << " (" << Boot["end_reason"].get<std::string> () << ")";
    }
    if (Boot["entry_status"].is_null () || Boot["entry_status"] != "EFI_SUCCESS") {
      Out << "; driver entry " << (Boot["entry_status"].is_null () ? "never returned" : Boot["entry_status"].get<std::string> ());
    }
    Out << "\n";
    if (Run) {
      Out << "    result: " << StatusText (Boot["update_status"]) << "\n";
    }
    if (const std::string Image = ImageLine (Boot); !Image.empty ()) {
      Out << "    image: " << Image << "\n";
    }
    if (const std::string Tool = ToolLine (Boot); !Tool.empty ()) {
      Out << "    flash tool: " << Tool << "\n";
    }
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
  }
  return Out.str ();
}
