// Renders DejaVu Sans (the font the virtual platform draws with) into one HII
// package list of simple-glyph font packages named "ttf", one per cell height
// the update screens ask for, so that OVMF's own HII database measures and
// draws the screens' text. The cells come from FontPackage.h, which the
// virtual platform's font service draws from too.
//
// Usage: MakeFontPackages OUT FONT.ttf STYLE SIZE...
#include "FontPackage.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kPackageEnd = 0xDF;
// The package list's GUID only names the list; the fonts are found by name.
constexpr uint8_t kListGuid[16] = { 0x4d, 0x1f, 0x6a, 0x2b, 0x93, 0x0e, 0x4c, 0x7d,
                                    0xa5, 0x18, 0x3e, 0x62, 0xb0, 0x9c, 0x41, 0xd7 };

[[noreturn]] void Fail (const std::string &What)
{
  std::fprintf (stderr, "MakeFontPackages: %s\n", What.c_str ());
  std::exit (1);
}

void Put32 (std::vector<uint8_t> &V, size_t At, uint32_t X)
{
  for (int I = 0; I < 4; I++) {
    V[At + I] = static_cast<uint8_t>(X >> (8 * I));
  }
}

}  // namespace

int main (int argc, char **argv)
{
  if (argc < 5) Fail ("usage: MakeFontPackages OUT FONT.ttf STYLE SIZE...");
  FT_Library Library;
  FT_Face Face;
  if (FT_Init_FreeType (&Library) != 0 || FT_New_Face (Library, argv[2], 0, &Face) != 0) {
    Fail (std::string ("cannot read ") + argv[2]);
  }
  const uint32_t Style = static_cast<uint32_t>(std::strtoul (argv[3], nullptr, 0));
  std::vector<uint8_t> List (kListGuid, kListGuid + sizeof (kListGuid));
  List.resize (List.size () + 4);
  for (int I = 4; I < argc; I++) {
    std::string Error;
    const std::vector<uint8_t> P = vkfont::FontPackage (Face, std::atoi (argv[I]), Style, u"ttf", Error);
    if (P.empty ()) Fail (Error + " (size " + argv[I] + ")");
    List.insert (List.end (), P.begin (), P.end ());
  }
  List.resize (List.size () + 4);
  Put32 (List, List.size () - 4, 4u | (static_cast<uint32_t>(kPackageEnd) << 24));
  Put32 (List, 16, static_cast<uint32_t>(List.size ()));
  FILE *Out = std::fopen (argv[1], "wb");
  if (Out == nullptr || std::fwrite (List.data (), 1, List.size (), Out) != List.size () || std::fclose (Out) != 0) {
    Fail (std::string ("cannot write ") + argv[1]);
  }
  FT_Done_Face (Face);
  FT_Done_FreeType (Library);
  return 0;
}
