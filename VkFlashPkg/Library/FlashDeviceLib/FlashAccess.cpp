/** @file
  Guarded flash access: range checks against the part, erases and writes
  through the platform's flash device protocol, and the bracket around each
  operation (the PSP handshake, then SMI generation off).
**/
#include <Cxx/Deadline.h>
#include <Cxx/Support.h>
#include "FlashDeviceState.h"

extern "C" {
#include <Library/FlashDeviceLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PspMmioLib.h>
}

// Checks that a flash range lies inside the part, turns it into a mapped address and passes it to
// the platform's flash device protocol. FlashWriteGuarded brackets its write itself, while a
// caller of FlashEraseRange or FlashWriteRange must call AcquireFlashAccess before and
// ReleaseFlashAccess after. The two bracket calls share one saved SMI control value, so brackets
// must not nest: a second acquire would save the value with SMI generation already off.
BOOLEAN  mSkipPspHandshake   = FALSE;
UINT32   mPspHandshakeOffset = 0x10500;
UINT32   mSavedSmiControl    = 0;

namespace {

constexpr UINT64 kFlashBase = FixedPcdGet64 (PcdFlashBase);
constexpr UINT64 kFlashSize = VK_FLASH_SIZE;

// Offsets from the handshake block: with the default 0x10500, this flag is at the PSP base +
// 0x1055C.
constexpr UINTN  kCpuFlag = 0x5C;
constexpr UINTN  kPspFlag = 0x60;
constexpr UINTN  kTurn    = 0x64;
constexpr UINT32 kSmiGenerationOff = BIT31;

// The PSP holds the flash for its own erases and writes; the longest of
// those (a 64 KiB block erase) takes up to 2 s on common SPI NOR parts. A PSP
// that still holds it after 2.5 s is taken as never giving it back. The
// flags are read every 10 us in between.
constexpr UINT64 kPspWaitUs = 2500000;
constexpr UINTN  kPspPollUs = 10;

constexpr UINT64 kHighMappedBits = 0xFD00000000ULL;

bool HasBaseBits (UINT64 Address)
{
  // True when every bit set in the base is also set in the address, which tells a mapped address
  // from a plain offset. If the base were 0xFF000000, 0xFF001000 would pass and 0x1000 would not.
  return (Address & kFlashBase) == kFlashBase;
}

UINT64 MappedAddress (UINT64 FlashAddress)
{
  return HasBaseBits (FlashAddress) ? FlashAddress : FlashAddress + kFlashBase;
}

// The handshake registers, or 0 when the handshake is not taken.
UINTN HandshakeRegisters ()
{
  UINT64 Base = 0;
  // Acquire and release each evaluate this, so the skip flag and the offset must not change in
  // between, or the processor's flag would stay set.
  if (mSkipPspHandshake || !GetPspMmioBase (&Base)) {
    return 0;
  }
  return static_cast<UINTN>(Base + mPspHandshakeOffset);
}

}  // namespace

extern "C" {

EFI_STATUS
EFIAPI
FlashRangeCheck (
  IN UINT64  FlashAddress,
  IN UINTN   ByteCount
  )
{
  if (ByteCount == 0 || ByteCount > kFlashSize) {
    return EFI_INVALID_PARAMETER;
  }
  if (FlashAddress > BASE_4GB && (FlashAddress & kHighMappedBits) != kHighMappedBits) {
    return EFI_INVALID_PARAMETER;
  }
  // Refuses the gap between the largest offset and the base. An address equal to the size gets
  // past here but fails the end check below, as ByteCount is at least 1.
  if (FlashAddress < kFlashBase && FlashAddress > kFlashSize) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT64 Low    = FlashAddress & MAX_UINT32;
  const UINT64 Offset = HasBaseBits (Low) ? FlashAddress - kFlashBase : Low;
  // The first test catches a sum that wraps. A range may end exactly at the end of the part: with
  // a size of 0x1000000, offset 0xFFF000 takes 0x1000 bytes but not 0x1001.
  if (Offset + ByteCount < Offset || Offset + ByteCount > kFlashSize) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
FlashEraseRange (
  IN FLASH_DEVICE_RECORD  *Device,
  IN UINT64               FlashAddress,
  IN UINTN                ByteCount
  )
{
  const EFI_STATUS Status = FlashRangeCheck (FlashAddress, ByteCount);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (mFlashDeviceProtocol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // The check accepts plain offsets too, so the address is mapped here before the protocol sees
  // it.
  return mFlashDeviceProtocol->Erase (Device, static_cast<UINTN>(MappedAddress (FlashAddress)), ByteCount);
}

EFI_STATUS
EFIAPI
FlashWriteRange (
  IN     FLASH_DEVICE_RECORD  *Device,
  IN     UINT64               FlashAddress,
  IN     VOID                 *Buffer,
  IN OUT UINTN                *ByteCount,
  IN     UINT64               CallerAddress
  )
{
  if (ByteCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS Status = FlashRangeCheck (FlashAddress, *ByteCount);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (mFlashDeviceProtocol == nullptr) {
    return EFI_UNSUPPORTED;
  }
  // CallerAddress is passed on unchanged; only FlashAddress is checked and mapped.
  return mFlashDeviceProtocol->Write (Device, static_cast<UINTN>(MappedAddress (FlashAddress)), Buffer, ByteCount,
                                      static_cast<UINTN>(CallerAddress));
}

EFI_STATUS
EFIAPI
FlashWriteGuarded (
  IN     UINT64  FlashAddress,
  IN     VOID    *Buffer,
  IN OUT UINTN   *ByteCount,
  IN     UINT64  CallerAddress
  )
{
  EFI_STATUS Status = AcquireFlashAccess ();
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = EFI_UNSUPPORTED;
  if (mFlashDevice != nullptr && mFlashDevice->DeviceType == FLASH_DEVICE_TYPE_SPI) {
    Status = FlashWriteRange (mFlashDevice, FlashAddress, Buffer, ByteCount, CallerAddress);
  }
  (void)ReleaseFlashAccess ();
  return Status;
}

EFI_STATUS
EFIAPI
AcquireFlashAccess (
  VOID
  )
{
  // Peterson's algorithm, the processor's side: want the flash, give the
  // turn away, then wait while the PSP wants it and it is the PSP's turn.
  const UINTN Registers = HandshakeRegisters ();
  if (Registers != 0) {
    MmioWrite32 (Registers + kCpuFlag, 1);
    MmioWrite32 (Registers + kTurn, 1);
    vk::Deadline Deadline (kPspWaitUs);
    while (MmioRead32 (Registers + kPspFlag) == 1 && MmioRead32 (Registers + kTurn) == 1) {
      if (Deadline.Passed ()) {
        // The wish is withdrawn, SMI generation is left alone and the flash
        // is not touched: the PSP may still be using it.
        MmioWrite32 (Registers + kCpuFlag, 0);
        DEBUG ((DEBUG_ERROR, "FlashDeviceLib: the PSP kept the flash for %lu us: %r\n", kPspWaitUs, EFI_TIMEOUT));
        return EFI_TIMEOUT;
      }
      MicroSecondDelay (kPspPollUs);
    }
  }
  mSavedSmiControl = MmioRead32 (FCH_SMI_CONTROL_REGISTER);
  MmioWrite32 (FCH_SMI_CONTROL_REGISTER, mSavedSmiControl | kSmiGenerationOff);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ReleaseFlashAccess (
  VOID
  )
{
  // Writing back the whole saved value, instead of clearing bit 31, keeps SMI generation off if it
  // was off before the acquire.
  MmioWrite32 (FCH_SMI_CONTROL_REGISTER, mSavedSmiControl);
  const UINTN Registers = HandshakeRegisters ();
  if (Registers != 0) {
    // Dropping the processor's flag comes last, so the PSP is let in only after the SMI setting is
    // restored.
    MmioWrite32 (Registers + kCpuFlag, 0);
  }
  return EFI_SUCCESS;
}

}  // extern "C"
