/** @file
  The console as the boot had it before an update run, given back when the
  run returns and the boot goes on.
**/
#pragma once

#include "../include/SecureFlashDxe.h"
#include "../ui/UpdateUi.h"
#include "DeviceConnection.h"

namespace vk {

// The system table's console handles and protocols (which the device
// connection before the run may have taken from the console variables), the
// text output's members and the display's mode switch. Nothing may disturb
// the pictures while the tool runs; once the result has been shown,
// whatever the boot runs next needs its console. A run that ends the boot
// never gets here.
class ConsoleGivenBack {
public:
  ConsoleGivenBack () { SaveSystemTableConsole (); }
  ~ConsoleGivenBack ()
  {
    RestoreDisplayMembers ();
    RestoreSystemTableConsole ();
  }
  ConsoleGivenBack (const ConsoleGivenBack &)            = delete;
  ConsoleGivenBack &operator= (const ConsoleGivenBack &) = delete;
};

}  // namespace vk
