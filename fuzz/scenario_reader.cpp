// The scenario reader: any text is either a scenario or refused with the
// path of the field at fault. A refusal that had to be caught as a stray
// JSON exception is a reader bug and stops the fuzzer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "scenario/Scenario.h"

extern "C" int LLVMFuzzerRunDriver (int *Argc, char ***Argv, int (*Callback) (const uint8_t *Data, size_t Size));

namespace {

int ReadOne (const uint8_t *Data, size_t Size)
{
  try {
    (void)vk::platform::ParseScenario (vk::platform::ParseScenarioText (std::string (Data, Data + Size)), "/nonexistent");
  } catch (const vk::platform::ScenarioReaderError &) {
    std::abort ();
  } catch (const vk::platform::ScenarioError &) {
  }
  return 0;
}

}  // namespace

int main (int Argc, char **Argv)
{
  return LLVMFuzzerRunDriver (&Argc, &Argv, ReadOne);
}
