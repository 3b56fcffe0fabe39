// The exit status of a tool that AddressSanitizer or UndefinedBehaviorSanitizer
// stopped, in the builds that have them (the host build the tests and
// scripts/sim.sh use): a status of its own, apart from the outcomes that the
// tools document (0 to 3), so that a fault in a tool never reads as "refused"
// or "not as expected".
#pragma once

namespace vk::tools {

constexpr int kSanitizerExit = 70;

#ifdef VK_SANITIZER_BUILD
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

// The line of the exit statuses in --help, in a build with sanitizers.
inline const char *SanitizerExitLine ()
{
  return kSanitizerBuild ? "  70 AddressSanitizer or UndefinedBehaviorSanitizer stopped the tool (a fault in the tool, "
                           "reported on stderr; only in builds with sanitizers, such as the host build)\n"
                         : "";
}

}  // namespace vk::tools
