// What the result screen would show for the statuses the image path produces.
#pragma once

#include <string>

#include <vkplatform/Edk2.h>

namespace vk::image {

// The code line ("EFI ERROR CODE: 15") of an error status, empty for success.
std::string CodeLine (EFI_STATUS Status);
// The message line for a status.
std::string MessageLine (EFI_STATUS Status);

}  // namespace vk::image
