// The commands of vkflash-request as answers: the exit status, the JSON
// object that --json prints, the text printed otherwise and, for a failure,
// the reason. Nothing here prints; main.cpp does.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Efivarfs.h"

namespace vk::request {

enum ExitStatus : int {
  kDone           = 0,  // stage: staged; cancel: withdrawn, or nothing to withdraw; status: a request is pending
  kNothingPending = 1,  // status: no request is pending, and nothing is left half-written
  kRefused        = 2,  // a wrong command line, an image an update would refuse, or what is needed is missing,
                        // not permitted or in the way (nothing was changed, or what was changed is taken back)
  kInconsistent   = 3,  // status: a half-written request (a staged image without its variable, a request
                        // without its image, a leftover temporary file), which cancel clears
};

struct Settings {
  std::string  esp;                                     // --esp; empty: looked for in the mount table
  std::string  efivarfs  = kEfivarfsMount;              // --efivarfs
  std::string  mountInfo = "/proc/self/mountinfo";      // --mountinfo
};

struct Answer {
  int             exit = kDone;
  nlohmann::json  json = nlohmann::json::object ();
  std::string     text;
  std::string     error;
};

Answer Stage (const Settings &Where, const std::string &ImagePath);
Answer Status (const Settings &Where);
Answer Cancel (const Settings &Where);

}  // namespace vk::request
