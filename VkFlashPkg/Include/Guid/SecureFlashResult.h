/** @file
  How the last update run ended, kept for the operating system: the variable
  "SecureFlashResult" under gSecureFlashResultGuid, non-volatile with boot
  and runtime access, written once by every run that took a request, before
  the run ends the boot.

  All integers little-endian; the record is packed and its 8-byte fields sit
  at 8-byte offsets. A reader checks Version and Size against the variable's
  own size before it reads anything else: a later version may grow the
  record, and a variable of another size or version is not this record.
**/
#ifndef SECURE_FLASH_RESULT_H_
#define SECURE_FLASH_RESULT_H_

#include <Uefi.h>

extern EFI_GUID  gSecureFlashResultGuid;

#define SECURE_FLASH_RESULT_ATTRIBUTES \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

#define SECURE_FLASH_RESULT_VERSION  1

///
/// Where the run took the flash tool from (ImageSource).
///
#define SECURE_FLASH_RESULT_SOURCE_NONE               0   ///< no image: the run ended before it chose one, or had none it could use
#define SECURE_FLASH_RESULT_SOURCE_FILE               1   ///< the image file on a volume
#define SECURE_FLASH_RESULT_SOURCE_MEMORY             2   ///< the image the requester left in memory
#define SECURE_FLASH_RESULT_SOURCE_MEMORY_COMPRESSED  3   ///< the chunked compressed image left in memory

///
/// How far the flash tool got (ToolState); ToolStatus says how it ended.
///
#define SECURE_FLASH_RESULT_TOOL_NOT_LOADED  0   ///< the run ended before loading it; ToolStatus is 0
#define SECURE_FLASH_RESULT_TOOL_REFUSED     1   ///< LoadImage refused it; ToolStatus is LoadImage's status
#define SECURE_FLASH_RESULT_TOOL_STARTED     2   ///< it ran; ToolStatus is StartImage's status

///
/// The version texts: the CHAR16 strings the update screens show, NUL-padded.
///
#define SECURE_FLASH_RESULT_VERSION_CHARS  32

#pragma pack(1)
typedef struct {
  UINT16    Version;        ///< SECURE_FLASH_RESULT_VERSION
  UINT16    Size;           ///< sizeof (SECURE_FLASH_RESULT) of this version
  UINT8     ImageSource;    ///< SECURE_FLASH_RESULT_SOURCE_*
  UINT8     ToolState;      ///< SECURE_FLASH_RESULT_TOOL_*
  UINT8     PowerVerdict;   ///< 0, or the power check's refusal: 97 no adapter, 98 no battery, 99 battery low
  UINT8     Reserved;       ///< 0
  UINT64    RunStatus;      ///< the run's EFI_STATUS, the one the result screen shows
  UINT64    ToolStatus;     ///< see ToolState
  CHAR16    BiosVersionBefore[SECURE_FLASH_RESULT_VERSION_CHARS];  ///< installed when the run began its launch
  CHAR16    BiosVersionAfter[SECURE_FLASH_RESULT_VERSION_CHARS];   ///< installed when the run ended
  CHAR16    EcVersionBefore[SECURE_FLASH_RESULT_VERSION_CHARS];
  CHAR16    EcVersionAfter[SECURE_FLASH_RESULT_VERSION_CHARS];
} SECURE_FLASH_RESULT;
#pragma pack()

STATIC_ASSERT (sizeof (SECURE_FLASH_RESULT) == 280, "SECURE_FLASH_RESULT layout");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, Size) == 2, "SECURE_FLASH_RESULT.Size");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, ImageSource) == 4, "SECURE_FLASH_RESULT.ImageSource");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, ToolState) == 5, "SECURE_FLASH_RESULT.ToolState");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, PowerVerdict) == 6, "SECURE_FLASH_RESULT.PowerVerdict");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, RunStatus) == 8, "SECURE_FLASH_RESULT.RunStatus");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, ToolStatus) == 16, "SECURE_FLASH_RESULT.ToolStatus");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, BiosVersionBefore) == 24, "SECURE_FLASH_RESULT.BiosVersionBefore");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, BiosVersionAfter) == 88, "SECURE_FLASH_RESULT.BiosVersionAfter");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, EcVersionBefore) == 152, "SECURE_FLASH_RESULT.EcVersionBefore");
STATIC_ASSERT (OFFSET_OF (SECURE_FLASH_RESULT, EcVersionAfter) == 216, "SECURE_FLASH_RESULT.EcVersionAfter");

#endif
