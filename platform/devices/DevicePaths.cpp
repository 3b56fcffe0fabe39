#include "DevicePaths.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/Boot.h"

extern "C" {
#include <Library/DevicePathLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePathUtilities.h>
}

namespace vk::platform {

namespace {

// EDK II's device-path library allocates through gBS. The platform's own
// conversions must not reach the boot's fault plan or pool, so its copy of
// the library sees a table whose pool is the host heap.
//
// Every buffer is followed by zeros: the text conversion copies each node
// into a buffer of the node's length and then reads the node's fixed fields,
// which lie past that length when a node claims less than its type's size (a
// path the driver passed on from a variable need not be sound). The largest
// fixed node (IPv6) is 60 bytes.
constexpr size_t kNodeSlack = 64;

EFI_STATUS EFIAPI HostAllocatePool (EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer)
{
  *Buffer = std::calloc (Size + kNodeSlack, 1);
  return *Buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS EFIAPI HostFreePool (VOID *Buffer)
{
  std::free (Buffer);
  return EFI_SUCCESS;
}

// The fixed part of every node EDK II's text conversion reads as a struct:
// a node that claims less is converted as raw bytes instead, since the
// conversion would read its fields past the node's end.
struct NodeSize {
  uint8_t type, subtype;
  size_t  size;
};
constexpr NodeSize kNodeSizes[] = {
  { HARDWARE_DEVICE_PATH, HW_PCI_DP, sizeof (PCI_DEVICE_PATH) },
  { HARDWARE_DEVICE_PATH, HW_PCCARD_DP, sizeof (PCCARD_DEVICE_PATH) },
  { HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, sizeof (MEMMAP_DEVICE_PATH) },
  { HARDWARE_DEVICE_PATH, HW_VENDOR_DP, sizeof (VENDOR_DEVICE_PATH) },
  { HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP, sizeof (CONTROLLER_DEVICE_PATH) },
  { HARDWARE_DEVICE_PATH, HW_BMC_DP, sizeof (BMC_DEVICE_PATH) },
  { ACPI_DEVICE_PATH, ACPI_DP, sizeof (ACPI_HID_DEVICE_PATH) },
  { ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, sizeof (ACPI_EXTENDED_HID_DEVICE_PATH) },
  { ACPI_DEVICE_PATH, ACPI_ADR_DP, sizeof (ACPI_ADR_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_ATAPI_DP, sizeof (ATAPI_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_SCSI_DP, sizeof (SCSI_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_FIBRECHANNEL_DP, sizeof (FIBRECHANNEL_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_FIBRECHANNELEX_DP, sizeof (FIBRECHANNELEX_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_SASEX_DP, sizeof (SASEX_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, sizeof (NVME_NAMESPACE_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_UFS_DP, sizeof (UFS_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_SD_DP, sizeof (SD_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_EMMC_DP, sizeof (EMMC_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_1394_DP, sizeof (F1394_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_USB_DP, sizeof (USB_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_USB_WWID_DP, sizeof (USB_WWID_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_DEVICE_LOGICAL_UNIT_DP, sizeof (DEVICE_LOGICAL_UNIT_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, sizeof (USB_CLASS_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_SATA_DP, sizeof (SATA_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_I2O_DP, sizeof (I2O_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, sizeof (MAC_ADDR_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_IPv4_DP, sizeof (IPv4_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_IPv6_DP, sizeof (IPv6_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_INFINIBAND_DP, sizeof (INFINIBAND_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_UART_DP, sizeof (UART_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_VENDOR_DP, sizeof (VENDOR_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof (ISCSI_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_VLAN_DP, sizeof (VLAN_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_DNS_DP, sizeof (DNS_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof (URI_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_DP, sizeof (BLUETOOTH_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_WIFI_DP, sizeof (WIFI_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_BLUETOOTH_LE_DP, sizeof (BLUETOOTH_LE_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof (HARDDRIVE_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, sizeof (CDROM_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, sizeof (VENDOR_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_PROTOCOL_DP, sizeof (MEDIA_PROTOCOL_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, SIZE_OF_FILEPATH_DEVICE_PATH },
  { MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, sizeof (MEDIA_FW_VOL_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, sizeof (MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, sizeof (MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) },
  { MEDIA_DEVICE_PATH, MEDIA_RAM_DISK_DP, sizeof (MEDIA_RAM_DISK_DEVICE_PATH) },
  { BBS_DEVICE_PATH, BBS_BBS_DP, sizeof (BBS_BBS_DEVICE_PATH) },
};

// Where the text of a node starts that EDK II prints with %a: PrintLib
// shifts each CHAR8 as a signed char, which a byte of 0x80 or more turns into
// undefined behaviour.
constexpr NodeSize kAsciiText[] = {
  { ACPI_DEVICE_PATH, ACPI_EXTENDED_DP, sizeof (ACPI_EXTENDED_HID_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_URI_DP, sizeof (URI_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_ISCSI_DP, sizeof (ISCSI_DEVICE_PATH) },
  { MESSAGING_DEVICE_PATH, MSG_WIFI_DP, OFFSET_OF (WIFI_DEVICE_PATH, SSId) },
  { BBS_DEVICE_PATH, BBS_BBS_DP, OFFSET_OF (BBS_BBS_DEVICE_PATH, String) },
};

bool AsciiTextIsSevenBit (const uint8_t *Node, size_t Length)
{
  for (const NodeSize &T : kAsciiText) {
    if (T.type == Node[0] && T.subtype == Node[1] && Length > T.size
        && std::any_of (Node + T.size, Node + Length, [](uint8_t B) { return B >= 0x80; }))
    {
      return false;
    }
  }
  return true;
}

// Whether every node up to the end holds its type's fixed part (and only
// 7-bit text where EDK II prints it as ASCII).
bool NodesHoldTheirFields (const uint8_t *Node)
{
  for (size_t Steps = 0; Steps < 4096; Steps++) {
    const size_t Length = size_t (Node[2]) | size_t (Node[3]) << 8;
    if (Length < END_DEVICE_PATH_LENGTH) {
      return false;
    }
    for (const NodeSize &N : kNodeSizes) {
      if (N.type == Node[0] && N.subtype == Node[1] && Length < N.size) {
        return false;
      }
    }
    if (!AsciiTextIsSevenBit (Node, Length)) {
      return false;
    }
    if (Node[0] == END_DEVICE_PATH_TYPE && Node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return true;
    }
    Node += Length;
  }
  return false;
}

void UseHostHeap ()
{
  static EFI_BOOT_SERVICES Table = [] {
    EFI_BOOT_SERVICES T{};
    T.AllocatePool = HostAllocatePool;
    T.FreePool     = HostFreePool;
    return T;
  }();
  gBS = &Table;
}

// Moves a host-heap path into the boot's pool, as a firmware service would
// have allocated it.
EFI_DEVICE_PATH_PROTOCOL *ToBootPool (EFI_DEVICE_PATH_PROTOCOL *Path, size_t Size)
{
  if (Path == nullptr) {
    return nullptr;
  }
  // The fault plan may cut the power at the allocation: the host copy must
  // not outlive the boot then.
  const std::unique_ptr<void, decltype (&std::free)> Host (Path, &std::free);
  Boot &Bt = Boot::Active ();
  void *Copy = nullptr;
  if (!Bt.faults.Check ("AllocatePool", Size)) {
    Copy = Bt.pool.Allocate (Size, EfiBootServicesData);
    if (Copy != nullptr) {
      std::memcpy (Copy, Path, Size);
    }
  }
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

EFI_DEVICE_PATH_PROTOCOL *Sized (EFI_DEVICE_PATH_PROTOCOL *Path)
{
  return ToBootPool (Path, Path != nullptr ? GetDevicePathSize (Path) : 0);
}

UINTN EFIAPI UtilGetDevicePathSize (CONST EFI_DEVICE_PATH_PROTOCOL *Path)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  return GetDevicePathSize (Path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilDuplicate (CONST EFI_DEVICE_PATH_PROTOCOL *Path)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  return Sized (DuplicateDevicePath (Path));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendPath (CONST EFI_DEVICE_PATH_PROTOCOL *First, CONST EFI_DEVICE_PATH_PROTOCOL *Second)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  return Sized (AppendDevicePath (First, Second));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendNode (CONST EFI_DEVICE_PATH_PROTOCOL *Path, CONST EFI_DEVICE_PATH_PROTOCOL *Node)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  return Sized (AppendDevicePathNode (Path, Node));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilAppendInstance (CONST EFI_DEVICE_PATH_PROTOCOL *Path, CONST EFI_DEVICE_PATH_PROTOCOL *Instance)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  return Sized (AppendDevicePathInstance (Path, Instance));
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilNextInstance (EFI_DEVICE_PATH_PROTOCOL **Path, UINTN *Size)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  if (Size == nullptr) {
    return nullptr;
  }
  EFI_DEVICE_PATH_PROTOCOL *Instance = GetNextDevicePathInstance (Path, Size);
  return ToBootPool (Instance, Instance != nullptr ? *Size : 0);
}

BOOLEAN EFIAPI UtilIsMultiInstance (CONST EFI_DEVICE_PATH_PROTOCOL *Path)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  return IsDevicePathMultiInstance (Path);
}

EFI_DEVICE_PATH_PROTOCOL *EFIAPI UtilCreateNode (UINT8 Type, UINT8 SubType, UINT16 Length)
{
  Boot::Active ().Enter ();
  UseHostHeap ();
  return ToBootPool (CreateDeviceNode (Type, SubType, Length), Length);
}

}  // namespace

bool DevicePathFromText (const std::string &Text, Bytes &Path)
{
  UseHostHeap ();
  std::u16string Wide = Utf8ToUtf16 (Text);
  EFI_DEVICE_PATH_PROTOCOL *Converted = ConvertTextToDevicePath (reinterpret_cast<CONST CHAR16 *>(Wide.c_str ()));
  if (Converted == nullptr) {
    return false;
  }
  const auto *Raw = reinterpret_cast<const uint8_t *>(Converted);
  Path.assign (Raw, Raw + GetDevicePathSize (Converted));
  FreePool (Converted);
  return Path.size () > END_DEVICE_PATH_LENGTH || Text.empty ();
}

std::string DevicePathToText (const void *Path)
{
  if (Path == nullptr) {
    return "";
  }
  if (!NodesHoldTheirFields (static_cast<const uint8_t *>(Path))) {
    return "<malformed>";
  }
  UseHostHeap ();
  CHAR16 *Text = ConvertDevicePathToText (static_cast<CONST EFI_DEVICE_PATH_PROTOCOL *>(Path), FALSE, TRUE);
  if (Text == nullptr) {
    return "";
  }
  std::string Result = Utf16ToUtf8 (Text);
  FreePool (Text);
  return Result;
}

size_t DevicePathInstanceSize (const void *Path)
{
  const auto *Node = static_cast<const uint8_t *>(Path);
  size_t     Size  = 0;
  for (;;) {
    const size_t Length = Node[Size + 2] | (Node[Size + 3] << 8);
    if (Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return 0;
    }
    if (Node[Size] == END_DEVICE_PATH_TYPE) {
      return Size + Length;
    }
    Size += Length;
  }
}

void AttachDevicePathUtilities (Boot &Bt)
{
  auto Utilities = std::make_shared<EFI_DEVICE_PATH_UTILITIES_PROTOCOL> ();
  Utilities->GetDevicePathSize         = UtilGetDevicePathSize;
  Utilities->DuplicateDevicePath       = UtilDuplicate;
  Utilities->AppendDevicePath          = UtilAppendPath;
  Utilities->AppendDeviceNode          = UtilAppendNode;
  Utilities->AppendDevicePathInstance  = UtilAppendInstance;
  Utilities->GetNextDevicePathInstance = UtilNextInstance;
  Utilities->IsDevicePathMultiInstance = UtilIsMultiInstance;
  Utilities->CreateDeviceNode          = UtilCreateNode;
  Bt.owned.push_back (Utilities);
  EFI_HANDLE Handle = nullptr;
  Bt.protocols.Install (&Handle, gEfiDevicePathUtilitiesProtocolGuid, Utilities.get ());
}

}  // namespace vk::platform
