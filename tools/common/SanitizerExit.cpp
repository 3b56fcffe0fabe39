// Compiled into each tool only in a build with sanitizers. The runtimes read
// these before main; ASAN_OPTIONS and UBSAN_OPTIONS still override them.
#include "SanitizerExit.h"

namespace {

constexpr int Digits (const char *Text)
{
  int Value = 0;
  for (; *Text != 0; Text++) {
    Value = Value * 10 + (*Text - '0');
  }
  return Value;
}

#define VK_SANITIZER_EXIT_TEXT "70"
static_assert (Digits (VK_SANITIZER_EXIT_TEXT) == vk::tools::kSanitizerExit);

}  // namespace

// UndefinedBehaviorSanitizer's checks already stop at the first report
// (-fno-sanitize-recover); halt_on_error says so for any that would not.
extern "C" __attribute__ ((visibility ("default"), used, no_sanitize_address)) const char *__asan_default_options ()
{
  return "exitcode=" VK_SANITIZER_EXIT_TEXT;
}

extern "C" __attribute__ ((visibility ("default"), used, no_sanitize_address)) const char *__ubsan_default_options ()
{
  return "exitcode=" VK_SANITIZER_EXIT_TEXT ":halt_on_error=1:print_stacktrace=1";
}
