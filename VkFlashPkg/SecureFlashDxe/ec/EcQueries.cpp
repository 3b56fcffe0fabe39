/** @file
  What the update asks the EC: the installed firmware version, the board
  answer that with a PCI probe tells whether a third PD controller is fitted,
  and the cold reboot at the end of a run.
**/
#include "../include/SecureFlashDxe.h"
#include "EcQueries.h"
#include "EcTransport.h"

#include "EcPackets.h"

extern "C" {
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
}

namespace {

using namespace vk::ec;

constexpr UINTN   kVersionChars    = 32;
constexpr UINTN   kImageVersionChars = sizeof (UPDATE_VERSIONS::NewEc) / sizeof (CHAR16);
constexpr UINTN   kPciExpressBase  = 0xE0000000;
constexpr UINTN   kBridgeId        = kPciExpressBase + (0u << 20) + (3u << 15) + (1u << 12);  // bus 0, device 3, function 1
constexpr UINTN   kBridgeSecondary = kBridgeId + 0x19;
constexpr UINT32  kThirdPdDevice   = 0x2D580000;   // device id, high half
constexpr UINT32  kThirdPdVendor   = 0x10DE;

static_assert (kBridgeId == 0xE0019000 && kBridgeSecondary == 0xE0019019, "bridge configuration addresses");

}  // namespace

/**
  Appends the EC version to the zero-filled Version (32 CHAR16): the update
  image's ImageVersion (64 CHAR16) when one is given, else the installed
  read-only image's
  as the EC reports it. A failed exchange gives the empty string; a text that
  does not fit leaves Version as it was. Always EFI_SUCCESS.
**/
extern "C" EFI_STATUS
EFIAPI
GetEcVersionString (
  IN  CONST CHAR16  *ImageVersion OPTIONAL,
  OUT CHAR16        *Version
  )
{
  if (ImageVersion != nullptr) {
    (void)StrnCatS (Version, kVersionChars, ImageVersion, StrnLenS (ImageVersion, kImageVersionChars));
    return EFI_SUCCESS;
  }
  // Zero-filled, so a failed exchange reads as the empty string.
  UINT8  Response[kMaxDataSize];
  UINT16 Size = 0;
  ZeroMem (Response, sizeof (Response));
  (void)EcHostCommand (0, kCmdGetVersion, 0, nullptr, &Size, Response);
  (void)AsciiStrToUnicodeStrS (reinterpret_cast<CHAR8 *>(Response + OFFSET_OF (GetVersionResponse, VersionStringRo)), Version,
                               kVersionChars);
  return EFI_SUCCESS;
}

/**
  TRUE when the EC answers the board command 0x3E11 and any of bytes 16 to 23
  of its answer is not zero.
**/
extern "C" BOOLEAN
EFIAPI
EcQuery3E11 (
  VOID
  )
{
  UINT8  Response[kMaxDataSize];
  UINT16 Size = 0;
  ZeroMem (Response, sizeof (Response));
  if (EFI_ERROR (EcHostCommand (1, kCmdBoard3E11, 0, nullptr, &Size, Response))) {
    return FALSE;
  }
  constexpr UINTN kMarks = OFFSET_OF (Board3E11Response, ThirdPdMarks);
  for (UINTN Index = kMarks; Index < kMarks + sizeof (Board3E11Response::ThirdPdMarks); Index++) {
    if (Response[Index] != 0) {
      return TRUE;
    }
  }
  return FALSE;
}

/**
  TRUE when the third PD's device sits behind the bridge at bus 0, device 3,
  function 1 and the EC confirms it; the EC is asked only then.
**/
extern "C" BOOLEAN
EFIAPI
IsThirdPdPresent (
  VOID
  )
{
  if (MmioRead32 (kBridgeId) == 0xFFFFFFFF) {
    return FALSE;
  }
  const UINTN  Bus = MmioRead8 (kBridgeSecondary);
  const UINT32 Id  = MmioRead32 (kPciExpressBase + (Bus << 20));
  if ((Id & 0xFFFF0000) != kThirdPdDevice || (Id & 0xFFFF) != kThirdPdVendor) {
    return FALSE;
  }
  return EcQuery3E11 ();
}

/**
  Asks the EC for a cold reboot of the whole machine. The status is of no
  use: the caller waits for the power to go either way.
**/
extern "C" VOID
EFIAPI
EcRequestColdReboot (
  VOID
  )
{
  RebootParams Params{};
  Params.Command = kRebootCold;
  Params.Flags   = 0;
  (void)EcHostCommand (0, kCmdRebootEc, sizeof (Params), &Params, nullptr, nullptr);
}
