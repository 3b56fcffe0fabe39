// A machine: what carries from one boot to the next (non-volatile variables,
// later flash and the EC), the description of its firmware and hardware, and
// the boots it went through.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vkplatform/Common.h>

#include "ArchProtocols.h"
#include "Boot.h"
#include "devices/EcConfig.h"
#include "devices/ConsoleConfig.h"
#include "devices/FlashPart.h"
#include "devices/FlashTool.h"
#include "Faults.h"
#include "Variables.h"

namespace vk::image {
struct SignatureDatabase;
}

namespace vk::platform {

struct CapsuleSpec {
  uint64_t         address = 0;
  Bytes            data;
  std::optional<uint64_t> length;         // the HOB's Length; the data's size when absent
  uint64_t         regionPages = 0x2200;   // pages allocated at the address before the driver runs (0: none)
  EFI_MEMORY_TYPE  regionType = EfiBootServicesData;
};

struct FvSection {
  EFI_SECTION_TYPE  type = EFI_SECTION_RAW;
  Bytes             data;
};

struct FvFile {
  EFI_GUID                name{};
  std::vector<FvSection>  sections;
};

struct FirmwareVolumeSpec {
  std::vector<FvFile> files;
};

// A file on a simple-file-system volume. The path is relative to the root
// ("EFI\\Velkor\\vkflash.bin"); folders exist as far as some file lies in them.
struct FileSpec {
  std::string              path;
  Bytes                    data;
  uint64_t                 attributes = 0x20;  // EFI_FILE_ARCHIVE
  std::optional<uint64_t>  reportedSize;  // FileSize that GetInfo reports instead of the data's size
};

// A volume behind EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, one handle each, in order.
struct FileSystemSpec {
  std::vector<FileSpec>  files;
  bool                   noMedia = false;        // OpenVolume fails with EFI_NO_MEDIA
  bool                   refuseSetInfo = false;  // SetInfo fails with EFI_WRITE_PROTECTED
};

struct SmmSpec {
  bool      variableProtocol = false;   // gEfiSmmVariableProtocolGuid installed
  bool      writeGate = false;          // gSmmVariableWriteGateProtocolGuid installed
  bool      commBuffer = true;          // gSmmCommBufferProtocolGuid installed
  bool      communication = true;       // gEfiSmmCommunicationProtocolGuid installed
  uint64_t  commBufferSize = 0x12000;
  bool      commBufferNull = false;     // GetBuffer succeeds with a null buffer
};

// The SMM side of TELSI: the parameter block it publishes in
// "TelsiParamBuffer" and the status it writes back.
struct TelsiSpec {
  enum class Variable { kPresent, kAbsent, kShort };
  Variable  variable = Variable::kPresent;   // kShort: only the low 4 bytes of the address
  uint8_t   status = 0;                      // written to the low byte of slot 1
};

// The SMM lock box.
struct LockBoxSpec {
  bool  regionTable = true;     // EDKII_PI_SMM_COMMUNICATION_REGION_TABLE installed
  bool  replaceOnSave = false;  // a second save under a GUID replaces the box instead of failing
  bool  locksAtReadyToLock = true;  // saves fail once the DXE SMM ready-to-lock protocol is there
};

// The graphics console, the HII font, the picture decoder and the pictures'
// firmware volume (platform/devices/Display.*).
struct DisplayMode {
  uint32_t  width = 0;
  uint32_t  height = 0;
};

struct DisplaySpec {
  bool                      present = true;   // GOP and text console on the console-out handle
  // The GOP joins the console-out handle only when a connection creates the
  // graphics device (kDisplayDevice), as the console splitter adds it once a
  // graphics driver has started; false: it is there from the start.
  bool                      onConnect = false;
  std::vector<DisplayMode>  modes = { { 800, 600 }, { 1024, 768 }, { 1920, 1080 } };
  uint32_t                  mode = 0;         // the mode the firmware left set
  bool                      font = true;      // EFI_HII_FONT_PROTOCOL installed
  std::vector<std::string>  fontNames = { "ttf" };  // font packages registered, by name; others fall back to the system font
  // The style of every registered package, as the test platform's "ttf"
  // packages in OVMF carry it; each package is there at every size.
  uint32_t                  fontStyle = 0x10000000;
  bool                      decoder = true;   // the picture decoder installed
  bool                      pictures = true;  // the pictures' firmware volume attached
  std::vector<EFI_GUID>     missingPictures;  // left out of the volume
  std::vector<EFI_GUID>     corruptPictures;  // stored as bytes that do not decode
  std::string               screensDir;       // PNG screens written here; none when empty
  bool                      screensOff = false;  // the scenario asks for no screens
};

// What LoadImage's security check answers for an image. kVerify, the
// default, is the firmware's own: with Secure Boot on (SecureBootSpec) the
// image is verified against db and dbx as EDK II's DxeImageVerificationLib
// does, and with it off every image passes. The others override that for
// every image, signed or not: kAccept passes it; kRefuse denies it the way
// EDK II does under its default policy for one whose signature is not
// allowed (EFI_ACCESS_DENIED, never parsed, no handle); kDefer loads it and
// returns EFI_SECURITY_VIOLATION, as the deferring policy does, and
// StartImage refuses it.
enum class ImageSecurity { kVerify, kAccept, kRefuse, kDefer };

// Secure Boot's signature databases: on, db's certificates and image hashes
// allow an image and dbx's forbid one. Shared, as a machine's description is
// copied and the certificates are OpenSSL's.
struct SecureBootSpec {
  bool                                               enabled = false;
  std::shared_ptr<const vk::image::SignatureDatabase>  db;
  std::shared_ptr<const vk::image::SignatureDatabase>  dbx;
};

struct MachineConfig {
  EFI_BOOT_MODE                    bootMode = BOOT_WITH_FULL_CONFIGURATION;
  // Pool and pages are filled when handed out and when given back, so that
  // nothing can count on what they held; the benchmark turns this off to
  // time the driver's own work.
  bool                             poisonMemory = true;
  std::vector<CapsuleSpec>         capsules;
  std::vector<FirmwareVolumeSpec>  volumes;
  SmmSpec                          smm;
  std::vector<FileSystemSpec>      fileSystems;
  bool                             volumesOnConnect = false;   // the volumes appear when their storage controller is connected
  bool                             hobList = true;
  DisplaySpec                      display;
  EcSpec                           ec;
  std::vector<PdSpec>              pds = DefaultPds ();
  PciSpec                          pcie;
  ConsoleSpec                      consoles = DefaultConsoles ();
  std::vector<PciFunctionSpec>     pci = DefaultPciFunctions ();
  DispatchSpec                     dispatch;
  TelsiSpec                        telsi;
  LockBoxSpec                      lockBox;
  FlashSpec                        flash;
  FlashToolSpec                    flashTool;   // what an image the firmware starts does
  ImageSecurity                    imageSecurity = ImageSecurity::kVerify;
  SecureBootSpec                   secureBoot;
  // EDK II's SecurityStubDxe (Defer3rdPartyImageLoad): an image from outside
  // the firmware volumes is refused and queued before End of DXE, and one
  // loaded after End of DXE stops the machine (ASSERT, dead loop) once the
  // SMM ready-to-lock protocol is installed. End of DXE is passed when the
  // boot's steps begin (the early steps come before it).
  bool                             defersThirdPartyImages = true;
  // The order in which the architectural protocols arrive; kDriverInOrder
  // marks where the dispatcher first evaluates the driver's dependency
  // expression (it dispatches the driver once that holds). Protocols left
  // out never arrive.
  std::vector<std::string>         archProtocolOrder = DefaultDispatchOrder ();
};

// One platform action after the modules have loaded.
struct BootStep {
  // kBootOptions: the boot manager boots every load-file handle (ImageLoader.h).
  enum class Kind { kTrigger, kReadyToLock, kExitBootServices, kAdvance, kBootOptions };
  Kind      kind = Kind::kTrigger;
  EFI_GUID  guid{};
  uint64_t  ns = 0;
};

// A request of the operating system once a boot has handed over to it: a
// vkflash-request command on the machine's ESP and variables. The platform
// only carries it; the runner that has the requester carries it out.
struct OsRequest {
  std::string  command;      // "stage", "status" or "cancel"
  Bytes        image;        // stage: the image file
  std::string  imageName;    // stage: the image file's name
};

struct BootPlan {
  std::vector<BootStep>  early;  // before the driver loads (the trigger module loads first)
  std::vector<BootStep>  steps;
  std::vector<OsRequest> os;     // after the boot, when it went on to the operating system
  FaultPlan              faults;
  bool                   capsules = true;  // the boot's HOB list carries the machine's capsules
  std::optional<uint64_t> powerCutAtNs;   // the power goes at the first platform call at or after this time
};

struct BootResult {
  BootRecord                        record;
  nlohmann::json                    report;   // the boot's section of the report
};

// Ends the run when the checkpoint registry holds a record or a handler in
// a module the firmware unloaded; the platform checks before every trigger.
void RequireRegistryLoaded (Boot &Bt);

class Machine {
public:
  explicit Machine (MachineConfig Config);
  ~Machine ();

  MachineConfig config;
  VariableStore variables;
  // The file-system volumes as the last boot left them (attributes, deletions).
  std::vector<FileSystemSpec> fileSystems;
  // The console variables of the description are written on the first boot.
  bool consoleVariablesSeeded = false;
  // The flash part's contents; filled from the description at the first boot.
  Bytes flash;

  // Paths of the module images (host shared objects) a boot loads.
  static std::string DriverModulePath ();
  static std::string TriggerModulePath ();
  // The driver's .inf, whose [Depex] the dispatcher evaluates.
  static std::string DriverInfPath ();

  // Runs one boot. Inspect, when given, runs inside the boot after the plan's
  // steps, while the boot's state still exists (tests look there).
  BootResult RunBoot (const BootPlan &Plan, const std::function<void (Boot &)> &Inspect = {});

  // Boots run so far on this machine (the one running included).
  size_t bootsStarted = 0;

  // Devices and services attach themselves to each boot here.
  std::vector<std::function<void (Boot &)>> onBootStart;
};

}  // namespace vk::platform
