// The DXE core's architectural protocols as they arrive in a boot, and the
// dispatcher's evaluation of a driver's dependency expression against the
// protocol database.
#pragma once

#include <string>
#include <vector>

#include <vkplatform/Common.h>

namespace vk::platform {

class Boot;
class ProtocolDb;

// The names a machine's arrival order may hold ("variable", "variable_write",
// "runtime", ...), in the order a boot installs them by default.
const std::vector<std::string> &ArchProtocolNames ();
// The default order: every architectural protocol, then the driver.
std::vector<std::string> DefaultDispatchOrder ();
// Marks where the dispatcher first looks at the driver in an arrival order.
inline constexpr const char *kDriverInOrder = "driver";
bool IsArchProtocolName (const std::string &Name);

// Installs the named protocol on a new handle, as the driver that produces
// it would; "variable" and "variable_write" also put the variable services
// into the runtime table in place of the DXE core's placeholders.
void InstallArchProtocol (Boot &Bt, const std::string &Name);

// The [Depex] section of a module's .inf, as its tokens.
std::vector<std::string> ReadDepex (const std::string &InfPath);
// Evaluates a dependency expression (TRUE, FALSE, NOT, AND, OR, parentheses,
// protocol GUID C names of MdePkg and MdeModulePkg): whether every protocol
// it needs is installed.
bool DepexSatisfied (const std::vector<std::string> &Tokens, const ProtocolDb &Protocols);

}  // namespace vk::platform
