// vkflash-image: packs an update image and tells whether the driver would
// take one.
//
//   vkflash-image pack TOOL.efi -o vkflash.bin [--header] [--header-size N] [--compress] [--chunk-size N]
//   vkflash-image inspect FILE [--json] [--as auto|file|container]
//
// inspect exits 0 when the driver would accept the image, 1 when it would
// refuse it, 2 when the file cannot be read or the command line is wrong.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "ImageBuild.h"
#include "Inspect.h"

namespace {

constexpr int kAccepted = 0;
constexpr int kRefused  = 1;
constexpr int kUsage    = 2;

bool ReadAll (const std::string &Path, vk::image::Bytes &Out)
{
  std::ifstream In (Path, std::ios::binary | std::ios::ate);
  if (!In) {
    return false;
  }
  const std::streamoff Size = In.tellg ();
  if (Size < 0) {
    return false;
  }
  Out.resize (static_cast<size_t>(Size));
  In.seekg (0);
  In.read (reinterpret_cast<char *>(Out.data ()), Size);
  return static_cast<bool>(In) || Size == 0;
}

}  // namespace

int main (int argc, char **argv)
{
  CLI::App App{ "Packs vkflash update images and inspects them with the driver's own code" };
  App.require_subcommand (1);

  std::string Tool, Output;
  bool Header = false, Compress = false;
  uint32_t HeaderSize = 32;
  size_t ChunkSize = 65536;
  CLI::App *Pack = App.add_subcommand ("pack", "wrap a flash tool (a signed PE/COFF UEFI image) into an update image");
  Pack->add_option ("tool", Tool, "the flash tool image")->required ();
  Pack->add_option ("-o,--output", Output, "the update image to write")->required ();
  Pack->add_flag ("--header", Header, "put the update image header in front of the tool");
  Pack->add_option ("--header-size", HeaderSize, "HeaderSize of the header (at least 20; implies --header)")->check (CLI::Range (20u, 1u << 20));
  Pack->add_flag ("--compress", Compress, "write a chunked compressed container (for the in-memory image)");
  Pack->add_option ("--chunk-size", ChunkSize, "bytes of image per compressed chunk")->check (CLI::Range (size_t{ 1 }, size_t{ 1 } << 30));

  std::string File, As = "auto";
  bool Json = false;
  CLI::App *InspectCmd = App.add_subcommand ("inspect", "tell whether the driver would accept an update image");
  InspectCmd->add_option ("file", File, "the update image")->required ();
  InspectCmd->add_flag ("--json", Json, "answer in JSON");
  InspectCmd->add_option ("--as", As, "how the image reaches the driver")->check (CLI::IsMember ({ "auto", "file", "container" }));

  try {
    App.parse (argc, argv);
  } catch (const CLI::ParseError &Error) {
    const int Code = App.exit (Error);
    return Code == 0 ? 0 : kUsage;
  }

  try {
    if (Pack->parsed ()) {
      vk::image::Bytes Image;
      if (!ReadAll (Tool, Image)) {
        std::cerr << "cannot read " << Tool << "\n";
        return kUsage;
      }
      if (Header || Pack->count ("--header-size") != 0) {
        Image = vk::image::WrapWithHeader (Image, HeaderSize);
      }
      if (Compress) {
        Image = vk::image::CompressImage (Image, ChunkSize);
      }
      std::ofstream Out (Output, std::ios::binary | std::ios::trunc);
      Out.write (reinterpret_cast<const char *>(Image.data ()), static_cast<std::streamsize>(Image.size ()));
      if (!Out) {
        std::cerr << "cannot write " << Output << "\n";
        return kUsage;
      }
      std::cout << Output << ": " << Image.size () << " bytes\n";
      return 0;
    }

    std::error_code Error;
    const auto Size = std::filesystem::file_size (File, Error);
    if (Error || !std::filesystem::is_regular_file (File)) {
      std::cerr << "cannot read " << File << "\n";
      return kUsage;
    }
    vk::image::Bytes Data;
    // A file larger than the machine's memory is refused before it is read; it is not loaded.
    if (Size <= vk::image::kMachineMemory && !ReadAll (File, Data)) {
      std::cerr << "cannot read " << File << "\n";
      return kUsage;
    }
    const vk::image::Form Form = As == "file" ? vk::image::Form::kFile
                               : As == "container" ? vk::image::Form::kContainer
                                                   : vk::image::Form::kAuto;
    const vk::image::Answer Answer = vk::image::Inspect (Data, Size, Form);
    if (Json) {
      std::cout << Answer.json.dump (2) << "\n";
    } else {
      std::cout << File << "\n" << vk::image::Describe (Answer);
    }
    return Answer.accepted ? kAccepted : kRefused;
  } catch (const std::exception &Error) {
    std::cerr << "vkflash-image: " << Error.what () << "\n";
    return kUsage;
  }
}
