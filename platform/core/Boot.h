// One boot of a machine: the firmware tables and services that the driver
// sees, built fresh, and everything that the boot recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vkplatform/Common.h>

#include "Events.h"
#include "Faults.h"
#include "HeldMemory.h"
#include "Memory.h"
#include "Protocols.h"
#include "Record.h"
#include "Variables.h"

namespace vk::platform {

class Machine;
class Module;

// A device on the I/O-port bus or in MMIO space.
struct IoHandler {
  uint64_t                                                 first;
  uint64_t                                                 last;
  std::function<uint64_t (uint64_t Address, unsigned Width)>          read;
  std::function<void (uint64_t Address, unsigned Width, uint64_t Value)> write;
};

class Boot {
public:
  Boot (Machine &M, const FaultPlan &Faults);
  ~Boot ();
  Boot (const Boot &) = delete;
  Boot &operator= (const Boot &) = delete;

  // The boot whose services the running code calls; one at a time.
  static Boot &Active ();
  static Boot *ActiveOrNull ();

  Machine &machine;
  Clock clock;
  Events events{ clock };
  ProtocolDb protocols;
  MemoryMap memory;
  Pool pool;
  HeldMemory held;   // what the driver allocated and has not freed
  VariableStore &variables;
  FaultPlan faults;
  BootRecord record;

  EFI_SYSTEM_TABLE *SystemTable () { return &mSystemTable; }
  // Sets the system table's CRC32 for what it holds now, as EDK II's DXE
  // core does after every change it makes (CalculateEfiHdrCrc).
  void UpdateSystemTableCrc ();
  EFI_BOOT_SERVICES *BootServices () { return &mBootServices; }
  EFI_RUNTIME_SERVICES *RuntimeServices () { return &mRuntimeServices; }
  DXE_SERVICES *DxeServices () { return &mDxeServices; }

  EFI_STATUS InstallConfigurationTable (const EFI_GUID &Guid, void *Table);
  void *ConfigurationTable (const EFI_GUID &Guid) const;
  // GUID HOBs that devices add (before InstallHobList), in list order.
  std::vector<std::pair<EFI_GUID, Bytes>> guidHobs;
  // The HOB list of the PEI hand-off, as a configuration table.
  void InstallHobList (bool WithCapsules);

  // Loads a module image afresh and runs its entry point; the module's status.
  EFI_STATUS LoadAndStart (const std::string &ModulePath, const std::string &Name, Module **Loaded = nullptr);
  Module *FindModule (const std::string &Name);
  Module *ModuleOfImage (EFI_HANDLE ImageHandle);
  // A call the firmware makes into a module's code, or an interface it hands
  // out, that lies in an image unloaded after its entry failed ends the run:
  // in firmware that memory is freed (EDK II's CoreUnloadAndCloseImage).
  void RequireLoaded (const void *Address, const std::string &What) const;

  // Time passes inside the platform (a device busy, a wait): timers fire.
  void Advance (uint64_t Ns);
  // Entry of every service: lets timers that are due interrupt here, and
  // cuts the power once its time has come.
  void Enter ();
  std::optional<uint64_t> powerCutAtNs;

  // End of DXE has been signalled; an image from outside the firmware
  // volumes was loaded after it and before SMM ready-to-lock.
  bool endOfDxe = false;
  bool thirdPartyLoadedAfterEndOfDxe = false;

  // Signals the exit-boot-services group and puts the services into runtime.
  void ExitBootServices ();
  bool exitedBootServices = false;
  // Hands the boot over to a reset, a shutdown or a hang.
  [[noreturn]] void End (BootEnd How, const std::string &Why);

  std::vector<IoHandler> ports;
  std::vector<IoHandler> mmio;
  uint64_t PortRead (uint64_t Port, unsigned Width);
  void PortWrite (uint64_t Port, unsigned Width, uint64_t Value);
  uint64_t MmioRead (uint64_t Address, unsigned Width);
  void MmioWrite (uint64_t Address, unsigned Width, uint64_t Value);

  // The driver-binding model behind ConnectController (handle, remaining
  // path, recursive) and the DXE dispatcher; when unset there is nothing to
  // connect or dispatch.
  std::function<EFI_STATUS (EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, bool)> connectController;
  std::function<EFI_STATUS ()> dispatch;
  // Devices that a connection of a controller as a whole (no remaining
  // path) brings up: called with the controller's path as text after the
  // connection; true when something was created.
  std::vector<std::function<bool (const std::string &Path)>> onConnect;
  // A device a driver has created for a connection (a child of the
  // controller), called with its device path as text.
  std::vector<std::function<void (const std::string &Path)>> onDeviceCreated;
  // A wait of the running code (Stall, MicroSecondDelay) is about to pass Ns:
  // a person looks at the screen meanwhile.
  std::vector<std::function<void (uint64_t Ns)>> onWait;
  void Wait (uint64_t Ns);

  // Hooks devices and services can add at boot start and that run at end.
  std::vector<std::function<void ()>> atEnd;
  // Objects whose addresses the boot handed out (protocol interfaces, buffers).
  std::vector<std::shared_ptr<void>> owned;

private:
  void BuildTables ();

  EFI_SYSTEM_TABLE mSystemTable{};
  EFI_BOOT_SERVICES mBootServices{};
  EFI_RUNTIME_SERVICES mRuntimeServices{};
  DXE_SERVICES mDxeServices{};
  std::vector<EFI_CONFIGURATION_TABLE> mConfigTables;
  std::vector<std::unique_ptr<Module>> mModules;
  CHAR16 mVendor[16]{};
};

}  // namespace vk::platform
