// The memory path: the chunked container decompressed by EDK II's decoder in
// the driver, in a pool that a laptop's memory bounds, then the header strip
// and the PE check of what came out.
#include "FuzzBoot.h"

using namespace vk::fuzz;

int main (int Argc, char **Argv)
{
  return FuzzInOneBoot (Argc, Argv, QuietMachine (), [](Boot &Bt, const uint8_t *Data, size_t Size) {
    void *Container = InPool (Bt, Bytes (Data, Data + Size));
    SECURE_FLASH_INFO Info{ static_cast<UINT32>(Size), reinterpret_cast<UINTN>(Container), 1, 1 };
    VOID *Scratch = nullptr;
    VOID *Output  = nullptr;
    if (!EFI_ERROR (Driver (Bt, seam::DecompressUpdateImage) (&Info, &Scratch, &Output))) {
      UINT32 Length = Info.ImageSize;
      (void)Driver (Bt, seam::StripUpdateImageHeader) (Output, &Length);
      (void)Driver (Bt, seam::CheckUpdateImagePayload) (Output, Length, nullptr);
      (void)Bt.pool.Free (Scratch);
      (void)Bt.pool.Free (Output);
    }
    (void)Bt.pool.Free (Container);
  });
}
