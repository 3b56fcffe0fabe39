// The version the command-line tools print for --version: one number for the
// whole project, so that the tools of one build always agree.
#pragma once

namespace vk::tools {

inline constexpr char kProjectVersion[] = "1.0";

}  // namespace vk::tools
