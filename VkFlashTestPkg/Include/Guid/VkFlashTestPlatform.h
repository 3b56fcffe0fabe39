/** @file
  Names the test platform's modules share: the firmware file of the HII font
  packages and the exit codes the boot programs hand QEMU.
**/
#ifndef VKFLASH_TEST_PLATFORM_H_
#define VKFLASH_TEST_PLATFORM_H_

/// Firmware file (raw section) holding one HII package list of "ttf" fonts.
#define VKFLASH_TEST_FONT_FILE_GUID \
  { 0x2B6A1F4D, 0x0E93, 0x7D4C, { 0xA5, 0x18, 0x3E, 0x62, 0xB0, 0x9C, 0x41, 0xD7 } }

extern EFI_GUID  gVkFlashTestFontFileGuid;

#endif
