/** @file
  Selection of the fitted flash part at load: each candidate's description
  is read from the platform configuration database, built into the record
  the flash device protocol takes, and offered to the protocol for
  recognition inside the flash access bracket.
**/
#include <Cxx/Support.h>
#include <Cxx/ProtocolLookup.h>
#include "FlashDeviceState.h"

extern "C" {
#include <Library/FlashDeviceLib.h>
#include <Library/PspMmioLib.h>
#include <Protocol/PiPcd.h>
}

FLASH_DEVICE_RECORD    *mFlashDevice = nullptr;
FLASH_DEVICE_PROTOCOL  *mFlashDeviceProtocol = nullptr;

///
/// The one record and its SPI data that mFlashDevice points to once built.
///
static FLASH_DEVICE_RECORD  mFlashDeviceRecord;
static SPI_DEVICE_DATA      mSpiDeviceData;

namespace {

constexpr UINTN kTextMax        = 32;

// A part's entries in the platform configuration database, as the platform
// writes them: little-endian, at fixed offsets.
#pragma pack(1)
struct DeviceInfoEntry {
  UINT8     Type;
  UINT8     Unused[3];
  UINT32    DeviceId;
  UINT32    DeviceId2;
  UINT16    BlockSize;       // in units of 256 bytes
  UINT16    BlockCount;
};

// Type 3's data: 40 of its up to 64 bytes are used.
struct SpiTypeData {
  UINT8     Unused0[4];
  UINT8     Commands[12];
  UINT8     OptionBytes[7];  // one option each, bit 0 (bits 0-2 for bytes 4 and 5)
  UINT8     Unused1;
  UINT8     Timing[4];
  UINT8     Unused2[4];
  UINT32    Value32;
  UINT32    Value36;
  UINT8     Unused3[24];
};
#pragma pack()

static_assert (sizeof (DeviceInfoEntry) == 16 && OFFSET_OF (DeviceInfoEntry, DeviceId) == 4 &&
               OFFSET_OF (DeviceInfoEntry, DeviceId2) == 8 && OFFSET_OF (DeviceInfoEntry, BlockSize) == 12 &&
               OFFSET_OF (DeviceInfoEntry, BlockCount) == 14, "device information entry layout");
static_assert (sizeof (SpiTypeData) == 64 && OFFSET_OF (SpiTypeData, Commands) == 4 &&
               OFFSET_OF (SpiTypeData, OptionBytes) == 16 && OFFSET_OF (SpiTypeData, Timing) == 24 &&
               OFFSET_OF (SpiTypeData, Value32) == 32 && OFFSET_OF (SpiTypeData, Value36) == 36,
               "type-specific data layout");
static_assert (sizeof (SpiTypeData::Commands) == sizeof (SPI_DEVICE_DATA::Commands) &&
               sizeof (SpiTypeData::Timing) == sizeof (SPI_DEVICE_DATA::Timing), "copied as they are");

constexpr UINTN kDeviceInfoSize = sizeof (DeviceInfoEntry);
constexpr UINTN kTypeDataMax    = sizeof (SpiTypeData);

struct SizeCodeEntry {
  UINT32    Size;
  UINT8     Code;
};

constexpr SizeCodeEntry kSizeCodes[] = {
  { SIZE_128KB, 1 }, { SIZE_256KB, 2 }, { SIZE_512KB, 3 }, { SIZE_1MB, 4 }, { SIZE_2MB, 5 },
  { SIZE_4MB, 6 }, { SIZE_8MB, 7 }, { SIZE_16MB, 8 }, { SIZE_32MB, 9 }, { SIZE_64MB, 10 },
};

UINT8 SizeCodeOf (UINT32 Size)
{
  for (const SizeCodeEntry &Entry : kSizeCodes) {
    if (Entry.Size == Size) {
      return Entry.Code;
    }
  }
  return 0xFF;
}

template <typename T>
T Field (const UINT8 *Data, UINTN Offset)
{
  T Value;
  CopyMem (&Value, Data + Offset, sizeof (T));
  return Value;
}

//
// EDK II's PCD driver answers a read or write of a token its database does
// not hold with an ASSERT, or in a RELEASE build with a walk off the end of
// its tables that never returns; only GetNextToken may be asked about any
// token. A platform without these token spaces (OVMF, say) must still boot,
// so every token is looked up before it is read or written.
//
bool TokenPresent (EFI_PCD_PROTOCOL *Pcd, const EFI_GUID *Space, UINTN Wanted)
{
  UINTN Token = 0;
  while (!EFI_ERROR (Pcd->GetNextToken (Space, &Token)) && Token != 0) {
    if (Token == Wanted) {
      return true;
    }
  }
  return false;
}

//
// Copies an entry into a zero-filled buffer of Max bytes. An entry that is
// absent or empty fails; so does one longer than Max, unless CutLonger (the
// texts), in which case only its first Max bytes are taken.
//
bool ReadEntry (EFI_PCD_PROTOCOL *Pcd, EFI_GUID *Space, UINTN Token, UINT8 *Out, UINTN Max, bool CutLonger)
{
  ZeroMem (Out, Max);
  if (!TokenPresent (Pcd, Space, Token)) {
    return false;
  }
  const UINTN Size = Pcd->GetSize (Space, Token);
  const VOID  *Data = Size != 0 ? Pcd->GetPtr (Space, Token) : nullptr;
  if (Data == nullptr) {
    return false;
  }
  if (Size > Max && !CutLonger) {
    return false;
  }
  CopyMem (Out, Data, Size < Max ? Size : Max);
  return true;
}

// Builds the record of one part; false when its description cannot be read.
bool BuildRecord (EFI_PCD_PROTOCOL *Pcd, UINTN Token, FLASH_DEVICE_RECORD &Record, SPI_DEVICE_DATA &Spi)
{
  UINT8 Info[kDeviceInfoSize];
  UINT8 Data[kTypeDataMax];
  if (!ReadEntry (Pcd, &gFlashDeviceInfoTokenSpaceGuid, Token, Info, sizeof (Info), false) || Info[OFFSET_OF (DeviceInfoEntry, Type)] > FLASH_DEVICE_TYPE_SPI) {
    return false;
  }
  if (!ReadEntry (Pcd, &gFlashDeviceTypeDataTokenSpaceGuid, Token, Data, sizeof (Data), false)) {
    return false;
  }
  ZeroMem (&Record, sizeof (Record));
  ZeroMem (&Spi, sizeof (Spi));
  // Texts are optional: an absent one stays zero.
  (void)ReadEntry (Pcd, &gFlashDeviceText1TokenSpaceGuid, Token, reinterpret_cast<UINT8 *>(Record.Text1), kTextMax, true);
  (void)ReadEntry (Pcd, &gFlashDeviceText2TokenSpaceGuid, Token, reinterpret_cast<UINT8 *>(Record.Text2), kTextMax, true);

  const UINT16 BlockSize  = Field<UINT16> (Info, OFFSET_OF (DeviceInfoEntry, BlockSize));
  const UINT16 BlockCount = Field<UINT16> (Info, OFFSET_OF (DeviceInfoEntry, BlockCount));
  const UINT32 Size       = static_cast<UINT32>(BlockSize) * BlockCount * 256U;
  Record.DeviceType = Info[OFFSET_OF (DeviceInfoEntry, Type)];
  Record.DeviceId   = Field<UINT32> (Info, OFFSET_OF (DeviceInfoEntry, DeviceId));
  Record.DeviceId2  = Field<UINT32> (Info, OFFSET_OF (DeviceInfoEntry, DeviceId2));
  Record.SizeCode   = SizeCodeOf (Size);
  Record.BlockSize  = BlockSize;
  Record.BlockCount = BlockCount;
  Record.Filler     = 0xFFFF;
  Record.TypeData   = nullptr;
  if (Record.DeviceType == FLASH_DEVICE_TYPE_SPI) {
    const UINT8 *Option = Data + OFFSET_OF (SpiTypeData, OptionBytes);
    CopyMem (Spi.Commands, Data + OFFSET_OF (SpiTypeData, Commands), sizeof (Spi.Commands));
    Spi.Options = (Option[0] & 1U) | ((Option[1] & 1U) << 1) | ((Option[2] & 1U) << 2) | ((Option[3] & 1U) << 3)
                  | ((Option[4] & 7U) << 4) | ((Option[5] & 7U) << 7) | ((Option[6] & 1U) << 10);
    CopyMem (Spi.Timing, Data + OFFSET_OF (SpiTypeData, Timing), sizeof (Spi.Timing));
    Spi.DeviceSize = Size;
    Spi.Value32    = Field<UINT32> (Data, OFFSET_OF (SpiTypeData, Value32));
    Spi.Value36    = Field<UINT32> (Data, OFFSET_OF (SpiTypeData, Value36));
  }
  return true;
}

bool TryToken (EFI_PCD_PROTOCOL *Pcd, UINTN Token)
{
  FLASH_DEVICE_RECORD Record;
  SPI_DEVICE_DATA     Spi;
  if (!BuildRecord (Pcd, Token, Record, Spi)) {
    return false;
  }
  mFlashDeviceRecord = Record;
  mSpiDeviceData     = Spi;
  if (Record.DeviceType == FLASH_DEVICE_TYPE_SPI) {
    mFlashDeviceRecord.TypeData = &mSpiDeviceData;
  }
  mFlashDevice = &mFlashDeviceRecord;

  EFI_STATUS Status = AcquireFlashAccess ();
  if (EFI_ERROR (Status)) {
    return false;
  }
  Status = EFI_UNSUPPORTED;
  if (mFlashDeviceProtocol != nullptr && mFlashDevice->DeviceType == FLASH_DEVICE_TYPE_SPI) {
    Status = mFlashDeviceProtocol->Recognize (mFlashDevice);
  }
  (void)ReleaseFlashAccess ();
  return !EFI_ERROR (Status);
}

}  // namespace

extern "C" {

VOID
EFIAPI
SelectFlashDevice (
  VOID
  )
{
  EFI_PCD_PROTOCOL *Pcd = nullptr;
  if (EFI_ERROR (vk::Locate (Pcd)) || Pcd == nullptr) {
    return;
  }
  const UINT8 Switch = TokenPresent (Pcd, &gChipVendorTokenSpaceGuid, PSP_HANDSHAKE_SWITCH_TOKEN)
                         ? Pcd->Get8 (&gChipVendorTokenSpaceGuid, PSP_HANDSHAKE_SWITCH_TOKEN) : 0;
  mSkipPspHandshake   = (Switch == 2 || Switch == 3) ? TRUE : FALSE;
  mPspHandshakeOffset = GetPspHandshakeOffset ();
  if (EFI_ERROR (vk::Locate (mFlashDeviceProtocol))) {
    mFlashDeviceProtocol = nullptr;
  }

  UINTN      Tried = FLASH_DEVICE_DEFAULT_TOKEN;
  const UINT32 Last = TokenPresent (Pcd, &gFlashDeviceInfoTokenSpaceGuid, FLASH_DEVICE_LAST_CHOSEN_TOKEN)
                        ? Pcd->Get32 (&gFlashDeviceInfoTokenSpaceGuid, FLASH_DEVICE_LAST_CHOSEN_TOKEN) : 0;
  bool       Found = false;
  if (Last != 0) {
    Tried = Last;
    Found = TryToken (Pcd, Last);
  }
  if (!Found) {
    UINTN Token = 0;
    while (!Found && !EFI_ERROR (Pcd->GetNextToken (&gFlashDeviceInfoTokenSpaceGuid, &Token)) && Token != 0) {
      if (Token == FLASH_DEVICE_DEFAULT_TOKEN || Token == FLASH_DEVICE_LAST_CHOSEN_TOKEN) {
        continue;
      }
      Tried = Token;
      Found = TryToken (Pcd, Token);
    }
  }
  if (!Found) {
    Tried = FLASH_DEVICE_DEFAULT_TOKEN;
    (void)TryToken (Pcd, FLASH_DEVICE_DEFAULT_TOKEN);
  }
  if (TokenPresent (Pcd, &gFlashDeviceInfoTokenSpaceGuid, FLASH_DEVICE_LAST_CHOSEN_TOKEN)) {
    (void)Pcd->Set32 (&gFlashDeviceInfoTokenSpaceGuid, FLASH_DEVICE_LAST_CHOSEN_TOKEN, static_cast<UINT32>(Tried));
  }
}

EFI_STATUS
EFIAPI
FlashDeviceConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  SelectFlashDevice ();
  return EFI_SUCCESS;
}

FLASH_DEVICE_RECORD *
EFIAPI
GetSelectedFlashDevice (
  VOID
  )
{
  return mFlashDevice;
}

}  // extern "C"
