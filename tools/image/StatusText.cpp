#include "StatusText.h"

#include <cstdio>

namespace vk::image {

namespace {

// Temporary: the few statuses the image path produces. To be replaced by the
// driver's result-screen error table once it exists, so that the tool shows
// exactly the screen's texts.
struct StatusMessage {
  EFI_STATUS   status;
  const char  *message;
};

constexpr StatusMessage kImagePathMessages[] = {
  { EFI_SUCCESS, "Update Complete!!!" },
  { EFI_INVALID_PARAMETER, "Decompress failed!!!" },
  { EFI_BUFFER_TOO_SMALL, "Not enough memory!!!" },
  { EFI_ACCESS_DENIED, "Invalid firmware image!!!" },
};

constexpr const char *kOtherFailure = "Firmware update failed!!!";

}  // namespace

std::string CodeLine (EFI_STATUS Status)
{
  if (!EFI_ERROR (Status)) {
    return {};
  }
  char Line[32];
  std::snprintf (Line, sizeof (Line), "EFI ERROR CODE: %02u", static_cast<unsigned>(Status & 0xFF));
  return Line;
}

std::string MessageLine (EFI_STATUS Status)
{
  for (const StatusMessage &Entry : kImagePathMessages) {
    if (Entry.status == Status) {
      return Entry.message;
    }
  }
  return kOtherFailure;
}

}  // namespace vk::image
