/** @file
  PD controller access through the EC's I2C pass-through. The selection is
  set by the PD version reader before it works on a controller; the image
  readers never read at or past mPdImageLimit (an address: the end of the
  update image).
**/
#pragma once

#include "../include/SecureFlashDxe.h"

extern "C" {
extern UINT8  mPdI2cPort;
extern UINT8  mPdI2cAddress;
extern UINT8  *mPdImageBase;
extern UINT8  *mPdRowBuffer;
extern UINTN  mPdImageLimit;

[[nodiscard]] EFI_STATUS EFIAPI EcI2cTransfer (IN UINT16 Address, IN UINT8 Mode, IN UINT16 Register, IN OUT UINT8 *TransferData,
                                 IN UINT16 TransferLength);
[[nodiscard]] EFI_STATUS EFIAPI PdRead (IN UINT16 Register, OUT UINT8 *TransferData, IN UINT16 TransferLength);
UINTN EFIAPI PdGetDeviceMode (OUT UINT8 *Mode, OUT UINT32 *RowSize);
UINTN EFIAPI PdImageReadRow (IN UINT32 Row, IN UINT32 RowSize);
UINTN EFIAPI PdImageGetVersion (IN UINT32 RowSize, OUT UINT8 *High, OUT UINT8 *Low);
}
