// The platform configuration data of the flash part selection: boots whose
// PCD database describes the parts as the input says, read by the flash
// device library's constructor when the driver loads.
#include "FuzzBoot.h"

using namespace vk::fuzz;

namespace {

std::optional<Bytes> Field (Input &In)
{
  const uint8_t Length = In.Take<uint8_t> ();
  if (Length == 0xFF) {
    return std::nullopt;  // no entry
  }
  return In.TakeBytes (Length);
}

}  // namespace

int main (int Argc, char **Argv)
{
  MachineConfig Config = QuietMachine ();
  Config.display.present = false;
  return FuzzBoots (Argc, Argv, Config, [](Machine &M, const uint8_t *Data, size_t Size) {
    Input In (Data, Size);
    const uint8_t Control = In.Take<uint8_t> ();
    FlashSpec &F = M.config.flash;
    F.parts.clear ();
    for (unsigned Part = 0; Part < 1u + Control % 4; Part++) {
      FlashPartSpec P;
      P.token    = (Control & 0x10) != 0 ? In.Take<uint32_t> () : kDefaultPartToken + Part;
      P.info     = Field (In);
      P.typeData = Field (In);
      P.text1    = Field (In);
      P.text2    = Field (In);
      F.parts.push_back (std::move (P));
    }
    F.lastChosen.reset ();
    if ((Control & 0x20) != 0) {
      F.lastChosen = In.Take<uint32_t> ();
    }
    F.pspSwitch.reset ();
    if ((Control & 0x40) != 0) {
      F.pspSwitch = In.Take<uint8_t> ();
    }
    F.fittedDeviceId = (Control & 0x80) != 0 ? In.Take<uint32_t> () : kStandardDeviceId;
    return BootPlan{};
  });
}
