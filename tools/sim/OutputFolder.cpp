#include "OutputFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "InputFile.h"
#include "WholeFile.h"

namespace fs = std::filesystem;

namespace {

constexpr char kManifest[] = ".vkflash-sim-manifest";
constexpr char kScreens[]  = "screens";
// A manifest names a few files per screen; a larger one is not vkflash-sim's.
constexpr uint64_t kLargestManifest = 16u << 20;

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
  const vk::tools::InputFile In = vk::tools::ReadInputFile ((Folder / kManifest).string (), kLargestManifest);
  if (In.outcome != vk::tools::InputRead::kRead) {
    return Files;
  }
  const nlohmann::json Manifest = nlohmann::json::parse (In.bytes.begin (), In.bytes.end (), nullptr, false);
  if (!Manifest.is_object () || !Manifest.contains ("files") || !Manifest["files"].is_array ()) {
    return Files;
  }
  for (const auto &Entry : Manifest["files"]) {
    if (!Entry.is_string ()) {
      continue;
    }
    const fs::path Name (Entry.get<std::string> ());
    const bool Plain    = Name.has_filename () && Name == Name.filename ();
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

// False with Error set when Path exists and is not a regular file: a run
// replaces or removes only regular files, whatever a manifest names.
bool RegularOrAbsent (const fs::path &Path, std::string &Error)
{
  std::string Why;
  if (!vk::tools::Replaceable (Path, Why)) {
    Error = Path.string () + " " + Why + "; remove it or choose another folder with -o";
    return false;
  }
  return true;
}

}  // namespace

OutputFolder::OutputFolder (fs::path Folder, bool Screens) : mFolder (std::move (Folder)), mScreens (Screens) {}

std::string OutputFolder::ScreensDir () const
{
  return mScreens ? mStaging.string () : std::string ();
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
  // at the permission bits), under a new name of its own: never a file that
  // is already there.
  const fs::path Probe = mFolder / (".vkflash-sim-probe-" + std::to_string (getpid ()));
  const int ProbeFd = open (Probe.c_str (), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (ProbeFd < 0) {
    Error = "cannot write into " + mFolder.string () + ": " + std::strerror (errno);
    return false;
  }
  close (ProbeFd);
  fs::remove (Probe, Code);

  if (!RegularOrAbsent (mFolder / kManifest, Error)) {
    return false;
  }
  const std::vector<std::string> Previous = ReadManifest (mFolder);
  std::vector<std::string> Ours = { "report.json", "summary.txt" };
  for (const std::string &Name : Ours) {
    if (fs::exists (fs::symlink_status (mFolder / Name, Code)) && !Listed (Previous, Name)) {
      Error = (mFolder / Name).string () + " exists and was not written by vkflash-sim (its manifest does not name it); remove it or choose another folder with -o";
      return false;
    }
    if (!RegularOrAbsent (mFolder / Name, Error)) {
      return false;
    }
  }
  const fs::path Screens = mFolder / kScreens;
  if (mScreens && fs::exists (fs::symlink_status (Screens, Code))) {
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
      if (!RegularOrAbsent (Entry.path (), Error)) {
        return false;
      }
    }
  }
  // The previous run's results stay until this one has something to write:
  // its screens go to a folder of their own and move beside the report in
  // Commit.
  mPrevious = Previous;
  mStaging  = mFolder / (std::string (".vkflash-sim-screens-") + std::to_string (getpid ()));
  if (mScreens && fs::exists (fs::symlink_status (mStaging, Code))) {
    Error = mStaging.string () + " is in the way; remove it or choose another folder with -o";
    return false;
  }
  return true;
}

bool OutputFolder::WriteFile (const std::string &Name, const std::string &Contents, std::string &Error)
{
  const fs::path Target = mFolder / Name;
  std::string Why;
  if (vk::tools::WriteWhole (Target, Contents.data (), Contents.size (), Why) != vk::tools::WholeWrite::kWritten) {
    Error = "cannot write " + Target.string () + ": " + Why;
    return false;
  }
  mWritten.push_back (Name);
  return true;
}

void OutputFolder::RemoveEmptyScreens ()
{
  // Only a folder of vkflash-sim's (made by this run, or holding only an
  // earlier run's screens), and only when empty; one that was there empty
  // before is the user's.
  std::error_code Code;
  const fs::path Screens = mFolder / kScreens;
  if ((mCreatedScreens || mScreensWereOurs) && fs::is_directory (fs::symlink_status (Screens, Code)) && fs::is_empty (Screens, Code)) {
    fs::remove (Screens, Code);
  }
}

std::string OutputFolder::ScreenPath (const std::string &Written) const
{
  return (mFolder / kScreens / fs::path (Written).filename ()).string ();
}

bool OutputFolder::Commit (std::string &Error)
{
  std::error_code Code;
  const fs::path Screens = mFolder / kScreens;
  const bool ScreensFolder = fs::is_directory (fs::symlink_status (Screens, Code));
  for (const std::string &Name : mPrevious) {
    const bool Screen = fs::path (Name).parent_path () == kScreens;
    // Never through a link put where the screens folder was, and never what
    // this run has just written under the same name.
    if ((Screen && !ScreensFolder) || Listed (mWritten, Name)) {
      continue;
    }
    fs::remove (mFolder / Name, Code);
    // A screens folder that held the previous run's screens was that run's.
    mScreensWereOurs = mScreensWereOurs || Screen;
  }
  if (mScreens && fs::is_directory (fs::symlink_status (mStaging, Code))) {
    mCreatedScreens = !fs::exists (fs::symlink_status (Screens, Code));
    fs::create_directories (Screens, Code);
    std::vector<fs::path> Staged;
    for (const auto &Entry : fs::directory_iterator (mStaging, Code)) {
      Staged.push_back (Entry.path ());
    }
    for (const fs::path &File : Staged) {
      fs::rename (File, Screens / File.filename (), Code);
      if (Code) {
        Error = "cannot move " + File.string () + " into " + Screens.string () + ": " + Reason (Code);
        return false;
      }
    }
    fs::remove (mStaging, Code);
  }
  nlohmann::json Files = nlohmann::json::array ();
  for (const std::string &Name : mWritten) {
    Files.push_back (Name);
  }
  if (mScreens && fs::is_directory (fs::symlink_status (mFolder / kScreens, Code))) {
    for (const auto &Entry : fs::directory_iterator (mFolder / kScreens, Code)) {
      Files.push_back ((fs::path (kScreens) / Entry.path ().filename ()).string ());
    }
  }
  RemoveEmptyScreens ();
  const nlohmann::json Manifest = { { "written_by", "vkflash-sim" }, { "files", Files } };
  if (!WriteFile (kManifest, Manifest.dump (2) + "\n", Error)) {
    Discard ();
    return false;
  }
  return true;
}

void OutputFolder::Discard ()
{
  // What this run wrote goes; the previous run's results were not touched.
  std::error_code Code;
  for (const std::string &Name : mWritten) {
    fs::remove (mFolder / Name, Code);
  }
  mWritten.clear ();
  if (mScreens && fs::is_directory (fs::symlink_status (mStaging, Code))) {
    std::vector<fs::path> Files;
    for (const auto &Entry : fs::directory_iterator (mStaging, Code)) {
      Files.push_back (Entry.path ());
    }
    for (const fs::path &File : Files) {
      fs::remove (File, Code);
    }
    fs::remove (mStaging, Code);
  }
}
