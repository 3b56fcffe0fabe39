// Shared pieces of the EC, PD and version-tag tests: the driver's EC-side
// functions, a machine with a chosen EC, and the exchanges a boot recorded.
#pragma once

#include "support/Harness.h"

#include "devices/EmbeddedController.h"

namespace vk::test {

using EcHostCommandFn   = EFI_STATUS EFIAPI (UINT8, UINT16, UINT16, const VOID *, UINT16 *, VOID *);
using EcWindowCopyFn    = EFI_STATUS EFIAPI (UINT32, UINT16, UINT16, VOID *);
using GetEcVersionFn    = EFI_STATUS EFIAPI (BOOLEAN, CHAR16 *);
using BoolFn            = BOOLEAN EFIAPI (VOID);
using VoidFn            = VOID EFIAPI (VOID);
using EcI2cTransferFn   = EFI_STATUS EFIAPI (UINT16, UINT8, UINT16, UINT8 *, UINT16);
using PdReadFn          = EFI_STATUS EFIAPI (UINT16, UINT8 *, UINT16);
using PdGetDeviceModeFn = UINTN EFIAPI (UINT8 *, UINT32 *);
using PdImageReadRowFn  = UINTN EFIAPI (UINT32, UINT32);
using PdImageGetVersionFn = UINTN EFIAPI (UINT32, UINT8 *, UINT8 *);
using TagReaderFn       = EFI_STATUS EFIAPI (SECURE_FLASH_INFO *);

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

// A global of the driver image loaded in this boot.
template <typename T>
T &DriverGlobal (Boot &Bt, const char *Name)
{
  return *static_cast<T *>(Bt.FindModule ("SecureFlashDxe")->Symbol (Name));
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
