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
  // files there), then removes what the previous run listed. False with
  // Error set when the run must not start; nothing has been changed then.
  bool Prepare (std::string &Error);

  // The folder the screens go to ("" when the run writes none).
  std::string ScreensDir () const;

  // Writes Name (relative to the folder) whole: through a temporary file
  // renamed into place. False with Error set when it could not.
  bool WriteFile (const std::string &Name, const std::string &Contents, std::string &Error);

  // Lists everything the run wrote in the manifest, and removes a screens
  // folder of vkflash-sim's that the run left empty. False with Error set
  // when the manifest could not be written.
  bool Commit (std::string &Error);

  // After a failed run: removes what this run wrote, so that nothing
  // half-written stays behind.
  void Discard ();

private:
  void RemoveEmptyScreens ();

  std::filesystem::path     mFolder;
  bool                      mScreens;
  bool                      mCreatedScreens = false;   // no screens folder before this run
  bool                      mScreensWereOurs = false;  // it held only an earlier run's screens
  std::vector<std::string>  mWritten;
};
