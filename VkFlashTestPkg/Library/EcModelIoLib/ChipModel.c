/** @file
  Models of the two chip registers the guarded flash access touches, which
  lie in unassigned space on QEMU's q35: the PSP's side of the flash
  handshake (Peterson's algorithm; the PSP holds the flash for a few reads of
  its flag before each of the processor's turns, so the processor's wait is
  taken) and the FCH SMI control register (bit 31 turns SMI generation off).

  Each access bracket is checked for its order (handshake taken, SMI off,
  SMI restored, handshake given back) and reported on QEMU's debug port when
  the processor gives the handshake back. The report goes to the port
  directly, since the driver may be built without debug output.
**/
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Guid/VkFlashTestFlash.h>
#include "EcModel.h"

#define DEBUG_PORT           0x402
#define SMI_CONTROL          0xFED80298U
#define SMI_OFF              BIT31
#define SMI_CONTROL_AT_RESET 0x000000F0U
#define CPU_FLAG             (VKFLASH_TEST_PSP_MMIO_BASE + VKFLASH_TEST_PSP_HANDSHAKE + 0x5C)
#define PSP_FLAG             (VKFLASH_TEST_PSP_MMIO_BASE + VKFLASH_TEST_PSP_HANDSHAKE + 0x60)
#define TURN                 (VKFLASH_TEST_PSP_MMIO_BASE + VKFLASH_TEST_PSP_HANDSHAKE + 0x64)
#define PSP_HOLD_READS       3

STATIC UINT32   mSmiControl = SMI_CONTROL_AT_RESET;
STATIC UINT32   mCpuFlag;
STATIC UINT32   mTurn;
STATIC UINT32   mPspHoldsFor = PSP_HOLD_READS;
STATIC UINT32   mWaitReads;
STATIC UINT32   mBrackets;
STATIC BOOLEAN  mHeld;
STATIC BOOLEAN  mSmiOffWhileHeld;
STATIC BOOLEAN  mOutOfOrder;

VOID
ModelSay (
  IN CONST CHAR8  *Text
  )
{
  for ( ; *Text != '\0'; Text++) {
    HardwareOut8 (DEBUG_PORT, (UINT8)*Text);
  }
}

STATIC
VOID
SayHex (
  IN UINT32  Value
  )
{
  CHAR8  Digits[11];
  UINTN  Index;

  Digits[0] = '0';
  Digits[1] = 'x';
  for (Index = 0; Index < 8; Index++) {
    Digits[2 + Index] = "0123456789ABCDEF"[(Value >> (28 - 4 * Index)) & 0xF];
  }

  Digits[10] = '\0';
  ModelSay (Digits);
}

BOOLEAN
ChipModelOwns (
  IN UINTN  Address
  )
{
  return Address == SMI_CONTROL || Address == CPU_FLAG || Address == PSP_FLAG || Address == TURN;
}

UINT32
ChipModelRead32 (
  IN UINTN  Address
  )
{
  if (Address == SMI_CONTROL) {
    return mSmiControl;
  }

  if (Address == CPU_FLAG) {
    return mCpuFlag;
  }

  if (Address == TURN) {
    return mTurn;
  }

  // The PSP's flag: it keeps the flash for a few more reads, then yields.
  if (mPspHoldsFor != 0) {
    mPspHoldsFor--;
    mWaitReads++;
    return 1;
  }

  return 0;
}

VOID
ChipModelWrite32 (
  IN UINTN   Address,
  IN UINT32  Value
  )
{
  if (Address == SMI_CONTROL) {
    if ((Value & SMI_OFF) != 0) {
      mSmiOffWhileHeld = mCpuFlag == 1 && mPspHoldsFor == 0;
    } else if (mCpuFlag != 1) {
      mOutOfOrder = TRUE;
    }

    mSmiControl = Value;
    return;
  }

  if (Address == TURN) {
    mTurn = Value;
    return;
  }

  if (Address != CPU_FLAG) {
    return;
  }

  if (Value == 1) {
    mCpuFlag         = 1;
    mHeld            = TRUE;
    mSmiOffWhileHeld = FALSE;
    mOutOfOrder      = FALSE;
    mWaitReads       = 0;
    return;
  }

  mCpuFlag = 0;
  if (!mHeld) {
    return;
  }

  mHeld = FALSE;
  mBrackets++;
  ModelSay ("VkFlashTestChip: flash access ");
  SayHex (mBrackets);
  ModelSay (": PSP handshake after ");
  SayHex (mWaitReads);
  ModelSay (" busy reads, SMI control ");
  SayHex (mSmiControl);
  ModelSay ((mSmiOffWhileHeld && !mOutOfOrder && mSmiControl == SMI_CONTROL_AT_RESET) ? " restored, in order\n" : " OUT OF ORDER\n");
  // The PSP wants the flash again before the processor's next turn.
  mPspHoldsFor = PSP_HOLD_READS;
}
