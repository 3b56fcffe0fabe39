/*
 * Claims port 0x80 and appends the values written there, in order, to the boot's record.
 */
#include "PostCodes.h"

#include "core/Boot.h"

namespace vk::platform {

void AttachPostCodes (Boot &Bt)
{
  Bt.ports.push_back (IoHandler{ 0x80, 0x80, {}, [&Bt](uint64_t, unsigned, uint64_t Value) {
    Bt.record.List ("post_codes").push_back (Value);
  } });
}

}  // namespace vk::platform
