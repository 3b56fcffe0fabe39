/** @file
  The test platform's flash part: a stand-in for the laptop's SPI part
  (OVMF's own flash holds only its code and variables), mapped in reserved
  RAM and kept on a disk of its own, its layout in the flash device map, and
  the chip registers the test platform models.
**/
#ifndef VKFLASH_TEST_FLASH_H_
#define VKFLASH_TEST_FLASH_H_

/// The part: 64 blocks of 4 KiB. BlockSize in the device information is in
/// units of 256 bytes.
#define VKFLASH_TEST_FLASH_SIZE          SIZE_256KB
#define VKFLASH_TEST_FLASH_BLOCK         SIZE_4KB
#define VKFLASH_TEST_FLASH_DEVICE_ID     0x001840EFU
#define VKFLASH_TEST_FLASH_DEVICE_ID2    0x00000000U

/// The part's backing disk: the master drive of an ISA IDE channel at the
/// primary ports, sector n holding the part's bytes n * 512 on. OVMF has no
/// driver for an ISA channel, so only the flash part's code reaches it.
#define VKFLASH_TEST_FLASH_DISK_PORT          0x1F0
#define VKFLASH_TEST_FLASH_DISK_CONTROL_PORT  0x3F6

/// Regions of the layout the map describes, as offsets into the part.
#define VKFLASH_TEST_BVDT_OFFSET         0x00000
#define VKFLASH_TEST_BVDT_SIZE           SIZE_4KB
#define VKFLASH_TEST_RECORD_OFFSET       0x10000
#define VKFLASH_TEST_RECORD_SIZE         SIZE_8KB

/// The version of the firmware a part holds as shipped, when it has no disk
/// behind it: ASCII at offset 14 of "$BVDT", at most 31 characters.
#define VKFLASH_TEST_INSTALLED_BIOS      "VK-BIOS-1.0.0"
#define VKFLASH_TEST_BVDT_VERSION_AT     14
#define VKFLASH_TEST_BVDT_VERSION_SIZE   32

/// Where the PSP's MMIO space is said to be. Nothing is mapped there: the
/// driver's IoLib routes the handshake registers to a model.
#define VKFLASH_TEST_PSP_MMIO_BASE       0xFDE00000ULL
#define VKFLASH_TEST_PSP_HANDSHAKE       0x10500U

#endif
