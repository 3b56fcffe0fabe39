#include "Summary.h"

#include <sstream>

std::string Summarize (const nlohmann::json &Report)
{
  std::ostringstream Out;
  Out << "scenario " << Report.value ("scenario", "?") << ": " << Report["boots"].size () << " boot(s)\n";
  for (const auto &Boot : Report["boots"]) {
    Out << "  boot " << Boot.value ("index", 0) << ": entry " << (Boot["entry_status"].is_null () ? "never returned" : Boot["entry_status"].get<std::string> ())
        << ", ended by " << Boot.value ("ended_by", "?");
    if (Boot.contains ("end_reason")) {
      Out << " (" << Boot["end_reason"].get<std::string> () << ")";
    }
    if (Boot.contains ("update_status") && !Boot["update_status"].is_null ()) {
      Out << ", update status " << Boot["update_status"].get<std::string> ();
    }
    Out << "\n";
    const auto &Cp = Boot["checkpoints"];
    Out << "    checkpoints: " << Cp["registered"].size () << " registration(s) after the entry, "
        << Cp["triggered"].size () << " trigger(s) by the platform\n";
    for (const auto &Change : Boot["memory_changes"]) {
      char Line[160];
      std::snprintf (Line, sizeof (Line), "    memory 0x%llx +%llu pages: %s -> %s\n",
                     static_cast<unsigned long long>(Change["start"].get<uint64_t> ()),
                     static_cast<unsigned long long>(Change["pages"].get<uint64_t> ()),
                     Change["from"].get<std::string> ().c_str (), Change["to"].get<std::string> ().c_str ());
      Out << Line;
    }
    // What the driver opened, read, changed and deleted on the volumes.
    for (const auto &Call : Boot.value ("file_calls", nlohmann::json::array ())) {
      const std::string Name = Call.value ("call", "?");
      if (Name == "Close" || Name == "GetInfo") {
        continue;
      }
      Out << "    file " << Name << " volume " << Call.value ("volume", 0);
      if (Call.contains ("path")) {
        Out << " " << Call["path"].get<std::string> ();
      }
      if (Call.contains ("bytes")) {
        Out << " (" << Call["bytes"].get<uint64_t> () << " bytes)";
      }
      Out << ": " << Call.value ("status", "?") << "\n";
    }
    if (!Boot.value ("pictures", nlohmann::json::array ()).empty () || !Boot.value ("texts", nlohmann::json::array ()).empty ()) {
      Out << "    screen: " << Boot.value ("pictures", nlohmann::json::array ()).size () << " picture transfer(s), "
          << Boot.value ("texts", nlohmann::json::array ()).size () << " text(s)\n";
    }
    for (const auto &Shot : Boot.value ("screens", nlohmann::json::array ())) {
      Out << "    screen written: " << Shot.get<std::string> () << "\n";
    }
    if (Boot.contains ("flash_ops") && !Boot["flash_ops"].empty ()) {
      Out << "    flash: " << Boot["flash_ops"].size () << " erase/write operation(s)\n";
    }
    if (Boot.contains ("record_area") && Boot["record_area"].is_string ()) {
      // The record starts with the marker GUID in its in-memory byte order.
      const bool Marker = Boot["record_area"].get<std::string> ().rfind ("f6d428ebbe52d547badfdc904a7ae569", 0) == 0;
      Out << "    capsule-file record in flash: " << (Marker ? "present" : "none") << "\n";
    }
    for (const auto &Var : Boot["variables"]) {
      Out << "    variable " << Var["name"].get<std::string> () << " (attributes " << Var["attributes"].get<uint32_t> ()
          << ", " << Var["data"].get<std::string> ().size () / 2 << " bytes)\n";
    }
  }
  return Out.str ();
}
