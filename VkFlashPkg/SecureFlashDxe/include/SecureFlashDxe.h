/** @file
  Driver-wide state and the operations that the driver's subsystems call on
  each other.
**/
#pragma once

#include <Cxx/Support.h>

extern "C" {
#include <Guid/SecureFlashInfo.h>
#include <Guid/UpdateImage.h>
#include <Library/CheckpointLib.h>
#include <Library/SecureFlashVarLib.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/DevicePathUtilities.h>
#include <Protocol/LoadFile.h>

extern EFI_GUID  gUpdateCheckpoint1Guid;
extern EFI_GUID  gUpdateCheckpoint2Guid;
extern EFI_GUID  gUpdateCheckpoint3Guid;
extern EFI_GUID  gTelsiParamBufferGuid;
extern EFI_GUID  gConInBeforeConnectCheckpointGuid;
extern EFI_GUID  gConOutBeforeConnectCheckpointGuid;
extern EFI_GUID  gConInAfterConnectCheckpointGuid;
extern EFI_GUID  gConOutAfterConnectCheckpointGuid;

///
/// The driver's own image handle, saved first by the entry.
///
extern EFI_HANDLE  mDriverImageHandle;

///
/// Why the update run failed, or EFI_SUCCESS.
///
extern EFI_STATUS  mUpdateStatus;

EFI_STATUS EFIAPI SecureFlashDriverEntry (IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);

///
/// Whether a read of "SecureFlashInfo" that returned Status told what the
/// variable holds: it was read, it does not exist, or it is longer than a
/// record. Any other error (a device error, variable services not there yet)
/// leaves a request that may be pending unknown, so it must stay untouched.
///
inline bool SecureFlashInfoReadAnswered (EFI_STATUS Status)
{
  return Status == EFI_SUCCESS || Status == EFI_NOT_FOUND || Status == EFI_BUFFER_TOO_SMALL;
}

// Checkpoint handlers registered by the entry.
[[nodiscard]] EFI_STATUS EFIAPI RemovePreUpdateMarkers (VOID);
[[nodiscard]] EFI_STATUS EFIAPI FinishUpdateRun (VOID);
EFI_STATUS EFIAPI RunPendingUpdate (IN EFI_EVENT Event, IN VOID *Handle);
EFI_STATUS EFIAPI ConnectAllBeforeUpdate (IN EFI_EVENT Event, IN VOID *Handle);
EFI_STATUS EFIAPI TelsiOnCheckpoint3 (IN EFI_EVENT Event, IN VOID *Handle);
VOID EFIAPI TelsiOnReadyToLock (IN EFI_EVENT Event, IN VOID *Context);

// Version texts: written by the image's tag readers, read by the screens and
// the EC queries. Empty at load.
extern CHAR16   mNewBiosVersion[32];
extern CHAR16   mNewEcVersion[64];
extern CHAR16   mPd1Version[32];
extern CHAR16   mPd2Version[32];
extern CHAR16   mPd3Version[32];
extern BOOLEAN  mEcImagePresent;

// EC transport: the only path to the embedded controller.
[[nodiscard]] EFI_STATUS EFIAPI EcHostCommand (IN UINT8 CommandVersion, IN UINT16 Command, IN UINT16 RequestSize, IN CONST VOID *Request OPTIONAL,
                                 OUT UINT16 *ResponseSize OPTIONAL, OUT VOID *Response OPTIONAL);
[[nodiscard]] EFI_STATUS EFIAPI EcWindowCopy (IN UINT32 Direction, IN UINT16 Offset, IN UINT16 Length, IN OUT VOID *Buffer);

// PD controller access through the EC's I2C pass-through. The selection is
// set by the PD version reader before it works on a controller; the image
// readers never read at or past mPdImageLimit (an address: the end of the
// update image).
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

// EC queries of the update.
[[nodiscard]] EFI_STATUS EFIAPI GetEcVersionString (IN BOOLEAN UseImageVersion, OUT CHAR16 *Version);
BOOLEAN EFIAPI EcQuery3E11 (VOID);
BOOLEAN EFIAPI IsThirdPdPresent (VOID);
VOID EFIAPI EcRequestColdReboot (VOID);

// Version tags of the update image.
VOID EFIAPI LocateVersionTags (IN SECURE_FLASH_INFO *Info);
VOID EFIAPI ForgetVersionTags (VOID);
[[nodiscard]] EFI_STATUS EFIAPI ReadBiosVersionTag (IN SECURE_FLASH_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI ReadEcVersionTag (IN SECURE_FLASH_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI ReadPdVersionsFromImage (IN SECURE_FLASH_INFO *Info);

// Update image discovery and unwrapping.
BOOLEAN EFIAPI StripUpdateImageHeader (IN OUT VOID *Buffer, IN OUT UINT32 *Length);
[[nodiscard]] EFI_STATUS EFIAPI DecompressUpdateImage (IN OUT SECURE_FLASH_INFO *Info, OUT VOID **ScratchBuffer, OUT VOID **OutputBuffer);
[[nodiscard]] EFI_STATUS EFIAPI ReadUpdateImageFile (IN OUT SECURE_FLASH_INFO *Info, OUT EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **FileSystem,
                                       IN CHAR16 *FileName);

///
/// What the flash tool check found in an unwrapped image.
///
typedef struct {
  UINT32    PeHeaderOffset;        ///< where the "PE\0\0" signature was looked for
  UINT16    OptionalHeaderMagic;   ///< 0x10B (PE32), 0x20B (PE32+) or whatever the image holds
  UINT32    CertificateTableSize;  ///< size of data directory 4
} UPDATE_IMAGE_CHECK;

[[nodiscard]] EFI_STATUS EFIAPI CheckUpdateImagePayload (IN CONST VOID *Image, IN UINT32 Length, OUT UPDATE_IMAGE_CHECK *Check OPTIONAL);

// The running firmware's flash device map.
[[nodiscard]] EFI_STATUS EFIAPI GetFlashBvdtRegion (OUT UINT64 *Address OPTIONAL, OUT UINT64 *Size OPTIONAL);

// The update user interface, as the update flow calls it.
#define POWER_NO_ADAPTER   97
#define POWER_NO_BATTERY   98
#define POWER_BATTERY_LOW  99
[[nodiscard]] EFI_STATUS EFIAPI SelectDisplayMode (VOID);
[[nodiscard]] EFI_STATUS EFIAPI CheckPower (IN OUT UINT64 *Result);
EFI_STATUS EFIAPI UpdateProgress (IN UINTN Completion);
[[nodiscard]] EFI_STATUS EFIAPI StopProgressAnimation (VOID);
[[nodiscard]] EFI_STATUS EFIAPI ShowResult (IN EFI_STATUS *Status);

// Flash tool launch, in the order the update run calls them: publish the
// image as a memory-mapped device path with a load-file protocol, load it
// (EFI_ACCESS_DENIED when the loader refuses it), run it with ResetSystem
// disabled and the capsule-file record in flash (the tool's status).
extern EFI_HANDLE        mFlashToolHandle;
extern EFI_RESET_SYSTEM  mSavedResetSystem;
VOID EFIAPI PublishFlashTool (IN SECURE_FLASH_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI LoadFlashTool (IN SECURE_FLASH_INFO *Info, OUT EFI_HANDLE *ToolHandle);
[[nodiscard]] EFI_STATUS EFIAPI RunFlashTool (IN EFI_HANDLE ToolHandle);
// Uninstalls the device path and the load file from mFlashToolHandle.
VOID EFIAPI WithdrawFlashTool (VOID);
EFI_STATUS EFIAPI FlashToolLoadFile (IN EFI_LOAD_FILE_PROTOCOL *This, IN EFI_DEVICE_PATH_PROTOCOL *FilePath, IN BOOLEAN BootPolicy,
                                     IN OUT UINTN *BufferSize, IN VOID *Buffer OPTIONAL);
VOID EFIAPI NullResetSystem (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize, IN VOID *ResetData OPTIONAL);

// TELSI software-SMI calls.
[[nodiscard]] EFI_STATUS EFIAPI GetTelsiParamBuffer (OUT UINT64 *Buffer, OUT UINTN *Size);
UINT8 EFIAPI TelsiSmiCall (IN UINT32 FunctionCode);

// Device connection before an update.
[[nodiscard]] EFI_STATUS EFIAPI ConnectDefaultConsoles (VOID);
[[nodiscard]] EFI_STATUS EFIAPI ConnectConsoleVariable (IN CHAR16 *Name);
VOID EFIAPI RemoveConsoleInstance (IN CHAR16 *Name, IN EFI_DEVICE_PATH_PROTOCOL *Instance);
BOOLEAN EFIAPI FillSystemTableConsole (IN CHAR16 *Name, IN EFI_GUID *ProtocolGuid, IN OUT EFI_HANDLE *Handle, IN OUT VOID **Interface);
VOID *EFIAPI GetEfiVariable (IN CHAR16 *Name, IN EFI_GUID *Guid, OUT UINTN *Size);
// A console variable under gEfiGlobalVariableGuid in new pool, checked to be
// a well-formed device path within its size, with the utilities to walk it;
// NULL when absent, malformed or without the utilities protocol.
EFI_DEVICE_PATH_PROTOCOL *EFIAPI GetConsoleVariable (IN CHAR16 *Name, OUT EFI_DEVICE_PATH_UTILITIES_PROTOCOL **Utilities);
}

namespace vk {

constexpr UINTN kCapsuleRegionPages = 0x2200;

// The run's status when no volume holds the image file; the result screen
// shows it as code 60 with the ESP picture.
constexpr EFI_STATUS kImageFileMissing = ENCODE_ERROR (0x3C);
constexpr UINTN kPageSize           = 4096;

//
// The first steps of every checkpoint handler of the driver: the handle must
// be a live registration (else its status is returned and nothing is done),
// and the registration is withdrawn so that the handler runs once.
//
[[nodiscard]] inline EFI_STATUS ClaimCheckpointCall (VOID *Handle)
{
  VOID             *Data  = nullptr;
  const EFI_STATUS Status = CheckpointGetData (Handle, &Data, nullptr);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  (void)CheckpointUnregisterHandler (Handle);
  return EFI_SUCCESS;
}

}  // namespace vk
