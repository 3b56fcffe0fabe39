/*
 * Converts platform values to text and, for GUIDs, status codes and bytes, back again. Each
 * function is self-contained: the only shared state is one constant table of status names, which
 * is searched by value in one direction and by name in the other. The parsers report bad text by
 * returning false and write their output argument only after the format checks have passed. The
 * UTF-16 and UTF-8 converters have no failure result and return whatever they have converted.
 */
#include <vkplatform/Common.h>

#include <cstdio>

namespace vk::platform {

const char *BootEndName (BootEnd End)
{
  switch (End) {
    case BootEnd::kReturned:   return "returned";
    case BootEnd::kShutdown:   return "shutdown";
    case BootEnd::kColdReboot: return "cold-reboot";
    case BootEnd::kReset:      return "reset";
    case BootEnd::kPowerCut:   return "power-cut";
    case BootEnd::kHang:       return "hang";
  }
  // Reached only by a value outside the cases above, so callers get printable text and not a null
  // pointer.
  return "unknown";
}

std::string GuidToString (const EFI_GUID &G)
{
  // The text is 36 characters plus the terminator, so 40 bytes hold it without truncation.
  char Text[40];
  std::snprintf (Text, sizeof (Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                 G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

bool GuidFromString (const std::string &Text, EFI_GUID &G)
{
  std::string T = Text;
  // The braced form is 38 characters long. Taking 36 from index 1 drops both braces, so one layout
  // check below serves both forms.
  if (T.size () == 38 && T.front () == '{' && T.back () == '}') {
    T = T.substr (1, 36);
  }
  if (T.size () != 36 || T[8] != '-' || T[13] != '-' || T[18] != '-' || T[23] != '-') {
    return false;
  }
  std::string Hex;
  for (char C : T) {
    if (C == '-') {
      continue;
    }
    // The cast matters because isxdigit is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (!std::isxdigit (static_cast<unsigned char>(C))) {
      return false;
    }
    Hex.push_back (C);
  }
  // Offsets count hex digits with the dashes already removed, so the first three fields start at
  // digits 0, 8 and 12.
  auto Part = [&](size_t Offset, size_t Length) { return std::stoull (Hex.substr (Offset, Length), nullptr, 16); };
  G.Data1 = static_cast<UINT32>(Part (0, 8));
  G.Data2 = static_cast<UINT16>(Part (8, 4));
  G.Data3 = static_cast<UINT16>(Part (12, 4));
  for (size_t I = 0; I < 8; I++) {
    // Two digits make one byte: index 0 reads digits 16 and 17, index 7 reads digits 30 and 31.
    // The dash between the second and third byte has already gone.
    G.Data4[I] = static_cast<UINT8>(Part (16 + 2 * I, 2));
  }
  return true;
}

namespace {

struct StatusEntry {
  EFI_STATUS   status;
  const char  *name;
};

// Both lookups scan this table from the top, so an entry added here works for printing and parsing
// at once.
constexpr StatusEntry kStatuses[] = {
  { EFI_SUCCESS, "EFI_SUCCESS" },
  { EFI_LOAD_ERROR, "EFI_LOAD_ERROR" },
  { EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER" },
  { EFI_UNSUPPORTED, "EFI_UNSUPPORTED" },
  { EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE" },
  { EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL" },
  { EFI_NOT_READY, "EFI_NOT_READY" },
  { EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR" },
  { EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED" },
  { EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES" },
  { EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED" },
  { EFI_VOLUME_FULL, "EFI_VOLUME_FULL" },
  { EFI_NO_MEDIA, "EFI_NO_MEDIA" },
  { EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED" },
  { EFI_NOT_FOUND, "EFI_NOT_FOUND" },
  { EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED" },
  { EFI_NO_RESPONSE, "EFI_NO_RESPONSE" },
  { EFI_NO_MAPPING, "EFI_NO_MAPPING" },
  { EFI_TIMEOUT, "EFI_TIMEOUT" },
  { EFI_NOT_STARTED, "EFI_NOT_STARTED" },
  { EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED" },
  { EFI_ABORTED, "EFI_ABORTED" },
  { EFI_ICMP_ERROR, "EFI_ICMP_ERROR" },
  { EFI_TFTP_ERROR, "EFI_TFTP_ERROR" },
  { EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR" },
  { EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION" },
  { EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION" },
  { EFI_CRC_ERROR, "EFI_CRC_ERROR" },
  { EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA" },
  { EFI_END_OF_FILE, "EFI_END_OF_FILE" },
  { EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE" },
  { EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA" },
  { EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH" },
  { EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE" },
  { EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE" },
  { EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL" },
  { EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA" },
};

}  // namespace

// A status missing from the table is printed as 0x and 16 padded hex digits, a form that
// StatusFromName reads back to the same value.
std::string StatusName (EFI_STATUS Status)
{
  for (const StatusEntry &Entry : kStatuses) {
    if (Entry.status == Status) {
      return Entry.name;
    }
  }
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%016llX", static_cast<unsigned long long>(Status));
  return Text;
}

// Tries the exact, case-sensitive table name first, then a hexadecimal number. Status is left
// unchanged when neither fits.
bool StatusFromName (const std::string &Name, EFI_STATUS &Status)
{
  for (const StatusEntry &Entry : kStatuses) {
    if (Name == Entry.name) {
      Status = Entry.status;
      return true;
    }
  }
  // The limit of 18 characters is the prefix plus 16 digits, so the value fits in 64 bits and
  // stoull cannot throw for range. Requiring more than two characters rejects a bare prefix.
  if (Name.rfind ("0x", 0) == 0 && Name.size () > 2 && Name.size () <= 18
      && Name.find_first_not_of ("0123456789abcdefABCDEF", 2) == std::string::npos)
  {
    Status = std::stoull (Name, nullptr, 16);
    return true;
  }
  return false;
}

std::string ToHex (const void *Data, size_t Size)
{
  static const char kDigits[] = "0123456789abcdef";
  std::string Text;
  Text.reserve (Size * 2);
  const auto *Raw = static_cast<const uint8_t *>(Data);
  for (size_t I = 0; I < Size; I++) {
    // High nibble first, so the byte 0x3A becomes "3a".
    Text.push_back (kDigits[Raw[I] >> 4]);
    Text.push_back (kDigits[Raw[I] & 15]);
  }
  return Text;
}

// Spaces, newlines, tabs and colons are skipped wherever they stand, so "0A:1f" gives the bytes
// 0x0A and 0x1F. Empty text succeeds with an empty result.
bool FromHex (const std::string &Text, Bytes &Out)
{
  std::string Clean;
  for (char C : Text) {
    if (C == ' ' || C == '\n' || C == '\t' || C == ':') {
      continue;
    }
    if (!std::isxdigit (static_cast<unsigned char>(C))) {
      return false;
    }
    Clean.push_back (C);
  }
  if (Clean.size () % 2 != 0) {
    return false;
  }
  // Cleared only now, so a rejected text leaves the caller's previous bytes intact.
  Out.clear ();
  for (size_t I = 0; I < Clean.size (); I += 2) {
    Out.push_back (static_cast<uint8_t>(std::stoul (Clean.substr (I, 2), nullptr, 16)));
  }
  return true;
}

// Stops at a zero unit or after MaxChars units, whichever comes first, so the text needs no
// terminator if MaxChars bounds it.
std::string Utf16ToUtf8 (const CHAR16 *Text, size_t MaxChars)
{
  std::string Result;
  for (size_t I = 0; I < MaxChars && Text[I] != 0; I++) {
    const uint32_t C = Text[I];
    if (C < 0x80) {
      Result.push_back (static_cast<char>(C));
    } else if (C < 0x800) {
      // Two-byte form: 0x00E9 gives 0xC3 from its upper bits and 0xA9 from its low six.
      Result.push_back (static_cast<char>(0xC0 | (C >> 6)));
      Result.push_back (static_cast<char>(0x80 | (C & 0x3F)));
    } else {
      Result.push_back (static_cast<char>(0xE0 | (C >> 12)));
      Result.push_back (static_cast<char>(0x80 | ((C >> 6) & 0x3F)));
      Result.push_back (static_cast<char>(0x80 | (C & 0x3F)));
    }
  }
  return Result;
}

std::u16string Utf8ToUtf16 (const std::string &Text)
{
  std::u16string Result;
  // The index has no fixed step; each branch advances it by the number of bytes it used.
  for (size_t I = 0; I < Text.size ();) {
    const auto C = static_cast<unsigned char>(Text[I]);
    if (C < 0x80) {
      Result.push_back (C);
      I += 1;
    } else if ((C & 0xE0) == 0xC0 && I + 1 < Text.size ()) {
      Result.push_back (static_cast<char16_t>(((C & 0x1F) << 6) | (Text[I + 1] & 0x3F)));
      I += 2;
    } else if (I + 2 < Text.size ()) {
      Result.push_back (static_cast<char16_t>(((C & 0x0F) << 12) | ((Text[I + 1] & 0x3F) << 6) | (Text[I + 2] & 0x3F)));
      I += 3;
    } else {
      // A sequence cut off by the end of the text stops the conversion, and the units before it
      // are still returned.
      break;
    }
  }
  return Result;
}

}  // namespace vk::platform
