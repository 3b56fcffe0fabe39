// A USB-PD controller on one of the EC's I2C ports: a linear register space
// read and written through a register pointer, with faults per transfer.
#pragma once

#include <optional>

#include "EcConfig.h"

namespace vk::platform {

class PdController {
public:
  explicit PdController (const PdSpec &Desc);

  uint8_t Port () const { return mSpec.port; }
  uint8_t Address () const { return mSpec.address; }

  // Which fault, if any, hits the next transfer; counts the transfer.
  std::optional<PdFault::Kind> NextTransfer ();
  uint8_t ReadRegister (uint32_t Register) const;
  void WriteRegister (uint32_t Register, uint8_t Value);

private:
  PdSpec    mSpec;
  uint64_t  mTransfers = 0;
};

}  // namespace vk::platform
