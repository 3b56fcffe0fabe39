// Runs a command line through the shell, as a person at a terminal would, and
// keeps what it printed (standard output and error together) and its exit
// status, for the tests of the project's tools and scripts.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace vk::test {

struct CommandRun {
  int          exit = -1;
  std::string  output;
};

inline CommandRun RunCommand (const std::string &Command)
{
  CommandRun Result;
  FILE *Pipe = popen ((Command + " 2>&1").c_str (), "r");
  if (Pipe == nullptr) {
    ADD_FAILURE () << "cannot run " << Command;
    return Result;
  }
  char Buffer[4096];
  size_t Count = 0;
  while ((Count = fread (Buffer, 1, sizeof (Buffer), Pipe)) != 0) {
    Result.output.append (Buffer, Count);
  }
  const int Status = pclose (Pipe);
  Result.exit = WIFEXITED (Status) ? WEXITSTATUS (Status) : -1;
  return Result;
}

}  // namespace vk::test
