// The flash device map: a boot whose map HOB (or the copy another module
// published) holds the input, read by the map library's constructor; then the
// lookups the driver makes.
#include "FuzzBoot.h"

extern "C" {
#include <Library/FlashDeviceMapLib.h>
#include <Guid/FlashDeviceMap.h>
}

using namespace vk::fuzz;

int main (int Argc, char **Argv)
{
  MachineConfig Config = QuietMachine ();
  Config.display.present = false;
  static Bytes Guid;
  return FuzzBoots (
    Argc, Argv, Config,
    [](Machine &M, const uint8_t *Data, size_t Size) {
      Input In (Data, Size);
      const uint8_t Via = In.Take<uint8_t> ();
      Guid = In.TakeBytes (16);
      M.config.flash.map.reset ();
      M.config.flash.publishedMap.reset ();
      if ((Via & 1) != 0) {
        // A module that publishes its copy allocated the length its header
        // gives: a pointer to a map carries no other size to check.
        Bytes Map = In.Rest ();
        uint32_t Length = 0;
        if (Map.size () >= 8) {
          std::memcpy (&Length, Map.data () + 4, sizeof (Length));
        }
        if (Length > (1u << 20)) {
          Length = static_cast<uint32_t>(Map.size ());
          std::memcpy (Map.data () + 4, &Length, sizeof (Length));
        }
        Map.resize (std::max<size_t> ({ Map.size (), size_t{ 28 }, size_t{ Length } }));
        M.config.flash.publishedMap = std::move (Map);
      } else {
        M.config.flash.map = In.Rest ();
      }
      return BootPlan{};
    },
    [](Boot &Bt) {
      EFI_GUID Types[] = { gBvdtRegionTypeGuid, gCapsuleFileRecordAreaGuid, gAutoPadRegionTypeGuid, {} };
      if (!Guid.empty ()) {
        std::memcpy (&Types[3], Guid.data (), std::min<size_t> (Guid.size (), sizeof (EFI_GUID)));
      }
      for (EFI_GUID &Type : Types) {
        UINT64 Address = 0, Size = 0, Offset = 0;
        UINT8  Id[16];
        UINT32 Attributes = 0;
        (void)Driver (Bt, seam::FdmFindRegion) (&Type, &Address, &Size);
        for (UINT8 Instance = 1; Instance <= 3; Instance++) {
          (void)Driver (Bt, seam::FdmGetEntry) (&Type, Instance, Id, &Offset, &Size, &Attributes);
        }
      }
      (void)Driver (Bt, seam::FdmGetRegionAddress) (0x1FE0000);
      (void)Driver (Bt, seam::GetFlashBvdtRegion) (nullptr, nullptr);
    });
}
