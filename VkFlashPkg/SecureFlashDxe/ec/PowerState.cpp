/** @file
  The power state from the EC's upper window and the battery-optional flag
  of the "Setup" variable, shared by the update screen and the power check.
**/
#include "EcTransport.h"
#include "PowerState.h"
#include <Cxx/PoolPtr.h>

extern "C" {
// gSetupVariableGuid is declared with the update's pictures and GUIDs.
#include <Guid/UpdatePictures.h>
#include <Library/SecureFlashVarLib.h>
}

namespace {

constexpr UINT16  kPowerStatusOffset = 0xE4C;
constexpr UINT16  kChargeOffset      = 0xF06;
constexpr UINT8   kAcBit             = 0x01;
constexpr UINT8   kBatteryBit        = 0x02;
constexpr UINTN   kBatteryOptionalByte = 148;

UINT8 ReadEcByte (UINT16 Offset)
{
  UINT8 Value = 0;
  if (EFI_ERROR (EcWindowCopy (0, Offset, 1, &Value))) {
    return 0;
  }
  return Value;
}

}  // namespace

/**
  AC (status bit 0), battery (bit 1) and the charge, which is read only when
  a battery is present and is 0 otherwise. A failed read counts as 0.
**/
extern "C" VOID
EFIAPI
ReadPowerState (
  OUT BOOLEAN  *AcPresent,
  OUT BOOLEAN  *BatteryPresent,
  OUT UINT8    *Charge
  )
{
  const UINT8 Status  = ReadEcByte (kPowerStatusOffset);
  const bool  Battery = (Status & kBatteryBit) != 0;
  if (AcPresent != nullptr) {
    *AcPresent = (Status & kAcBit) != 0;
  }
  if (BatteryPresent != nullptr) {
    *BatteryPresent = Battery;
  }
  if (Charge != nullptr) {
    *Charge = Battery ? ReadEcByte (kChargeOffset) : 0;
  }
}

/**
  Byte 148 of "Setup": non-zero when the platform runs updates on AC alone.
  Any failure, and a shorter variable, gives FALSE.
**/
extern "C" BOOLEAN
EFIAPI
ReadBatteryOptionalFlag (
  VOID
  )
{
  UINTN      Size   = 0;
  UINT8      Probe  = 0;
  EFI_STATUS Status = VarLibGetVariable (VK_WSTR (u"Setup"), &gSetupVariableGuid, &Size, &Probe);
  if (Status != EFI_BUFFER_TOO_SMALL || Size <= kBatteryOptionalByte) {
    return FALSE;
  }
  vk::PoolPtr<UINT8> Data (static_cast<UINT8 *>(AllocateZeroPool (Size)));
  if (!Data) {
    return FALSE;
  }
  UINTN Read = Size;
  if (EFI_ERROR (VarLibGetVariable (VK_WSTR (u"Setup"), &gSetupVariableGuid, &Read, Data.Get ())) || Read <= kBatteryOptionalByte
      || Read > Size)
  {
    return FALSE;
  }
  return Data.Get ()[kBatteryOptionalByte] != 0 ? TRUE : FALSE;
}
