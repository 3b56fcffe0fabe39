// The platform's font packages and glyph drawing; see HiiGlyphs.h.
#include "HiiGlyphs.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "FontPackage.h"

namespace vk::platform {

namespace {

// The system font's cell is 8 by 19, so one row of a glyph is one byte, which is how
// NarrowGlyphToBlt reads it.
constexpr uint16_t kSystemFontHeight = EFI_GLYPH_HEIGHT;
constexpr uint16_t kSystemFontWidth  = EFI_GLYPH_WIDTH;

// The environment variable wins and is returned unchecked; a wrong path there shows up in Face,
// when FreeType cannot open it. The two usual places are tried before the slower search of the
// whole font trees.
std::string FindFont ()
{
  if (const char *Override = std::getenv ("VKFLASH_FONT"); Override != nullptr) {
    return Override;
  }
  for (const char *Known : { "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/dejavu/DejaVuSans.ttf" }) {
    if (std::filesystem::exists (Known)) {
      return Known;
    }
  }
  // A root that is missing or unreadable sets Error and ends its own loop, so the search moves on
  // to the next root instead of throwing.
  std::error_code Error;
  for (const char *Root : { "/usr/share/fonts", "/usr/local/share/fonts" }) {
    for (auto It = std::filesystem::recursive_directory_iterator (Root, Error); !Error && It != std::filesystem::recursive_directory_iterator ();
         It.increment (Error)) {
      if (It->path ().filename () == "DejaVuSans.ttf") {
        return It->path ().string ();
      }
    }
  }
  throw PlatformError ("no DejaVuSans.ttf under /usr/share/fonts (Debian package fonts-dejavu-core); set VKFLASH_FONT");
}

// The line height and baseline FindGlyphBlock collects when it reads a
// package in (CharValue (CHAR16)-1): the baseline is the highest top of a
// glyph above it, the height that plus the lowest bottom below it.
void CollectLine (HiiFontPackage &P)
{
  // Take two cells, one of Height 12 with OffsetY -3 and one of Height 10 with OffsetY 0. Their
  // tops are 9 and 10, so the baseline is 10, the lowest bottom is -3 and the line height is 13.
  // MinOffsetY starts at 0, so the height is never less than the baseline.
  uint16_t BaseLine   = 0;
  int16_t  MinOffsetY = 0;
  size_t   At         = P.glyphBlock;
  // Only the bytes about to be read are checked. A bitmap or skip that runs past the end is caught
  // by Need (1) on the next round, so a walk that reaches the end block has shown that all blocks
  // before it lie inside the package.
  auto Need = [&](size_t Bytes) {
    if (At + Bytes > P.bytes.size ()) {
      throw PlatformError ("HII font: a glyph block runs past its package");
    }
  };
  for (;;) {
    Need (1);
    const uint8_t Block = P.bytes[At];
    if (Block == EFI_HII_GIBT_END) {
      break;
    }
    if (Block == EFI_HII_GIBT_GLYPH) {
      EFI_HII_GLYPH_INFO Cell;
      Need (sizeof (EFI_HII_GIBT_GLYPH_BLOCK) - 1);
      std::memcpy (&Cell, &P.bytes[At + 1], sizeof (Cell));
      BaseLine   = std::max<uint16_t> (BaseLine, static_cast<uint16_t>(Cell.Height + Cell.OffsetY));
      MinOffsetY = std::min (MinOffsetY, Cell.OffsetY);
      // The block structure already counts one bitmap byte, hence the -1. Rows are padded to whole
      // bytes: a cell 9 wide and 12 high takes 2 * 12 = 24 bytes.
      At += sizeof (EFI_HII_GIBT_GLYPH_BLOCK) - 1 + static_cast<size_t>((Cell.Width + 7) / 8) * Cell.Height;
    } else if (Block == EFI_HII_GIBT_SKIP2) {
      At += sizeof (EFI_HII_GIBT_SKIP2_BLOCK);
    } else if (Block == EFI_HII_GIBT_SKIP1) {
      At += sizeof (EFI_HII_GIBT_SKIP1_BLOCK);
    } else {
      // FontPackage.h writes no other block.
      throw PlatformError ("HII font: glyph block type " + std::to_string (Block) + " in the platform's package");
    }
  }
  P.baseLine = BaseLine;
  P.height   = static_cast<uint16_t>(BaseLine - MinOffsetY);
}

// EDK II's FindGlyphBlock for one character: the blocks walked in order,
// characters counted from 1. (CHAR16)-1 is the value that makes the walk
// collect the line instead; it is "found", with no bitmap and an empty cell.
EFI_STATUS FindGlyphBlock (const HiiFontPackage &P, CHAR16 CharValue, HiiGlyph *Out)
{
  if (CharValue == static_cast<CHAR16>(-1)) {
    return EFI_SUCCESS;
  }
  // CharCurrent is the character the next glyph block stands for: a skip of 31 at the start moves
  // it from 1 to 32, so the glyph after it is the space.
  uint16_t CharCurrent = 1;
  size_t   At          = P.glyphBlock;
  // This walk has no bounds checks of its own; it relies on CollectLine having gone through the
  // same blocks when the package was built.
  while (P.bytes[At] != EFI_HII_GIBT_END) {
    switch (P.bytes[At]) {
      case EFI_HII_GIBT_GLYPH: {
        EFI_HII_GLYPH_INFO Cell;
        std::memcpy (&Cell, &P.bytes[At + 1], sizeof (Cell));
        const size_t Bits = static_cast<size_t>((Cell.Width + 7) / 8) * Cell.Height;
        const size_t From = At + sizeof (EFI_HII_GIBT_GLYPH_BLOCK) - 1;
        if (CharCurrent == CharValue) {
          // A null Out asks only whether the glyph is there, as PackageHasGlyph does.
          if (Out != nullptr) {
            Out->cell = Cell;
            Out->bits.assign (P.bytes.begin () + static_cast<ptrdiff_t>(From), P.bytes.begin () + static_cast<ptrdiff_t>(From + Bits));
          }
          return EFI_SUCCESS;
        }
        CharCurrent++;
        At = From + Bits;
        break;
      }
      case EFI_HII_GIBT_SKIP1:
        CharCurrent = static_cast<uint16_t>(CharCurrent + P.bytes[At + 1]);
        At += sizeof (EFI_HII_GIBT_SKIP1_BLOCK);
        break;
      case EFI_HII_GIBT_SKIP2: {
        uint16_t Skip;
        std::memcpy (&Skip, &P.bytes[At + 1], sizeof (Skip));
        CharCurrent = static_cast<uint16_t>(CharCurrent + Skip);
        At += sizeof (EFI_HII_GIBT_SKIP2_BLOCK);
        break;
      }
      default:
        throw PlatformError ("HII font: glyph block type " + std::to_string (P.bytes[At]) + " in the platform's package");
    }
    // The count has gone past the character, so no later block can be its glyph: when a skip moves
    // from 60 to 70, character 65 has none.
    if (CharValue < CharCurrent) {
      return EFI_NOT_FOUND;
    }
  }
  return EFI_NOT_FOUND;
}

// Holds the FreeType library, its faces and what was made from them, each created at first need
// and kept until the program ends. The system font has a face of its own because it is sized once,
// while packages of many sizes are built from the other face. There is no locking around the
// caches.
class Fonts {
public:
  static Fonts &Get ()
  {
    static Fonts Instance;
    return Instance;
  }

  Fonts (const Fonts &) = delete;
  Fonts &operator= (const Fonts &) = delete;

  // Faces belong to the library, so they must be released before it.
  ~Fonts ()
  {
    for (FT_Face F : { mPackageFace, mSystemFace }) {
      if (F != nullptr) {
        FT_Done_Face (F);
      }
    }
    if (mLibrary != nullptr) {
      FT_Done_FreeType (mLibrary);
    }
  }

  // Each size is built once. The reference stays good when other sizes are added, since map
  // entries do not move; ChooseFont depends on this when it keeps a pointer to the package.
  const HiiFontPackage &Package (uint16_t Size)
  {
    if (auto It = mPackages.find (Size); It != mPackages.end ()) {
      return It->second;
    }
    std::string    Error;
    HiiFontPackage P;
    // The header's name and style are not read: which font a record names is
    // settled from the machine's font names (HiiFont.cpp).
    P.bytes = vkfont::FontPackage (Face (mPackageFace), Size, 0, u"ttf", Error);
    if (P.bytes.empty ()) {
      throw PlatformError ("HII font: no package of size " + std::to_string (Size) + ": " + Error);
    }
    uint32_t GlyphBlockOffset = 0;
    // The header's own offset says where the glyph blocks begin; it is copied out because a byte
    // buffer promises no alignment.
    std::memcpy (&GlyphBlockOffset, &P.bytes[OFFSET_OF (EFI_HII_FONT_PACKAGE_HDR, GlyphBlockOffset)], sizeof (GlyphBlockOffset));
    P.glyphBlock = GlyphBlockOffset;
    // Must come before the package is stored: it fills in baseLine and height and makes the checks
    // FindGlyphBlock relies on. If it throws, nothing is cached.
    CollectLine (P);
    return mPackages.emplace (Size, std::move (P)).first->second;
  }

  // The narrow glyph of Char, or false when the face has none.
  bool SystemGlyph (CHAR16 Char, std::vector<uint8_t> &Rows)
  {
    // An empty entry is a remembered miss, so a character the face lacks is not rendered again.
    if (auto It = mSystem.find (Char); It != mSystem.end ()) {
      Rows = It->second;
      return !Rows.empty ();
    }
    FT_Face F = Face (mSystemFace);
    // Negative means not yet sized. A failed sizing leaves it negative, so the next call tries
    // again.
    if (mSystemBaseline < 0) {
      mSystemBaseline = vkfont::SizeFace (F, kSystemFontHeight);
      if (mSystemBaseline < 0) {
        throw PlatformError ("HII font: cannot size the system font");
      }
    }
    vkfont::Cell Cell;
    Rows.clear ();
    // FreeType gives index 0 for a character the face lacks; without this test its missing-glyph
    // shape could pass for the character.
    if (FT_Get_Char_Index (F, Char) != 0 && vkfont::RenderCell (F, Char, kSystemFontHeight, mSystemBaseline, Cell, kSystemFontWidth)) {
      Rows = Cell.bits;
    }
    mSystem.emplace (Char, Rows);
    return !Rows.empty ();
  }

  void Check () { (void)Face (mPackageFace); }

private:
  Fonts () = default;

  // Slot is one of the two face members, opened on first use. After a failure the library or slot
  // is set back to null, so a later call tries again and the destructor does not release something
  // that was never opened.
  FT_Face Face (FT_Face &Slot)
  {
    if (mLibrary == nullptr) {
      mPath = FindFont ();
      if (FT_Init_FreeType (&mLibrary) != 0) {
        mLibrary = nullptr;
        throw PlatformError ("FreeType did not start");
      }
    }
    if (Slot == nullptr && FT_New_Face (mLibrary, mPath.c_str (), 0, &Slot) != 0) {
      Slot = nullptr;
      throw PlatformError ("FreeType cannot read " + mPath);
    }
    return Slot;
  }

  FT_Library                                   mLibrary = nullptr;
  FT_Face                                      mPackageFace = nullptr;
  FT_Face                                      mSystemFace = nullptr;
  int                                          mSystemBaseline = -1;
  std::string                                  mPath;
  std::map<uint16_t, HiiFontPackage>           mPackages;
  std::map<CHAR16, std::vector<uint8_t>>       mSystem;
};

// At is signed because a glyph reaching above the first row gives an index below zero, which must
// be caught before it is used.
void Put (const GlyphCanvas &Canvas, int64_t At, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel)
{
  if (At < 0 || static_cast<uint64_t>(At) >= Canvas.count) {
    throw PlatformError ("HII font: a glyph pixel outside the buffer it is drawn into (EDK II writes past the buffer there)");
  }
  Canvas.pixels[At] = Pixel;
}

// EDK II's NarrowGlyphToBlt: 8 x 19, from the line's top (the origin less
// 19 rows), cut to the row's width and height.
void NarrowGlyphToBlt (const uint8_t *Rows, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background, uint16_t ImageWidth,
                       uint64_t RowWidth, uint64_t RowHeight, bool Transparent, const GlyphCanvas &Canvas, int64_t &Origin)
{
  // With ImageWidth 80 and Origin 1520 (row 19), Buffer is 0 and the pixel at row 2, column 3 is
  // 163. Origin then becomes 1528, moving by the full 8 even if the glyph was cut.
  const int64_t Buffer = Origin - static_cast<int64_t>(EFI_GLYPH_HEIGHT) * ImageWidth;
  uint8_t       Height = EFI_GLYPH_HEIGHT;
  uint8_t       Width  = EFI_GLYPH_WIDTH;
  if (RowHeight < Height) {
    Height = static_cast<uint8_t>(RowHeight);
  }
  if (RowWidth < Width) {
    Width = static_cast<uint8_t>(RowWidth);
  }
  for (uint8_t Y = 0; Y < Height; Y++) {
    for (uint8_t X = 0; X < Width; X++) {
      const int64_t At = Buffer + static_cast<int64_t>(Y) * ImageWidth + X;
      // The highest bit is the leftmost pixel: column 0 tests 0x80.
      if ((Rows[Y] & (1 << (EFI_GLYPH_WIDTH - X - 1))) != 0) {
        Put (Canvas, At, Foreground);
      } else if (!Transparent) {
        Put (Canvas, At, Background);
      }
    }
  }
  Origin += EFI_GLYPH_WIDTH;
}

// EDK II's GlyphToBlt: the cell placed by its offsets against the baseline,
// rows while they lie in the line's height, columns while they lie in the
// row's width.
void GlyphToBlt (const HiiGlyph &Glyph, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background, uint16_t ImageWidth,
                 uint16_t BaseLine, uint64_t RowWidth, uint64_t RowHeight, bool Transparent, const GlyphCanvas &Canvas, int64_t &Origin)
{
  const EFI_HII_GLYPH_INFO &Cell = Glyph.cell;
  // A glyph without a bitmap still moves the text on by its advance.
  if (Glyph.bits.empty ()) {
    Origin += Cell.AdvanceX;
    return;
  }
  // With ImageWidth 100, Origin 1505 (row 15, column 5) and a cell of Height 12, OffsetX 1 and
  // OffsetY -3, the top lies 9 rows above the baseline: 1505 + 1 - 900 = 606, row 6, column 6.
  const int64_t  Buffer     = Origin + Cell.OffsetX - static_cast<int64_t>(Cell.OffsetY + Cell.Height) * ImageWidth;
  // Rows between the line's top and the cell's top: 15 - 9 = 6 for a baseline of 15. A cell rising
  // above the line wraps to a large value, 8 - 9 giving 65535, so the row test fails at once and
  // nothing is drawn for any usual RowHeight.
  const uint16_t YposOffset = static_cast<uint16_t>(BaseLine - (Cell.OffsetY + Cell.Height));
  // A non-spacing glyph lies over the one before it, so its clear pixels must not paint background
  // there.
  if ((Glyph.attributes & EFI_GLYPH_NON_SPACING) == EFI_GLYPH_NON_SPACING) {
    Transparent = true;
  }
  const size_t RowBytes = static_cast<size_t>((Cell.Width + 7) / 8);
  // The column test adds the offset as the HII database does, in 32 bits.
  auto InRow = [&](uint32_t Column) { return static_cast<uint32_t>(Column + static_cast<uint32_t>(static_cast<int32_t>(Cell.OffsetX))) < RowWidth; };
  for (uint16_t Y = 0; Y < Cell.Height && static_cast<uint32_t>(Y) + YposOffset < RowHeight; Y++) {
    for (uint32_t X = 0; X < Cell.Width && InRow (X); X++) {
      const uint8_t Data = Glyph.bits[RowBytes * Y + X / 8];
      const int64_t At   = Buffer + static_cast<int64_t>(Y) * ImageWidth + X;
      // Column 9 is in the row's second byte, under mask 0x40.
      if ((Data & (1 << (8 - X % 8 - 1))) != 0) {
        Put (Canvas, At, Foreground);
      } else if (!Transparent) {
        Put (Canvas, At, Background);
      }
    }
  }
  Origin += Cell.AdvanceX;
}

}  // namespace

bool TtfHasSize (uint16_t Size)
{
  return Size >= vkfont::kMinSize && Size <= vkfont::kMaxSize;
}

uint16_t NearestTtfSize (uint16_t Size)
{
  // Lets a resize or any-size match land on a size that can be built; a size in range comes back
  // unchanged.
  return static_cast<uint16_t>(std::clamp<int> (Size, vkfont::kMinSize, vkfont::kMaxSize));
}

const HiiFontPackage &TtfPackage (uint16_t Size)
{
  return Fonts::Get ().Package (Size);
}

// U+FFFF counts as present in any package, because FindGlyphBlock answers it with success.
bool PackageHasGlyph (const HiiFontPackage &Package, CHAR16 Char)
{
  return FindGlyphBlock (Package, Char, nullptr) == EFI_SUCCESS;
}

// A null Package means the system font. Out is reset first, so no earlier bitmap survives a failed
// lookup, and the attribute set here later decides which routine GlyphToImage draws with.
EFI_STATUS GetGlyphBuffer (const HiiFontPackage *Package, CHAR16 Char, HiiGlyph &Out)
{
  Out = HiiGlyph{};
  if (Package != nullptr) {
    Out.attributes = kProportionalGlyph;
    return FindGlyphBlock (*Package, Char, &Out);
  }
  if (!Fonts::Get ().SystemGlyph (Char, Out.bits)) {
    Out.bits.clear ();
    return EFI_NOT_FOUND;
  }
  // SystemGlyph gives only the rows, so the fixed cell is filled in here; the offsets stay as the
  // reset left them.
  Out.cell.Width    = kSystemFontWidth;
  Out.cell.Height   = kSystemFontHeight;
  Out.cell.AdvanceX = static_cast<INT16>(kSystemFontWidth);
  Out.attributes    = kNarrowGlyph;
  return EFI_SUCCESS;
}

void GlyphToImage (const HiiGlyph &Glyph, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Foreground, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Background,
                   uint16_t ImageWidth, uint16_t BaseLine, uint64_t RowWidth, uint64_t RowHeight, bool Transparent, const GlyphCanvas &Canvas,
                   int64_t &Origin)
{
  // The attributes are tested as flags, so the order matters: a non-spacing glyph from a package
  // is also marked proportional and must be caught here first. A glyph with none of the three
  // flags draws nothing and leaves Origin alone.
  if ((Glyph.attributes & EFI_GLYPH_NON_SPACING) == EFI_GLYPH_NON_SPACING) {
    // Drawn over the glyph before it, the origin left where it is.
    int64_t Before = Origin - Glyph.cell.AdvanceX;
    GlyphToBlt (Glyph, Foreground, Background, ImageWidth, BaseLine, RowWidth, RowHeight, Transparent, Canvas, Before);
  } else if ((Glyph.attributes & kNarrowGlyph) == kNarrowGlyph) {
    NarrowGlyphToBlt (Glyph.bits.data (), Foreground, Background, ImageWidth, RowWidth, RowHeight, Transparent, Canvas, Origin);
  } else if ((Glyph.attributes & kProportionalGlyph) == kProportionalGlyph) {
    GlyphToBlt (Glyph, Foreground, Background, ImageWidth, BaseLine, RowWidth, RowHeight, Transparent, Canvas, Origin);
  }
}

// InstallHiiFont calls this before it installs the protocol, so a missing or unreadable font stops
// the setup and not the first drawing of text.
void CheckFontFile ()
{
  Fonts::Get ().Check ();
}

}  // namespace vk::platform
