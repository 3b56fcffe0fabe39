// The console variables' device paths: ConIn, ConOut and ErrOut hold the
// input's bytes, and the driver reads, walks and connects them.
#include "FuzzBoot.h"

extern "C" {
#include <Guid/GlobalVariable.h>
}

using namespace vk::fuzz;

int main (int Argc, char **Argv)
{
  return FuzzInOneBoot (Argc, Argv, QuietMachine (), [](Boot &Bt, const uint8_t *Data, size_t Size) {
    static const std::u16string kNames[] = { u"ConIn", u"ConOut", u"ErrOut" };
    Input In (Data, Size);
    const std::u16string &Name = kNames[In.Take<uint8_t> () % 3];
    const VariableStore Saved = Bt.variables;
    Bt.variables.Put (gEfiGlobalVariableGuid, Name, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS
                                                      | EFI_VARIABLE_RUNTIME_ACCESS, In.Rest ());
    std::u16string Copy = Name;
    auto *Wide = reinterpret_cast<CHAR16 *>(Copy.data ());
    EFI_DEVICE_PATH_UTILITIES_PROTOCOL *Utilities = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *Path = Driver (Bt, seam::GetConsoleVariable) (Wide, &Utilities);
    if (Path != nullptr) {
      (void)Bt.pool.Free (Path);
    }
    (void)Driver (Bt, seam::ConnectConsoleVariable) (Wide);
    Bt.variables = Saved;
  });
}
