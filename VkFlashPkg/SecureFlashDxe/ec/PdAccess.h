/** @file
  PD controller access through the EC's I2C pass-through. Every call names
  the controller it works on, and the image readers its PD image: they never
  read at or past the target's ImageLimit (an address: the end of the update
  image).
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {

///
/// One PD controller and its firmware image inside the update image.
///
typedef struct {
  UINT8          Port;         ///< the EC's I2C port the controller is on
  UINT8          Address;      ///< its address, 8-bit form
  CONST UINT8    *ImageBase;   ///< its firmware image inside the update image
  UINTN          ImageLimit;   ///< end address of the update image
  UINT8          *RowBuffer;   ///< 256-byte window of the image row last read, or NULL
} PD_TARGET;

[[nodiscard]] EFI_STATUS EFIAPI EcI2cTransfer (IN UINT8 Port, IN UINT16 Address, IN UINT8 Mode, IN UINT16 Register,
                                               IN OUT UINT8 *TransferData, IN UINT16 TransferLength);
[[nodiscard]] EFI_STATUS EFIAPI PdRead (IN CONST PD_TARGET *Target, IN UINT16 Register, OUT UINT8 *TransferData,
                                        IN UINT16 TransferLength);
UINTN EFIAPI PdGetDeviceMode (IN CONST PD_TARGET *Target, OUT UINT8 *Mode, OUT UINT32 *RowSize);
UINTN EFIAPI PdImageReadRow (IN CONST PD_TARGET *Target, IN UINT32 Row, IN UINT32 RowSize);
UINTN EFIAPI PdImageGetVersion (IN CONST PD_TARGET *Target, IN UINT32 RowSize, OUT UINT8 *High, OUT UINT8 *Low);
}
