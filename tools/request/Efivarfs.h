// UEFI variables through efivarfs, as Linux offers them: one file per
// variable, named Name-GUID (the GUID in lower case), whose content is the
// variable's 4-byte little-endian attributes word followed by its data. A
// write of that content is one SetVariable call and must come in a single
// write(); unlinking the file deletes the variable. The kernel marks the
// files of variables it does not know immutable (FS_IMMUTABLE_FL), so an
// existing variable is written or deleted with the flag cleared for that
// moment and, when it stays, set again.
//
// The same code runs on a plain folder (the tests', or a copy of a machine's
// variables): there the flag may not be supported, which is taken as nothing
// to clear, and a rewrite truncates the file, which efivarfs does by itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <Cxx/Edk2.h>

namespace vk::request {

// "SecureFlashInfo-382af2bb-ffff-abcd-aaee-cce099338877".
std::string VariableFileName (const char *Name, const EFI_GUID &Guid);

// Where efivarfs is normally mounted.
inline constexpr char kEfivarfsMount[] = "/sys/firmware/efi/efivars";

struct VariableRead {
  enum class Outcome {
    kAbsent,     // no such variable
    kRead,       // attributes and data hold it
    kMalformed,  // a file shorter than the attributes word
    kFailed,     // not readable (why says so: not permitted, an I/O error, not a regular file)
  };
  Outcome               outcome = Outcome::kAbsent;
  uint32_t              attributes = 0;
  std::vector<uint8_t>  data;
  std::string           why;
};

class EfivarfsFolder {
public:
  explicit EfivarfsFolder (std::string Path) : mPath (std::move (Path)) {}

  const std::string &Path () const { return mPath; }

  // Whether the folder is there and can be listed; Why otherwise.
  [[nodiscard]] bool Usable (std::string &Why) const;
  // Whether a variable could be created or rewritten here by this process,
  // as far as permissions tell before trying (root passes; efivarfs may
  // still refuse the write itself).
  [[nodiscard]] bool Writable (const char *Name, const EFI_GUID &Guid, std::string &Why) const;

  VariableRead Read (const char *Name, const EFI_GUID &Guid) const;
  // Writes the variable whole: Attributes and Data in one write.
  [[nodiscard]] bool Write (const char *Name, const EFI_GUID &Guid, uint32_t Attributes, const std::vector<uint8_t> &Data,
                            std::string &Why) const;
  // Deletes the variable; an absent one is deleted already.
  [[nodiscard]] bool Delete (const char *Name, const EFI_GUID &Guid, std::string &Why) const;

private:
  std::string FilePath (const char *Name, const EFI_GUID &Guid) const;
  bool OnEfivarfs () const;

  std::string  mPath;
};

}  // namespace vk::request
