// Shared small types of the virtual platform.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Edk2.h"

// Ordering for maps keyed by GUID; found by argument lookup in the global namespace.
inline bool operator< (const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp (&A, &B, sizeof (EFI_GUID)) < 0; }

namespace vk::platform {

using Bytes = std::vector<uint8_t>;

// How a boot ended. Everything but kReturned ends the boot at once, like a
// power cut: nothing after the point runs.
enum class BootEnd { kReturned, kShutdown, kColdReboot, kReset, kPowerCut, kHang };
const char *BootEndName (BootEnd End);

// Thrown from inside a platform call to end the boot where it stands.
struct BootEnded {
  BootEnd     how;
  std::string why;
};

// A fault of the platform itself or a misuse it detected (bad free, a flash
// write outside the handshake): fails the test or the scenario.
struct PlatformError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string GuidToString (const EFI_GUID &Guid);
bool GuidFromString (const std::string &Text, EFI_GUID &Guid);
std::string StatusName (EFI_STATUS Status);
bool StatusFromName (const std::string &Name, EFI_STATUS &Status);
std::string ToHex (const void *Data, size_t Size);
inline std::string ToHex (const Bytes &Data) { return ToHex (Data.data (), Data.size ()); }
bool FromHex (const std::string &Text, Bytes &Out);
std::string Utf16ToUtf8 (const CHAR16 *Text, size_t MaxChars = SIZE_MAX);
std::u16string Utf8ToUtf16 (const std::string &Text);

inline bool SameGuid (const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp (&A, &B, sizeof (EFI_GUID)) == 0; }

}  // namespace vk::platform
