// vkflash-request: asks the firmware for an update at the next boot, from
// Linux, as the driver expects a requester to: the image as
// EFI/Velkor/vkflash.bin on the EFI system partition and the variable
// "SecureFlashInfo" (NV+BS+RT) with UpdatePending 1, written through efivarfs.
//
//   vkflash-request stage IMAGE [--esp DIR] [--efivarfs DIR] [--mountinfo FILE] [--json]
//   vkflash-request status      [--esp DIR] [--efivarfs DIR] [--mountinfo FILE] [--json]
//   vkflash-request cancel      [--esp DIR] [--efivarfs DIR] [--mountinfo FILE] [--json]
//
// The exit statuses are those of Commands.h, and, in a build with
// sanitizers, 70 when a sanitizer stopped the tool.
#include <iostream>

#include <CLI/CLI.hpp>

#include "Commands.h"
#include "SanitizerExit.h"

namespace {

constexpr char kVersion[] = "vkflash-request 1.0";

constexpr char kExitStatuses[] = R"(Exit status:
  0  stage: the image is staged and the request written; cancel: the request is withdrawn,
     or there was none; status: a request is pending
  1  status: nothing is pending
  2  the command line is wrong, the image would be refused by an update, or the ESP or
     efivarfs is missing, not permitted or holds something in the way (nothing is left
     half-written)
  3  status: a half-written request (a staged image without its variable, a request
     without its image, a leftover temporary file); cancel clears it
)";

// The options every command takes.
void AddWhere (CLI::App &Command, vk::request::Settings &Where, bool &Json)
{
  Command.add_option ("--esp", Where.esp, "the EFI system partition's mount point (default: looked for in the mount table)");
  Command.add_option ("--efivarfs", Where.efivarfs, "the efivarfs folder")->capture_default_str ();
  Command.add_option ("--mountinfo", Where.mountInfo, "the mount table the ESP is looked for in")->capture_default_str ();
  Command.add_flag ("--json", Json, "answer with one JSON object on standard output");
}

}  // namespace

int main (int argc, char **argv)
{
  CLI::App App{ "Requests a vkflash firmware update at the next boot: stages the image on the EFI system partition and "
                "writes SecureFlashInfo through efivarfs" };
  App.require_subcommand (1);
  App.set_version_flag ("--version", kVersion);
  App.footer (std::string (kExitStatuses) + vk::tools::SanitizerExitLine ());

  vk::request::Settings Where;
  bool Json = false;
  std::string Image;
  CLI::App *StageCommand = App.add_subcommand ("stage", "check IMAGE as an update would, stage it and write the request");
  StageCommand->add_option ("image", Image, "the update image (a signed X64 flash tool, with or without an update image header)")
    ->required ();
  AddWhere (*StageCommand, Where, Json);
  CLI::App *StatusCommand = App.add_subcommand ("status", "tell whether a request is pending, and how the last update ended");
  AddWhere (*StatusCommand, Where, Json);
  CLI::App *CancelCommand = App.add_subcommand ("cancel", "withdraw a pending request and remove the staged image");
  AddWhere (*CancelCommand, Where, Json);

  try {
    App.parse (argc, argv);
  } catch (const CLI::ParseError &Error) {
    const int Code = App.exit (Error);
    return Code == 0 ? 0 : vk::request::kRefused;
  }

  const vk::request::Answer A = StageCommand->parsed ()    ? vk::request::Stage (Where, Image)
                                : StatusCommand->parsed () ? vk::request::Status (Where)
                                                           : vk::request::Cancel (Where);
  if (!A.error.empty ()) {
    std::cerr << "vkflash-request: " << A.error << "\n";
  }
  if (Json) {
    std::cout << A.json.dump (2) << "\n";
  } else {
    std::cout << A.text;
  }
  return A.exit;
}
