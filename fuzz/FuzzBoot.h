// What the harnesses share: boots of a machine whose driver image stays
// loaded (its globals reset per boot, so the fuzzer keeps its coverage), a
// pool bounded as a laptop's memory is, and a reader of the input's bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/Boot.h"
#include "core/Machine.h"
#include "core/Module.h"

extern "C" {
#include <Guid/SecureFlashInfo.h>
}

#include <vkplatform/DriverSeam.h>

namespace vk::fuzz {

using namespace vk::platform;
namespace seam = vk::seam;

// The pool of a boot holds at most this much, as a small laptop's free memory
// would; larger requests fail like an exhausted pool.
constexpr uint64_t kPoolCapacity = 512ull << 20;

extern "C" int LLVMFuzzerRunDriver (int *Argc, char ***Argv, int (*Callback) (const uint8_t *Data, size_t Size));

// A machine that draws no screens to disk.
inline MachineConfig QuietMachine ()
{
  MachineConfig Config;
  Config.display.screensOff = true;
  return Config;
}

using OneInput = std::function<void (const uint8_t *Data, size_t Size)>;

inline OneInput &CurrentBody ()
{
  static OneInput Body;
  return Body;
}

inline int CallBody (const uint8_t *Data, size_t Size)
{
  CurrentBody () (Data, Size);
  return 0;
}

// Pure parts of the driver: every input runs inside one boot of a machine
// with this configuration, after the driver's entry, with the pool bounded.
// Body must free what it allocates. Returns when the fuzzer is done.
inline int FuzzInOneBoot (int Argc, char **Argv, MachineConfig Config, std::function<void (Boot &, const uint8_t *, size_t)> Body)
{
  Machine M{ std::move (Config) };
  int Status = 0;
  M.RunBoot ({}, [&](Boot &Bt) {
    Bt.pool.capacity = kPoolCapacity;
    CurrentBody () = [&](const uint8_t *Data, size_t Size) {
      Body (Bt, Data, Size);
      // What the boot records would grow without end over a fuzzing run.
      Bt.record.extra = nlohmann::json::object ();
      Bt.record.log.clear ();
    };
    Status = LLVMFuzzerRunDriver (&Argc, &Argv, CallBody);
  });
  return Status;
}

// Whole boots: every input is one boot of the same machine, whose
// description Prepare changes first. The driver image stays loaded and its
// globals are reset per boot; Inspect runs inside the boot.
inline int FuzzBoots (int Argc, char **Argv, MachineConfig Config,
                      std::function<BootPlan (Machine &, const uint8_t *, size_t)> Prepare,
                      std::function<void (Boot &)> Inspect = {})
{
  Module::KeepImagesLoaded ();
  static std::unique_ptr<Machine> M;
  M = std::make_unique<Machine> (std::move (Config));
  CurrentBody () = [&](const uint8_t *Data, size_t Size) {
    const BootPlan Plan = Prepare (*M, Data, Size);
    (void)M->RunBoot (Plan, [&](Boot &Bt) {
      Bt.pool.capacity = kPoolCapacity;
      if (Inspect) {
        Inspect (Bt);
      }
    });
  };
  return LLVMFuzzerRunDriver (&Argc, &Argv, CallBody);
}

// Takes the input apart: small numbers from its front, the rest as bytes.
class Input {
public:
  Input (const uint8_t *Data, size_t Size) : mData (Data), mSize (Size) {}
  template <typename T>
  T Take ()
  {
    T Value{};
    const size_t N = std::min (sizeof (T), mSize - mAt);
    std::memcpy (&Value, mData + mAt, N);
    mAt += N;
    return Value;
  }
  Bytes TakeBytes (size_t Count)
  {
    const size_t N = std::min (Count, mSize - mAt);
    Bytes Out (mData + mAt, mData + mAt + N);
    mAt += N;
    return Out;
  }
  Bytes Rest () { return TakeBytes (mSize - mAt); }
  bool Empty () const { return mAt >= mSize; }

private:
  const uint8_t *mData;
  size_t mSize;
  size_t mAt = 0;
};

// A copy of Data in the boot's pool, as the image would lie in memory.
inline void *InPool (Boot &Bt, const Bytes &Data)
{
  void *Buffer = Bt.pool.Allocate (Data.size (), EfiBootServicesData);
  if (Buffer != nullptr && !Data.empty ()) {
    std::memcpy (Buffer, Data.data (), Data.size ());
  }
  return Buffer;
}

}  // namespace vk::fuzz
