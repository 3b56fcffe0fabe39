// The driver's tag search compiled as the driver compiles it (freestanding,
// -fno-builtin), reachable from the benchmark without a boot.
#include <Cxx/Support.h>

#include "../VkFlashPkg/SecureFlashDxe/image/TagSearch.h"

extern "C" BOOLEAN VkBenchFindTag (const VOID *Data, UINTN Length, const CHAR8 *Tag, UINTN TagLength, UINTN *Offset)
{
  UINTN At = 0;
  const bool Found = vk::FindTag (vk::ByteView (Data, Length), Tag, TagLength, At);
  *Offset = At;
  return Found;
}
