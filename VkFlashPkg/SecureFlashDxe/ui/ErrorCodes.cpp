/** @file
  The error-code table of the result screen: which statuses get a code line
  and which message goes with each.
**/
#include "ErrorCodes.h"
#include "../include/SecureFlashDxe.h"

#include <Cxx/Support.h>

extern "C" {
#include <Library/BaseLib.h>
}

namespace {

// Turns the status of a failed update run into the two texts of the result screen: a numbered code
// line and a message. ResultErrorLine searches a constant table for the exact status, MessageText
// supplies the wording for the matching row, and the code digits are computed from the status
// itself. Compile-time checks on the table keep each row printable in two digits, and a status
// without a row still gets the general failure message.
enum class Message : UINT8 { kFlashFailed, kDecompress, kMemory, kInvalidImage, kEspSpace };

// The image file was not found on any volume.

struct ErrorLine {
  // The full EFI_STATUS with its error bit, since the lookup compares whole values.
  EFI_STATUS    Status;
  Message       Text;
};

constexpr ErrorLine  kErrorLines[] = {
  { EFI_LOAD_ERROR, Message::kFlashFailed },         { EFI_INVALID_PARAMETER, Message::kDecompress },
  { EFI_UNSUPPORTED, Message::kFlashFailed },        { EFI_BAD_BUFFER_SIZE, Message::kFlashFailed },
  { EFI_BUFFER_TOO_SMALL, Message::kMemory },        { EFI_NOT_READY, Message::kFlashFailed },
  { EFI_DEVICE_ERROR, Message::kFlashFailed },       { EFI_WRITE_PROTECTED, Message::kFlashFailed },
  { EFI_OUT_OF_RESOURCES, Message::kFlashFailed },   { EFI_VOLUME_CORRUPTED, Message::kFlashFailed },
  { EFI_VOLUME_FULL, Message::kFlashFailed },        { EFI_NO_MEDIA, Message::kFlashFailed },
  { EFI_MEDIA_CHANGED, Message::kFlashFailed },      { EFI_NOT_FOUND, Message::kFlashFailed },
  { EFI_ACCESS_DENIED, Message::kInvalidImage },     { EFI_NO_RESPONSE, Message::kFlashFailed },
  { EFI_NO_MAPPING, Message::kFlashFailed },         { EFI_TIMEOUT, Message::kFlashFailed },
  { EFI_NOT_STARTED, Message::kFlashFailed },        { EFI_ALREADY_STARTED, Message::kFlashFailed },
  { EFI_ABORTED, Message::kFlashFailed },            { EFI_ICMP_ERROR, Message::kFlashFailed },
  { EFI_TFTP_ERROR, Message::kFlashFailed },         { EFI_PROTOCOL_ERROR, Message::kFlashFailed },
  { EFI_INCOMPATIBLE_VERSION, Message::kFlashFailed }, { EFI_SECURITY_VIOLATION, Message::kFlashFailed },
  { EFI_CRC_ERROR, Message::kFlashFailed },          { EFI_END_OF_MEDIA, Message::kFlashFailed },
  { EFI_END_OF_FILE, Message::kFlashFailed },        { vk::kImageFileMissing, Message::kEspSpace },
};

// Evaluated by the compiler, so a warning, a success value or a code above 99 in the table stops
// the build. For example, 100 would make the tens digit '0' + 10, which is ':'.
constexpr bool CodesAreErrorsUpTo99 ()
{
  for (const ErrorLine &Line : kErrorLines) {
    if ((Line.Status & MAX_BIT) == 0 || (Line.Status & ~MAX_BIT) > 99) {
      return false;
    }
  }
  return true;
}
static_assert (CodesAreErrorsUpTo99 (), "every code line has two decimal digits of an error status");
static_assert (sizeof (kErrorLines) / sizeof (kErrorLines[0]) == 30, "28 error values, end of file and the missing image file");

const CHAR16 *MessageText (Message M)
{
  // kFlashFailed shares the return after the switch, so a value outside the enum gets the general
  // message too.
  switch (M) {
    case Message::kDecompress:
      return VK_WSTR (u"Decompress failed!!!");
    case Message::kMemory:
      return VK_WSTR (u"Not enough memory!!!");
    case Message::kInvalidImage:
      return VK_WSTR (u"Invalid firmware image!!!");
    case Message::kEspSpace:
      return VK_WSTR (u"ESP partition size not enough!!!");
    case Message::kFlashFailed:
      break;
  }
  return VK_WSTR (u"Firmware update failed!!!");
}

}  // namespace

extern "C" BOOLEAN
EFIAPI
ResultErrorLine (
  IN  EFI_STATUS    Status,
  OUT CHAR16        *Code OPTIONAL,
  IN  UINTN         CodeSize,
  OUT CONST CHAR16  **Message OPTIONAL
  )
{
  // Emptied before the search, so the caller has a terminated string even when no row matches or
  // the buffer is too short for the line.
  if (Code != nullptr && CodeSize > 0) {
    Code[0] = 0;
  }
  for (const ErrorLine &Line : kErrorLines) {
    if (Line.Status != Status) {
      continue;
    }
    if (Message != nullptr) {
      *Message = MessageText (Line.Text);
    }
    if (Code != nullptr) {
      static constexpr char16_t kPrefix[] = u"EFI ERROR CODE: ";
      constexpr UINTN           kPrefixChars = sizeof (kPrefix) / sizeof (kPrefix[0]) - 1;
      // The prefix has 16 characters; two digits and the terminator make 19. A shorter buffer
      // keeps the empty string, yet the result is still TRUE.
      if (CodeSize >= kPrefixChars + 3) {
        const UINTN Number = static_cast<UINTN>(Status & ~MAX_BIT);
        for (UINTN Index = 0; Index < kPrefixChars; Index++) {
          Code[Index] = static_cast<CHAR16>(kPrefix[Index]);
        }
        // Codes below 10 keep a leading zero: EFI_LOAD_ERROR (1) gives "01", kImageFileMissing
        // (0x3C) gives "60".
        Code[kPrefixChars]     = static_cast<CHAR16>(u'0' + Number / 10);
        Code[kPrefixChars + 1] = static_cast<CHAR16>(u'0' + Number % 10);
        Code[kPrefixChars + 2] = 0;
      }
    }
    return TRUE;
  }
  // The parameter hides the enum of the same name, but a name before :: is looked up only among
  // types and namespaces, so Message::kFlashFailed still means the enum.
  if (Message != nullptr) {
    *Message = MessageText (Message::kFlashFailed);
  }
  return FALSE;
}
