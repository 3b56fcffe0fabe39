// StringToImage of the platform's HII font service, laid out and drawn as
// EDK II 2022.11's HiiStringToImage (HiiDatabaseDxe/Font.c) does it:
//
// - the line is the font's height high (the package's, or 19 rows for the
//   system font), the glyphs stand on the font's baseline, and each row
//   takes the characters whose cell starts left of the image's right edge,
//   the last one cut at that edge (EFI_HII_OUT_FLAG_CLIP_CLEAN_X leaves it
//   out), the last row cut at the image's bottom (CLIP_CLEAN_Y leaves it
//   out); a mandatory line break (or, with EFI_HII_OUT_FLAG_WRAP, the last
//   break opportunity) starts another row below;
// - straight to the screen, each row is drawn into a buffer of its width and
//   the line's height filled with the background colour and put onto the
//   screen whole, so the row's cells cover what lay under them, with
//   EFI_HII_OUT_FLAG_TRANSPARENT too (that flag only spares the glyphs'
//   "off" pixels the background fill the buffer already has); onto a
//   bitmap, the glyphs are drawn in place and TRANSPARENT keeps the
//   bitmap's pixels under their "off" bits;
// - a character the font lacks is drawn as U+FFFD, and the call fails with
//   EFI_INVALID_PARAMETER when the font lacks that too (the "ttf" packages
//   hold printable ASCII alone), unless EFI_HII_IGNORE_IF_NO_GLYPH leaves
//   it out.
//
// The platform draws straight to its own graphics output only, and a row
// put onto the screen is not listed among the report's "pictures".
#include <algorithm>
#include <cstring>

#include "HiiFont.h"
#include "core/Boot.h"

namespace vk::platform {

namespace {

constexpr CHAR16 kReplacementGlyph = 0xFFFD;

// EDK II's IsLineBreak: 0 a mandatory break, 1 and 2 break opportunities,
// -1 none.
int IsLineBreak (CHAR16 Char)
{
  switch (Char) {
    case 0x000A: case 0x000C: case 0x000D: case 0x2028: case 0x2029:
      return 0;
    case 0x0020: case 0x1680: case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005: case 0x2006:
    case 0x2008: case 0x2009: case 0x200A: case 0x205F: case 0x200B:
      return 1;
    case 0x00A0: case 0x202F: case 0x2011:
      return -1;
    case 0x058A: case 0x2010: case 0x2012: case 0x2013: case 0x0F0B: case 0x1361: case 0x17D5:
      return 1;
    case 0x2014:
      return 2;
    default:
      return -1;
  }
}

// The width a cell adds beyond its ink at the end of a row (AdvanceX -
// Width - OffsetX), as the unsigned value the HII database subtracts.
uint64_t TrailingSpace (const EFI_HII_GLYPH_INFO &Cell)
{
  return static_cast<uint64_t>(static_cast<int64_t>(Cell.AdvanceX - Cell.Width - Cell.OffsetX));
}

uint64_t Signed (int Value)
{
  return static_cast<uint64_t>(static_cast<int64_t>(Value));
}

uint32_t Pack (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P)
{
  return (static_cast<uint32_t>(P.Red) << 16) | (static_cast<uint32_t>(P.Green) << 8) | P.Blue;
}

// What the graphics output's Blt (EfiBltBufferToVideo) does with a row: the
// same bounds, the pixels onto the framebuffer.
EFI_STATUS PutRow (Display &D, const std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> &Row, uint64_t X, uint64_t Y, uint64_t Width, uint64_t Height)
{
  const uint64_t W = D.Width ();
  const uint64_t H = D.Height ();
  if (Width == 0 || Height == 0 || X > W || Width > W - X || Y > H || Height > H - Y) {
    return EFI_INVALID_PARAMETER;
  }
  for (uint64_t Ry = 0; Ry < Height; Ry++) {
    for (uint64_t Rx = 0; Rx < Width; Rx++) {
      D.framebuffer[(Y + Ry) * W + X + Rx] = Pack (Row[Ry * Width + Rx]);
    }
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI HiiStringToImage (CONST EFI_HII_FONT_PROTOCOL *This, EFI_HII_OUT_FLAGS Flags, CONST EFI_STRING String,
                                    CONST EFI_FONT_DISPLAY_INFO *StringInfo, EFI_IMAGE_OUTPUT **Blt, UINTN BltX, UINTN BltY,
                                    EFI_HII_ROW_INFO **RowInfoArray, UINTN *RowInfoArraySize, UINTN *ColumnInfoArray)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  if (This == nullptr || String == nullptr || Blt == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*Blt == nullptr && (Flags & (EFI_HII_OUT_FLAG_TRANSPARENT | EFI_HII_OUT_FLAG_CLIP)) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if ((Flags & (EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X)) == EFI_HII_OUT_FLAG_CLIP_CLEAN_X
      || (Flags & (EFI_HII_OUT_FLAG_CLIP | EFI_HII_OUT_FLAG_CLIP_CLEAN_Y)) == EFI_HII_OUT_FLAG_CLIP_CLEAN_Y
      || (Flags & (EFI_HII_OUT_FLAG_WRAP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X)) == (EFI_HII_OUT_FLAG_WRAP | EFI_HII_OUT_FLAG_CLIP_CLEAN_X))
  {
    return EFI_INVALID_PARAMETER;
  }
  Display    &D      = Hosted<EFI_HII_FONT_PROTOCOL>::Owner (This);
  const UINTN AskedX = BltX;
  const UINTN AskedY = BltY;
  if (*Blt == nullptr) {
    // A new 800 x 600 bitmap, which only a few flags apply to.
    auto *New = static_cast<EFI_IMAGE_OUTPUT *>(Bt.pool.Allocate (sizeof (EFI_IMAGE_OUTPUT), EfiBootServicesData));
    std::memset (New, 0, sizeof (*New));
    New->Width  = 800;
    New->Height = 600;
    const size_t Bytes = size_t{ New->Width } * New->Height * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
    New->Image.Bitmap = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Bt.pool.Allocate (Bytes, EfiBootServicesData));
    std::memset (New->Image.Bitmap, 0, Bytes);
    Flags &= EFI_HII_OUT_FLAG_WRAP | EFI_HII_IGNORE_IF_NO_GLYPH | EFI_HII_IGNORE_LINE_BREAK;
    *Blt = New;
  }
  EFI_IMAGE_OUTPUT *Image    = *Blt;
  const bool        ToScreen = (Flags & EFI_HII_DIRECT_TO_SCREEN) == EFI_HII_DIRECT_TO_SCREEN;
  if (ToScreen && Image->Image.Screen != &D.gop.protocol) {
    return EFI_UNSUPPORTED;   // the platform draws onto its own screen alone
  }
  if (!ToScreen && static_cast<void *>(Image->Image.Bitmap) == static_cast<void *>(&D.gop.protocol)) {
    throw PlatformError ("HII font: StringToImage onto the graphics output without EFI_HII_DIRECT_TO_SCREEN (EDK II draws into the protocol's "
                         "memory as if it were a bitmap)");
  }

  FontChoice Font;
  EFI_STATUS Status = ChooseFont (D, StringInfo, nullptr, Font);
  if (Status == EFI_NOT_FOUND) {
    // No such font: the system font, still in the colours asked for.
    Font.package    = nullptr;
    Font.foreground = StringInfo->ForegroundColor;
    Font.background = StringInfo->BackgroundColor;
  } else if (EFI_ERROR (Status)) {
    return Status;
  }
  const uint16_t Height         = Font.package != nullptr ? Font.package->height : EFI_GLYPH_HEIGHT;
  const uint16_t BaseLine       = Font.package != nullptr ? Font.package->baseLine : EFI_GLYPH_HEIGHT;
  uint64_t       LineHeight     = Height;
  uint64_t       LastLineHeight = Height;
  const uint64_t BaseLineOffset = static_cast<uint64_t>(Height - BaseLine);

  std::vector<CHAR16> Text;
  for (const CHAR16 *C = String; *C != 0; C++) {
    if ((Flags & EFI_HII_IGNORE_LINE_BREAK) == 0 || IsLineBreak (*C) != 0) {
      Text.push_back (*C);
    }
  }
  std::vector<HiiGlyph> Glyphs (Text.size ());
  for (size_t I = 0; I < Text.size (); I++) {
    if (IsLineBreak (Text[I]) == 0) {
      continue;
    }
    Status = GetGlyphBuffer (Font.package, Text[I], Glyphs[I]);
    if (Status == EFI_NOT_FOUND) {
      if ((Flags & EFI_HII_IGNORE_IF_NO_GLYPH) == EFI_HII_IGNORE_IF_NO_GLYPH) {
        Glyphs[I] = HiiGlyph{};
        Status    = EFI_SUCCESS;
      } else if (EFI_ERROR (GetGlyphBuffer (Font.package, kReplacementGlyph, Glyphs[I]))) {
        return EFI_INVALID_PARAMETER;
      } else {
        Status = EFI_SUCCESS;
      }
    }
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }
  Text.push_back (0);
  auto Cell = [&](uint64_t Index) -> const EFI_HII_GLYPH_INFO & { return Glyphs.at (Index).cell; };

  if (Image->Height < BltY) {
    return EFI_INVALID_PARAMETER;
  }
  uint16_t MaxRowNum = static_cast<uint16_t>((Image->Height - BltY) / Height);
  if ((Image->Height - BltY) % Height != 0) {
    LastLineHeight = (Image->Height - BltY) % Height;
    MaxRowNum++;
  }
  std::vector<EFI_HII_ROW_INFO> RowInfo (MaxRowNum);
  const bool Transparent = (Flags & EFI_HII_OUT_FLAG_TRANSPARENT) == EFI_HII_OUT_FLAG_TRANSPARENT;
  // Onto a bitmap: where the next row starts, as an index into it.
  int64_t     BufferAt = static_cast<int64_t>(uint64_t{ Image->Width } * BltY + BltX);
  uint64_t    Widest   = 0;
  uint64_t    Pixels   = 0;
  uint16_t    RowIndex = 0;
  uint64_t    Index    = 0;
  while (RowIndex < MaxRowNum && Text[Index] != 0) {
    uint64_t LineWidth = 0;
    bool     LineBreak = false;
    uint64_t NextIndex = 0;
    if (RowIndex == MaxRowNum - 1) {
      if ((Flags & EFI_HII_OUT_FLAG_CLIP_CLEAN_Y) == EFI_HII_OUT_FLAG_CLIP_CLEAN_Y && LastLineHeight < LineHeight) {
        break;
      }
      LineHeight = LastLineHeight;
    }
    EFI_HII_ROW_INFO &Row = RowInfo[RowIndex];
    Row.StartIndex        = Index;
    while (LineWidth + BltX < Image->Width && Text[Index] != 0) {
      if ((Flags & EFI_HII_IGNORE_LINE_BREAK) == 0 && IsLineBreak (Text[Index]) == 0) {
        Index++;
        LineBreak = true;
        break;
      }
      LineWidth += Signed (Cell (Index).AdvanceX);
      Index++;
    }
    NextIndex = Index;
    if (Index == 0) {
      // Nothing fits left of the image's edge: EDK II steps back before the
      // string's first cell and reads memory that is not its own.
      throw PlatformError ("HII font: StringToImage at x " + std::to_string (BltX) + " in an image " + std::to_string (Image->Width)
                           + " pixels wide (EDK II's HiiStringToImage reads outside its cells there)");
    }
    Index--;
    if (LineBreak && Index > 0) {
      Index--;
    }
    LineWidth -= TrailingSpace (Cell (Index));
    if (LineWidth + BltX <= Image->Width || (Flags & EFI_HII_OUT_FLAG_CLIP_CLEAN_X) == 0) {
      Row.EndIndex       = Index;
      Row.LineWidth      = LineWidth;
      Row.LineHeight     = LineHeight;
      Row.BaselineOffset = BaseLineOffset;
    } else if (Index > Row.StartIndex) {
      // The last cell does not fit whole: it is left out, and so is the
      // space the one before leaves at its end.
      LineWidth -= Signed (Cell (Index).Width + Cell (Index).OffsetX);
      LineWidth -= TrailingSpace (Cell (Index - 1));
      Row.EndIndex       = Index - 1;
      Row.LineWidth      = LineWidth;
      Row.LineHeight     = LineHeight;
      Row.BaselineOffset = BaseLineOffset;
    } else {
      Row.LineWidth = 0;
      BltY += Row.LineHeight;
      RowIndex++;
      Index = NextIndex;
      if (!LineBreak) {
        break;
      }
      continue;
    }

    bool SkipRow = false;
    if ((Flags & EFI_HII_OUT_FLAG_WRAP) == EFI_HII_OUT_FLAG_WRAP && (Row.LineWidth + BltX > Image->Width || Text[NextIndex] != 0) && !LineBreak) {
      uint64_t Index1 = Row.EndIndex;
      if ((Flags & EFI_HII_IGNORE_LINE_BREAK) == 0) {
        LineWidth = Row.LineWidth;
        for (Index1 = Row.EndIndex; Index1 >= Row.StartIndex; Index1--) {
          if (Index1 == Row.EndIndex) {
            LineWidth -= Signed (Cell (Index1).Width + Cell (Index1).OffsetX);
          } else {
            LineWidth -= Signed (Cell (Index1).AdvanceX);
          }
          if (IsLineBreak (Text[Index1]) > 0) {
            LineBreak = true;
            if (Index1 > Row.StartIndex) {
              Row.EndIndex = Index1 - 1;
            }
            // The next row starts after the last break opportunity.
            NextIndex = Index1 + 1;
            break;
          }
          if (Index1 == Row.StartIndex) {
            break;
          }
        }
        if (IsLineBreak (Text[Index1]) > 0) {
          if (Index1 == Row.StartIndex) {
            LineWidth = 0;
          } else {
            LineWidth -= TrailingSpace (Cell (Index1 - 1));
          }
          Row.LineWidth = LineWidth;
        }
      }
      // No break opportunity: as with EFI_HII_OUT_FLAG_CLIP_CLEAN_X.
      if (!LineBreak) {
        LineWidth = Row.LineWidth;
        Index1    = Row.EndIndex;
        if (LineWidth + BltX > Image->Width) {
          if (Index1 > Row.StartIndex) {
            LineWidth -= Signed (Cell (Index1).Width + Cell (Index1).OffsetX);
            LineWidth -= TrailingSpace (Cell (Index1 - 1));
            Row.EndIndex  = Index1 - 1;
            Row.LineWidth = LineWidth;
          } else {
            Row.LineWidth = 0;
            SkipRow       = true;
          }
        }
      }
    }

    if (!SkipRow) {
      if (Row.LineWidth + BltX > Image->Width) {
        Row.LineWidth = Image->Width - BltX;
      }
      uint64_t LineOffset = 0;
      std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Line;
      GlyphCanvas                                 Canvas{ nullptr, 0 };
      uint16_t                                    CanvasWidth = 0;
      int64_t                                     Origin      = 0;
      const int64_t                               RowStart    = BufferAt;
      if (ToScreen) {
        if (Row.LineWidth != 0) {
          // The row's buffer starts as the background colour, whatever the
          // flags (the fill's reserved byte is 0).
          EFI_GRAPHICS_OUTPUT_BLT_PIXEL Fill = Font.background;
          Fill.Reserved = 0;
          Line.assign (Row.LineWidth * Row.LineHeight, Fill);
          Canvas = { Line.data (), Line.size () };
          Origin = static_cast<int64_t>(BaseLine * Row.LineWidth);
        }
        CanvasWidth = static_cast<uint16_t>(Row.LineWidth);
      } else {
        Canvas      = { Image->Image.Bitmap, size_t{ Image->Width } * Image->Height };
        CanvasWidth = Image->Width;
        Origin      = BufferAt + static_cast<int64_t>(BaseLine) * Image->Width;
      }
      for (uint64_t Index1 = Row.StartIndex; Index1 <= Row.EndIndex; Index1++) {
        if (Row.LineWidth > 0 && Row.LineWidth > LineOffset) {
          GlyphToImage (Glyphs[Index1], Font.foreground, Font.background, CanvasWidth, BaseLine, Row.LineWidth - LineOffset, Row.LineHeight,
                        Transparent, Canvas, Origin);
        }
        if (ColumnInfoArray != nullptr) {
          if ((Glyphs[Index1].bits.empty () && Cell (Index1).AdvanceX == 0) || Row.LineWidth == 0) {
            *ColumnInfoArray = static_cast<UINTN>(~0ULL);
          } else {
            *ColumnInfoArray = LineOffset + Signed (Cell (Index1).OffsetX) + BltX;
          }
          ColumnInfoArray++;
        }
        LineOffset += Signed (Cell (Index1).AdvanceX);
      }
      if (ToScreen && !Line.empty ()) {
        Status = PutRow (D, Line, BltX, BltY, Row.LineWidth, Row.LineHeight);
        if (EFI_ERROR (Status)) {
          return Status;
        }
      }
      if (!ToScreen) {
        // Rows after the first start at the image's left edge.
        BufferAt = RowIndex == 0 ? RowStart - static_cast<int64_t>(BltX) + static_cast<int64_t>(LineHeight * Image->Width)
                                 : RowStart + static_cast<int64_t>(LineHeight * Image->Width);
      }
      Widest = std::max<uint64_t> (Widest, Row.LineWidth);
      Pixels += Row.LineWidth * Row.LineHeight;
    }
    BltY += Row.LineHeight;
    RowIndex++;
    Index = NextIndex;
    if (!LineBreak) {
      break;
    }
  }

  if (RowInfoArray != nullptr) {
    *RowInfoArray = nullptr;
    if (RowIndex > 0) {
      const size_t Bytes = RowIndex * sizeof (EFI_HII_ROW_INFO);
      *RowInfoArray = static_cast<EFI_HII_ROW_INFO *>(Bt.pool.Allocate (Bytes, EfiBootServicesData));
      std::memcpy (*RowInfoArray, RowInfo.data (), Bytes);
    }
  }
  if (RowInfoArraySize != nullptr) {
    *RowInfoArraySize = RowIndex;
  }

  const int      Colour = TextColourIndex (Font.foreground);
  nlohmann::json Entry  = { { "text", Utf16ToUtf8 (String) }, { "x", AskedX }, { "y", AskedY }, { "size", Height },
                            { "colour", Colour < 0 ? nlohmann::json () : nlohmann::json (Colour) }, { "width", Widest },
                            { "font", AskedFontName (StringInfo) }, { "tpl", Bt.events.Tpl () }, { "at_ns", Bt.clock.Now () } };
  if (Font.package == nullptr) {
    Entry["system_font"] = true;
  }
  Bt.record.List ("texts").push_back (std::move (Entry));
  Bt.Advance (1000 + 2 * Pixels);
  return EFI_SUCCESS;
}

}  // namespace vk::platform
