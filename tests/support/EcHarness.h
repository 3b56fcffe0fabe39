// Shared pieces of the EC, PD and version-tag tests: a machine with a chosen
// EC and the exchanges a boot recorded.
#pragma once

#include "support/Harness.h"

#include "devices/EmbeddedController.h"

namespace vk::test {

inline EcFault EcFaultOf (EcFault::Kind Kind, uint64_t Value = 0, std::vector<uint64_t> Calls = {},
                          std::optional<uint16_t> Command = std::nullopt)
{
  EcFault F;
  F.kind    = Kind;
  F.value   = Value;
  F.calls   = std::move (Calls);
  F.command = Command;
  return F;
}

// Runs Body inside one boot of a machine with this configuration.
inline BootResult InBoot (MachineConfig Config, const std::function<void (Boot &)> &Body)
{
  Machine M{ std::move (Config) };
  return M.RunBoot ({}, Body);
}

inline Bytes FromHexOrDie (const std::string &Text)
{
  Bytes Out;
  EXPECT_TRUE (FromHex (Text, Out)) << Text;
  return Out;
}

}  // namespace vk::test
