// What the screen tests share: a machine with a display and power bytes, the
// driver's progress layout and readers of the recorded draws.
#pragma once

#include "support/Harness.h"

#include "devices/Display.h"

extern "C" {
#include <Guid/UpdatePictures.h>
}

namespace vk::test {

inline UPDATE_SCREEN &Screen (Boot &Bt) { return Driver (Bt, seam::mUpdateScreen); }
inline UPDATE_SCREEN_LAYOUT &Layout (Boot &Bt) { return Screen (Bt).Layout; }

// The EC's power-state bytes (0xE4C: bit 0 AC, bit 1 battery; 0xF06: charge).
inline MachineConfig WithPower (MachineConfig Config, uint8_t Status, uint8_t Charge)
{
  Config.ec.powerFlags     = Status;
  Config.ec.batteryPercent = Charge;
  return Config;
}

// A third PD controller: the expected device behind the bridge and an EC
// answer to 0x3E11 with a non-zero byte among 16 to 23.
inline void WithThirdPd (MachineConfig &Config)
{
  Config.pcie.bridge = true;
  Config.pcie.device = 0x2D5810DE;
  Config.ec.answer3E11 = Bytes (24, 0);
  Config.ec.answer3E11[20] = 1;
}

inline MachineConfig WithModes (std::vector<DisplayMode> Modes, uint32_t Mode)
{
  MachineConfig Config;
  Config.display.modes = std::move (Modes);
  Config.display.mode  = Mode;
  return Config;
}

inline void SetBatteryOptional (Machine &M, bool On)
{
  Bytes Setup (200, 0);
  Setup[148] = On ? 1 : 0;
  M.variables.Put (gSetupVariableGuid, u"Setup", 7, Setup);
}

// The recorded picture transfers of one picture, in order.
inline std::vector<nlohmann::json> Transfers (Boot &Bt, const EFI_GUID &Picture, size_t From = 0)
{
  std::vector<nlohmann::json> Out;
  const nlohmann::json &All = Bt.record.List ("pictures");
  for (size_t I = From; I < All.size (); I++) {
    if (All[I]["guid"] == GuidToString (Picture)) {
      Out.push_back (All[I]);
    }
  }
  return Out;
}

inline size_t Count (Boot &Bt, const char *List) { return Bt.record.List (List).size (); }

// The recorded texts equal to Text.
inline std::vector<nlohmann::json> TextsOf (Boot &Bt, const std::string &Text, size_t From = 0)
{
  std::vector<nlohmann::json> Out;
  const nlohmann::json &All = Bt.record.List ("texts");
  for (size_t I = From; I < All.size (); I++) {
    if (All[I]["text"] == Text) {
      Out.push_back (All[I]);
    }
  }
  return Out;
}

inline std::vector<std::string> AllTexts (Boot &Bt, size_t From = 0)
{
  std::vector<std::string> Out;
  const nlohmann::json &All = Bt.record.List ("texts");
  for (size_t I = From; I < All.size (); I++) {
    Out.push_back (All[I]["text"]);
  }
  return Out;
}

// The text a centred line starts at: ScreenWidth / 2 - width / 2.
inline uint64_t CentredX (Boot &Bt, const nlohmann::json &Text)
{
  return Display::Of (Bt)->Width () * 500 / 1000 - Text["width"].get<uint64_t> () / 2;
}

// The flash tool's way: one value, then time passes (the runner animates),
// and a person looks at the screen.
inline void Progress (Boot &Bt, UINTN Value, uint64_t GapNs = 350000000)
{
  ASSERT_EQ (Driver (Bt, seam::UpdateProgress) (Value), EFI_SUCCESS);
  char Label[32];
  std::snprintf (Label, sizeof (Label), "progress-%03zu", static_cast<size_t>(Value));
  Display::Of (Bt)->Capture (Bt, Label);
  Bt.Advance (GapNs);
}

// One of the update versions the screens show.
template <size_t N>
void SetVersion (Boot &Bt, CHAR16 (UPDATE_VERSIONS::*Name)[N], const std::u16string &Text)
{
  CHAR16 *Target = Screen (Bt).Versions.*Name;
  for (size_t I = 0; I < Text.size (); I++) {
    Target[I] = Text[I];
  }
  Target[Text.size ()] = 0;
}

}  // namespace vk::test
