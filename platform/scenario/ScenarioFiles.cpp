// machine.file_systems: the volumes and their files (docs/scenario-files.md).
#include "ScenarioReader.h"

namespace vk::platform::reader {

namespace {

constexpr Field<FileSpec> kFileFields[] = {
  { "path", String<&FileSpec::path>, Absent::kRequired },
  { "data" }, { "file" }, { "size" }, { "fill" }, { "sample_image" },
  { nullptr, Contents<&FileSpec::data> },
  { "attributes", Int<&FileSpec::attributes> },
  { "read_only",
    [](const json &Value, const std::string &Path, FileSpec &File, const Context &) {
      // This entry has to stay after attributes, which assigns the whole value and would wipe out
      // the bit set here. With attributes 32 and read_only true the file ends up with 33. A false
      // value changes nothing, so it does not clear a bit that attributes has already set.
      if (Flag (Value, Path)) {
        File.attributes |= 1;  // EFI_FILE_READ_ONLY
      }
    } },
};

constexpr Field<FileSystemSpec> kVolumeFields[] = {
  { "no_media", Bool<&FileSystemSpec::noMedia> },
  { "refuse_set_info", Bool<&FileSystemSpec::refuseSetInfo> },
  { "files", List<Walked<FileSpec, kFileFields>, &FileSystemSpec::files> },
};

}  // namespace

void ReadFileSystems (const json &Value, const std::string &Path, std::vector<FileSystemSpec> &Target, const Context &Ctx)
{
  Elements<Walked<FileSystemSpec, kVolumeFields>> (Value, Path, Target, Ctx);
}

}  // namespace vk::platform::reader
