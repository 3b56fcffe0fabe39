// The embedded controller on the LPC bus: the host side of the Chromium EC
// host command protocol, version 3 (status/command port 0x204, result port
// 0x200, packet window at 0x800, memory-mapped window at 0xE00), the I2C
// pass-through to the PD controllers and the cold reboot.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "EcConfig.h"
#include "PdController.h"

namespace vk::platform {

class Boot;

class EmbeddedController {
public:
  static constexpr uint64_t kBusyReadNs     = 100000;    // a status read while busy: the EC answers slowly
  static constexpr uint64_t kColdRebootNs   = 10000000;  // power goes 10 ms after the reboot command

  EmbeddedController (Boot &Bt, const EcSpec &Desc, const std::vector<PdSpec> &Pds);

  // The controller attached to the running boot, or null.
  static EmbeddedController *Of (Boot &Bt);

  uint8_t Read (uint16_t Port);
  void Write (uint16_t Port, uint8_t Value);

  // Window offsets 0 to 4095 (lower window 0 to 511, upper 3584 to 4095).
  std::array<uint8_t, 4096> window{};
  uint64_t statusReads = 0;
  uint64_t commandWrites = 0;

private:
  struct Reply {
    uint16_t  result = 0;
    Bytes     data;
  };
  void Process ();
  Reply Dispatch (uint16_t Command, uint8_t Version, const Bytes &Data);
  Reply I2cPassthru (const Bytes &Data);
  bool Busy () const;

  Boot                   &mBoot;
  EcSpec                 mSpec;
  std::vector<uint64_t>  mFaultSeen;
  std::vector<PdController> mPds;
  uint64_t  mBusyUntil = 0;
  bool      mNeverIdle = false;
  bool      mCommanded = false;
  bool      mFreshCommand = false;
  uint8_t   mResultByte = 0;
  EFI_EVENT mPowerCut = nullptr;
};

// Puts the machine's EC (with its PD controllers) on the boot's port bus.
void AttachEmbeddedController (Boot &Bt);

}  // namespace vk::platform
