// The answer to "would the driver take this image?", given by the driver's
// own code: the image is put where the driver looks for it on a virtual
// machine, and the driver's functions read and check it there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SignatureDatabase.h"

namespace vk::image {

using Bytes = std::vector<uint8_t>;

enum class Form {
  kAuto,       // a container when the bytes walk as one exactly, else a file image
  kFile,       // EFI\Velkor\vkflash.bin on a volume
  kContainer,  // a compressed image in memory
};

struct Answer {
  bool            accepted = false;
  nlohmann::json  json;
  Bytes           tool;  // the flash tool as the driver hands it to the loader; empty when the driver refused the image
};

// The RAM of the machine the answer comes from. Its pool holds no more, so a
// larger file cannot be read whole: the driver's allocation for it fails, as
// it would on a laptop of that size, and the tool need not load it either.
constexpr uint64_t kMachineMemory = 0x40000000;

// The databases of a machine with Secure Boot on, which verifies the tool
// the driver hands to the loader before it loads it.
struct SecureBootDatabases {
  std::shared_ptr<SignatureDatabase>  db = std::make_shared<SignatureDatabase> ();
  std::shared_ptr<SignatureDatabase>  dbx = std::make_shared<SignatureDatabase> ();
};

// Data: the file's bytes. FileSize: its size on disk; for a file larger than
// kMachineMemory Data may be empty (the driver never gets to read it).
// SecureBoot: nothing for a machine whose signature check is left out of the
// answer ("signature not checked").
Answer Inspect (const Bytes &Data, uint64_t FileSize, Form Requested, const SecureBootDatabases *SecureBoot = nullptr);

// The readable form of an answer.
std::string Describe (const Answer &A);

}  // namespace vk::image
