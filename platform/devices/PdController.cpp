/*
 * Serves registers from its own copy of the description, register 0 being the mode and register N
 * the list's entry N - 1, and picks faults by transfer count.
 */
#include "PdController.h"

#include <algorithm>

namespace vk::platform {

PdController::PdController (const PdSpec &Desc) : mSpec (Desc) {}

std::optional<PdFault::Kind> PdController::NextTransfer ()
{
  mTransfers++;
  // The first match wins; an empty call list matches each transfer, and counting starts at 1.
  for (const PdFault &F : mSpec.faults) {
    if (F.calls.empty () || std::find (F.calls.begin (), F.calls.end (), mTransfers) != F.calls.end ()) {
      return F.kind;
    }
  }
  return std::nullopt;
}

uint8_t PdController::ReadRegister (uint32_t Register) const
{
  if (Register == 0) {
    return mSpec.mode;
  }
  return Register - 1 < mSpec.registers.size () ? mSpec.registers[Register - 1] : 0;
}

void PdController::WriteRegister (uint32_t Register, uint8_t Value)
{
  if (Register == 0) {
    mSpec.mode = Value;
  } else if (Register - 1 < mSpec.registers.size ()) {
    mSpec.registers[Register - 1] = Value;
  }
}

}  // namespace vk::platform
