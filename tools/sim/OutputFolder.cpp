/*
 * Guards an output folder between runs by means of a JSON manifest of the names a run wrote.
 * Prepare reads the old manifest, refuses names it does not list, then clears the old files.
 * WriteFile records each name it puts in place in mWritten, and Commit turns that list, plus
 * whatever the screens folder holds, into the new manifest. Discard undoes a run from the same
 * list, so it relies on Prepare having succeeded first.
 */
#include "OutputFolder.h"

#include <cstdio>
#include <fstream>
#include <system_error>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "../common/WholeFile.h"

namespace fs = std::filesystem;

namespace {

constexpr char kManifest[] = ".vkflash-sim-manifest";
constexpr char kScreens[]  = "screens";

// A zero error_code would print as a success message in the middle of a failure text, so it
// becomes "unknown error".
std::string Reason (const std::error_code &Error)
{
  return Error ? Error.message () : std::string ("unknown error");
}

// The files the previous run listed, relative to the folder; only plain
// names and screens/<name>, so a changed manifest cannot name anything else.
std::vector<std::string> ReadManifest (const fs::path &Folder)
{
  std::vector<std::string> Files;
  std::ifstream In (Folder / kManifest);
  if (!In) {
    return Files;
  }
  // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
  // object. The list then comes back empty, and Prepare treats an existing report.json as not
  // ours.
  const nlohmann::json Manifest = nlohmann::json::parse (In, nullptr, false);
  if (!Manifest.is_object () || !Manifest.contains ("files") || !Manifest["files"].is_array ()) {
    return Files;
  }
  for (const auto &Entry : Manifest["files"]) {
    if (!Entry.is_string ()) {
      continue;
    }
    const fs::path Name (Entry.get<std::string> ());
    const bool Plain    = Name.has_filename () && Name == Name.filename ();
    // "screens/a.png" has the parent "screens" and passes; "screens/../a" has the parent
    // "screens/.." and "/tmp/a" has "/tmp", so both are dropped.
    const bool InScreen = Name.parent_path () == kScreens && Name.has_filename () && Name.filename () != ".." && Name.filename () != ".";
    if ((Plain && Name != kManifest && Name != ".." && Name != ".") || InScreen) {
      Files.push_back (Name.string ());
    }
  }
  return Files;
}

// Compares exact text, so the names Prepare asks about must be spelled the way Commit stored them.
bool Listed (const std::vector<std::string> &Files, const std::string &Name)
{
  for (const std::string &F : Files) {
    if (F == Name) {
      return true;
    }
  }
  return false;
}

}  // namespace

OutputFolder::OutputFolder (fs::path Folder, bool Screens) : mFolder (std::move (Folder)), mScreens (Screens) {}

std::string OutputFolder::ScreensDir () const
{
  return mScreens ? (mFolder / kScreens).string () : std::string ();
}

bool OutputFolder::Prepare (std::string &Error)
{
  std::error_code Code;
  const fs::file_status Status = fs::status (mFolder, Code);
  if (fs::exists (Status) && !fs::is_directory (Status)) {
    Error = mFolder.string () + " is not a folder";
    return false;
  }
  if (!fs::exists (Status)) {
    fs::create_directories (mFolder, Code);
    if (Code) {
      Error = "cannot create the folder " + mFolder.string () + ": " + Reason (Code);
      return false;
    }
  }
  // Writable for this process (the check holds for root too, unlike a look
  // at the permission bits).
  const fs::path Probe = mFolder / (".vkflash-sim-probe-" + std::to_string (getpid ()));
  {
    // The inner block closes the probe before it is removed; the process id in its name keeps two
    // runs from sharing one.
    std::ofstream Out (Probe);
    if (!Out) {
      Error = "cannot write into " + mFolder.string ();
      return false;
    }
  }
  fs::remove (Probe, Code);

  const std::vector<std::string> Previous = ReadManifest (mFolder);
  std::vector<std::string> Ours = { "report.json", "summary.txt" };
  for (const std::string &Name : Ours) {
    // symlink_status looks at the link itself, so a dangling link under one of these names also
    // counts as existing.
    if (fs::exists (fs::symlink_status (mFolder / Name, Code)) && !Listed (Previous, Name)) {
      Error = (mFolder / Name).string () + " exists and was not written by vkflash-sim (its manifest does not name it); remove it or choose another folder with -o";
      return false;
    }
  }
  const fs::path Screens = mFolder / kScreens;
  if (mScreens && fs::exists (fs::symlink_status (Screens, Code))) {
    // A symbolic link to a folder fails here, which keeps the later removals from reaching through
    // it into another place.
    if (!fs::is_directory (fs::symlink_status (Screens, Code))) {
      Error = Screens.string () + " exists and is not a folder of vkflash-sim's screens; choose another folder with -o";
      return false;
    }
    for (const auto &Entry : fs::directory_iterator (Screens, Code)) {
      const std::string Name = (fs::path (kScreens) / Entry.path ().filename ()).string ();
      if (!Listed (Previous, Name)) {
        Error = Entry.path ().string () + " was not written by vkflash-sim (its manifest does not name it); remove it or choose another folder with -o";
        return false;
      }
    }
  }
  // Removal starts only after the ownership checks above have passed, so a refusal there leaves
  // the earlier run's output as it was.
  for (const std::string &Name : Previous) {
    fs::remove (mFolder / Name, Code);
  }
  fs::remove (mFolder / kManifest, Code);
  if (mScreens) {
    // Has to be read before create_directories, which would make the answer always false; Discard
    // removes the folder only when this run made it.
    mCreatedScreens = !fs::exists (Screens, Code);
    fs::create_directories (Screens, Code);
    if (Code) {
      Error = "cannot create the folder " + Screens.string () + ": " + Reason (Code);
      return false;
    }
  }
  return true;
}

bool OutputFolder::WriteFile (const std::string &Name, const std::string &Contents, std::string &Error)
{
  const fs::path Target = mFolder / Name;
  std::error_code Code;
  switch (vk::tools::WriteWhole (Target, Contents.data (), Contents.size (), Code)) {
    case vk::tools::WholeWrite::kWritten:
      break;
    case vk::tools::WholeWrite::kWriteFailed:
      Error = "cannot write " + Target.string ();
      return false;
    case vk::tools::WholeWrite::kRenameFailed:
      Error = "cannot write " + Target.string () + ": " + Reason (Code);
      return false;
  }
  // Recorded only after success, so Discard never removes a file this run failed to replace.
  mWritten.push_back (Name);
  return true;
}

bool OutputFolder::Commit (std::string &Error)
{
  // Copied before WriteFile adds the manifest's own name to mWritten, so the manifest does not
  // list itself.
  nlohmann::json Files = nlohmann::json::array ();
  for (const std::string &Name : mWritten) {
    Files.push_back (Name);
  }
  std::error_code Code;
  if (mScreens) {
    for (const auto &Entry : fs::directory_iterator (mFolder / kScreens, Code)) {
      Files.push_back ((fs::path (kScreens) / Entry.path ().filename ()).string ());
    }
  }
  const nlohmann::json Manifest = { { "written_by", "vkflash-sim" }, { "files", Files } };
  if (!WriteFile (kManifest, Manifest.dump (2) + "\n", Error)) {
    Discard ();
    return false;
  }
  return true;
}

// Errors are ignored so that one stubborn file does not stop the rest. The screens folder is
// emptied without looking at the manifest, which is why this must not run after a refused Prepare.
void OutputFolder::Discard ()
{
  std::error_code Code;
  for (const std::string &Name : mWritten) {
    fs::remove (mFolder / Name, Code);
  }
  mWritten.clear ();
  if (mScreens) {
    // Prepare left the screens folder holding nothing but this run's files.
    const fs::path Screens = mFolder / kScreens;
    // Paths are gathered first so that the folder does not change while it is being iterated.
    std::vector<fs::path> Files;
    for (const auto &Entry : fs::directory_iterator (Screens, Code)) {
      Files.push_back (Entry.path ());
    }
    for (const fs::path &File : Files) {
      fs::remove (File, Code);
    }
    if (mCreatedScreens) {
      fs::remove (Screens, Code);
    }
  }
}
