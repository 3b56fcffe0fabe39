/** @file
  Names that the driver, its requester, the flash tool and the platform must
  spell alike: the variables of the secure-flash exchange and the path of the
  update image file on a volume.

  Each name is written once, as a narrow literal macro that C code prefixes
  with L"" where it needs CHAR16; C++ code uses the constexpr arrays below.
**/
#ifndef VK_FLASH_NAMES_H_
#define VK_FLASH_NAMES_H_

///
/// The pending-update record, under gSecureFlashInfoGuid.
///
#define VK_SECURE_FLASH_INFO_NAME  "SecureFlashInfo"
///
/// The volatile marker of an update run in progress, under gSecureFlashInfoGuid.
///
#define VK_SECURE_FLASH_SETUP_MODE_NAME  "SecureFlashSetupMode"
///
/// The certificate of the update image, under gSecureFlashInfoGuid.
///
#define VK_SECURE_FLASH_CERT_DATA_NAME  "SecureFlashCertData"
///
/// How the last update run ended, under gSecureFlashResultGuid.
///
#define VK_SECURE_FLASH_RESULT_NAME  "SecureFlashResult"
///
/// The capsule file's name, under gCapsuleFileNameVariableGuid.
///
#define VK_CAPSULE_FILE_NAME_NAME  "CapsuleFileName"
///
/// Where the TELSI call block is, under gTelsiParamBufferGuid.
///
#define VK_TELSI_PARAM_BUFFER_NAME  "TelsiParamBuffer"

///
/// The update image file: its folder from a volume's root, its name, and the
/// two joined.
///
#define VK_IMAGE_FOLDER     "EFI\\Velkor"
#define VK_IMAGE_FILE_NAME  "vkflash.bin"
#define VK_IMAGE_PATH       VK_IMAGE_FOLDER "\\" VK_IMAGE_FILE_NAME

#ifdef __cplusplus
// Inline, so that a translation unit holds only the names it uses.
namespace vk::names {

inline constexpr char16_t  kSecureFlashInfo[]      = u"" VK_SECURE_FLASH_INFO_NAME;
inline constexpr char16_t  kSecureFlashSetupMode[] = u"" VK_SECURE_FLASH_SETUP_MODE_NAME;
inline constexpr char16_t  kSecureFlashCertData[]  = u"" VK_SECURE_FLASH_CERT_DATA_NAME;
inline constexpr char16_t  kSecureFlashResult[]    = u"" VK_SECURE_FLASH_RESULT_NAME;
inline constexpr char16_t  kCapsuleFileName[]      = u"" VK_CAPSULE_FILE_NAME_NAME;
inline constexpr char16_t  kTelsiParamBuffer[]     = u"" VK_TELSI_PARAM_BUFFER_NAME;
inline constexpr char16_t  kImageFolder[]          = u"" VK_IMAGE_FOLDER;
inline constexpr char16_t  kImageFileName[]        = u"" VK_IMAGE_FILE_NAME;
inline constexpr char16_t  kImagePath[]            = u"" VK_IMAGE_PATH;

// The same names in UTF-8, as host tools and reports write them.
inline constexpr char  kSecureFlashInfoUtf8[]      = VK_SECURE_FLASH_INFO_NAME;
inline constexpr char  kSecureFlashSetupModeUtf8[] = VK_SECURE_FLASH_SETUP_MODE_NAME;
inline constexpr char  kSecureFlashResultUtf8[]    = VK_SECURE_FLASH_RESULT_NAME;
inline constexpr char  kTelsiParamBufferUtf8[]     = VK_TELSI_PARAM_BUFFER_NAME;
inline constexpr char  kImageFileNameUtf8[]        = VK_IMAGE_FILE_NAME;
inline constexpr char  kImagePathUtf8[]            = VK_IMAGE_PATH;

}  // namespace vk::names
#endif

#endif
