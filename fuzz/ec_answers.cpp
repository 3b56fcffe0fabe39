// EC answers, whatever they are: every response packet and result byte the
// EC gives is rewritten from the input, and the driver's transport, its
// queries and the PD access through the I2C pass-through read them.
#include "FuzzBoot.h"

using namespace vk::fuzz;

namespace {

Input *gAnswers = nullptr;

// Per exchange: a control byte (bit 0: take the result byte from the input;
// bit 1: overwrite the packet head; bit 2: overwrite data bytes; bit 3: leave
// the checksum as it then is), then the bytes those bits ask for.
void Rewrite (uint16_t, uint8_t *Packet, uint8_t &ResultByte)
{
  if (gAnswers == nullptr || gAnswers->Empty ()) {
    return;
  }
  const uint8_t Control = gAnswers->Take<uint8_t> ();
  if ((Control & 1) != 0) {
    ResultByte = gAnswers->Take<uint8_t> ();
  }
  if ((Control & 2) != 0) {
    const Bytes Head = gAnswers->TakeBytes (8);
    std::copy (Head.begin (), Head.end (), Packet);
  }
  if ((Control & 4) != 0) {
    const Bytes Body = gAnswers->TakeBytes (gAnswers->Take<uint8_t> ());
    std::copy (Body.begin (), Body.end (), Packet + 8);
  }
  if ((Control & 8) == 0) {
    uint16_t DataLen = 0;
    std::memcpy (&DataLen, Packet + 4, 2);
    uint8_t Sum = 0;
    for (size_t I = 0; I < 8u + std::min<uint16_t> (DataLen, 248); I++) {
      Sum = static_cast<uint8_t>(Sum + (I == 1 ? 0 : Packet[I]));
    }
    Packet[1] = static_cast<uint8_t>(0 - Sum);
  }
}

}  // namespace

int main (int Argc, char **Argv)
{
  MachineConfig Config = QuietMachine ();
  Config.ec.rewrite = Rewrite;
  return FuzzInOneBoot (Argc, Argv, Config, [](Boot &Bt, const uint8_t *Data, size_t Size) {
    Input In (Data, Size);
    const uint8_t Which = In.Take<uint8_t> ();
    gAnswers = &In;
    CHAR16 Version[64] = {};
    (void)Driver (Bt, seam::GetEcVersionString) (nullptr, Version);
    (void)Driver (Bt, seam::EcQuery3E11) ();
    (void)Driver (Bt, seam::IsThirdPdPresent) ();
    const auto Pds = DefaultPds ();
    const PdSpec &Pd = Pds[Which % Pds.size ()];
    const PD_TARGET Target{ Pd.port, Pd.address, nullptr, 0, nullptr };
    UINT8  Mode    = 0;
    UINT32 RowSize = 0;
    (void)Driver (Bt, seam::PdGetDeviceMode) (&Target, &Mode, &RowSize);
    UINT8 Register[64] = {};
    (void)Driver (Bt, seam::PdRead) (&Target, In.Take<uint16_t> (), Register,
                                                                              static_cast<UINT16>(1 + Which % sizeof (Register)));
    UINT8 Response[248] = {};
    UINT16 ResponseSize = 0;
    (void)Driver (Bt, seam::EcHostCommand) (
      0, 0x0002, 0, nullptr, &ResponseSize, Response);
    gAnswers = nullptr;
  });
}
