// The POST-code port 0x80: every write is recorded as "post_codes".
#pragma once

namespace vk::platform {

class Boot;

void AttachPostCodes (Boot &Bt);

}  // namespace vk::platform
