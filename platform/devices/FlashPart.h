// The firmware flash part: 32 MiB that behave like NOR flash (an erase sets a
// block to 0xFF, a write can only clear bits), memory-mapped for reads, with
// contents that persist across boots of a machine; its flash device map and
// the platform configuration entries that describe it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;

//
// Where the flash part's first byte appears in memory. The target maps it at
// 0xFE000000. The host build runs under AddressSanitizer, whose shadow gap
// (0x8fff7000..0x2008fff6fff) covers that address, so nothing can be mapped
// there; the host window lies at 0x60000000, free above the RAM arena
// (0x10000000..0x50000000). The driver takes the same value from its
// PcdFlashBase, which modules/VkFlashHost.dsc sets, and the platform's map carries it as
// its flash base, so every address the driver derives stays consistent.
//
constexpr uint64_t kFlashWindowBase = 0x60000000;
constexpr uint64_t kFlashSize       = 0x2000000;
constexpr uint64_t kFlashBlockSize  = 0x1000;

// The platform's standard layout.
constexpr uint64_t kRecordAreaOffset = 0x1FD0000;
constexpr uint64_t kRecordAreaSize   = 0x10000;
constexpr uint64_t kBvdtOffset       = 0x1FE0000;
constexpr uint64_t kBvdtSize         = 0x10000;
constexpr uint64_t kMapOffset        = 0x1FC0000;

// PCD tokens of the flash part descriptions.
constexpr uint32_t kDefaultPartToken  = 0x12345678;
constexpr uint32_t kLastChosenToken   = 0x20000001;
constexpr uint32_t kPspSwitchToken    = 0x95940054;
// The fitted part of the standard machine (JEDEC id of a 256-Mbit SPI NOR part).
constexpr uint32_t kStandardDeviceId  = 0x001940EF;

// One flash part description in the platform configuration database; a field
// that is absent has no entry in that token space.
struct FlashPartSpec {
  uint32_t              token = kDefaultPartToken;
  std::optional<Bytes>  info;
  std::optional<Bytes>  typeData;
  std::optional<Bytes>  text1;
  std::optional<Bytes>  text2;
};

// Description of the standard part: SPI (type 3), 4 KiB blocks, 32 MiB.
FlashPartSpec StandardFlashPart (uint32_t Token = kDefaultPartToken, uint32_t DeviceId = kStandardDeviceId,
                                 uint16_t BlockSize = 16, uint16_t BlockCount = 8192, uint8_t Type = 3);

struct PspSpec {
  bool      baseFound = true;          // the chip vendor's lookup finds the PSP's MMIO base
  uint64_t  mmioBase = 0xFD300000;
  uint32_t  handshakeOffset = 0x10500;  // where this machine's handshake registers are
  uint32_t  cpuid1Eax = 0x00800F11;     // family 17h
  uint64_t  holdNs = 0;                 // the PSP holds the flash this long from boot start
  uint64_t  requestEveryNs = 0;         // and then wants it again this often (0: never)
};

struct FlashSpec {
  bool present = true;                         // the part is fitted and its window mapped
  std::vector<std::pair<uint64_t, Bytes>> contents;  // bytes at offsets before the first boot
  std::string biosVersion = "VK.01.00.0001";   // the installed version in the BVDT region

  enum class MapVia { kGuidHob, kPointerHob, kPcd, kNone };
  MapVia                mapVia = MapVia::kGuidHob;
  std::optional<Bytes>  map;                   // the standard map when absent
  std::vector<Bytes>    earlierMapHobs;        // map GUID HOBs placed before the one above
  std::optional<uint64_t> mapAddress;          // the pointer HOB's or PCD's value; the map's flash address when absent
  std::optional<Bytes>  publishedMap;          // a copy another module published before the driver loads

  bool                        pcd = true;      // EFI_PCD_PROTOCOL installed
  std::vector<FlashPartSpec>  parts = { StandardFlashPart () };
  std::optional<uint32_t>     lastChosen = 0;  // entry 0x20000001 (absent: no entry)
  std::optional<uint8_t>      pspSwitch;       // entry 0x95940054 of the chip vendor's space

  bool      flashDeviceProtocol = true;
  bool      eraseWriteProtocol = false;
  uint32_t  fittedDeviceId = kStandardDeviceId;  // the id FLASH_DEVICE_PROTOCOL recognises

  PspSpec   psp;
};

// The standard map over the standard layout, with the given flash base.
Bytes StandardFlashMap (uint64_t FlashBase = kFlashWindowBase);

// Per boot, before the HOB list is built: maps the window with the machine's
// contents, adds the map HOBs, the PCD database, the PSP, the SMI control
// register and the flash protocols.
void AttachFlash (Boot &Bt);
// At the end of a boot: the record area into the report, contents back into the machine.
void FinishFlash (Boot &Bt);

// Flash operations of the platform's own flash drivers, at memory-mapped
// addresses. Each is recorded in the boot's "flash_ops"; one outside the PSP
// handshake with SMI generation off fails the run.
EFI_STATUS FlashErase (Boot &Bt, uint64_t Address, uint64_t Size);
EFI_STATUS FlashWrite (Boot &Bt, uint64_t Address, const void *Data, uint64_t Size);
// A write by the flash tool's own flash service at Offset into the part
// (no PSP handshake: that service is not the driver's), kept like any other
// change of the boot; nothing when the part is not fitted.
void ToolWritesFlash (Boot &Bt, uint64_t Offset, const Bytes &Data);
// The window as the platform sees it (read-only to everyone else).
const uint8_t *FlashBytes ();
// Whether the record area of the map holds a capsule-file record now (its
// marker GUID at the start).
bool CapsuleFileRecordInFlash ();

}  // namespace vk::platform
