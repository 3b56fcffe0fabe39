// The folder vkflash-sim writes into. It touches only what it wrote itself:
// a manifest in the folder names those files, and a report, summary or
// screens folder that the manifest does not name is never overwritten or
// removed (the run is refused instead). Files appear whole or not at all.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

class OutputFolder {
public:
  // The folder and whether the run writes screens into <folder>/screens.
  OutputFolder (std::filesystem::path Folder, bool Screens);

  // Checks that the folder can be created and written and holds nothing of
  // someone else's under the names the run writes (and nothing but regular
  // files there). Nothing is removed yet: the previous run's files stay
  // until Commit. False with Error set when the run must not start.
  bool Prepare (std::string &Error);

  // The folder the screens go to during the run ("" when the run writes
  // none), and where a screen written there is once the run is committed.
  std::string ScreensDir () const;
  std::string ScreenPath (const std::string &Written) const;

  // Writes Name (relative to the folder) whole: through a temporary file
  // renamed into place. False with Error set when it could not.
  bool WriteFile (const std::string &Name, const std::string &Contents, std::string &Error);

  // Removes what the previous run listed and this one did not write again,
  // moves this run's screens into screens/, lists everything the run wrote
  // in the manifest, and removes a screens folder of vkflash-sim's that the
  // run left empty. False with Error set
  // when the manifest could not be written.
  bool Commit (std::string &Error);

  // After a failed run: removes what this run wrote, so that nothing
  // half-written stays behind; the previous run's results stay as they were.
  void Discard ();

private:
  void RemoveEmptyScreens ();

  std::filesystem::path     mFolder;
  bool                      mScreens;
  bool                      mCreatedScreens = false;   // no screens folder before this run
  bool                      mScreensWereOurs = false;  // it held only an earlier run's screens
  std::vector<std::string>  mWritten;
  std::vector<std::string>  mPrevious;  // the previous run's manifest
  std::filesystem::path     mStaging;   // this run's screens until Commit
};
