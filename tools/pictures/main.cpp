// vkflash-pictures: draws the sixteen pictures of the update screens and
// writes them as 24-bit BMP files named by their firmware file GUIDs.
//
// Sizes follow the screen layout: the frame is 960 wide so the progress bar
// (frame width - 60) travels 900 pixels, a multiple of 20; every picture
// fits a 1024 x 768 screen at the place the driver draws it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// Components run from 0 to 1; nothing limits them while drawing, WriteBmp clamps them when it
// makes bytes.
struct Colour {
  double r, g, b;
};

// T = 0 gives A and T = 1 gives B; T is not clamped, so values outside that range run past the two
// colours.
Colour Mix (Colour A, Colour B, double T)
{
  return { A.r + (B.r - A.r) * T, A.g + (B.g - A.g) * T, A.b + (B.b - A.b) * T };
}

constexpr Colour kBlack{ 0, 0, 0 };

// Opaque colours, row by row from the top left. Paint and Fill blend over what is already there,
// so the order of calls decides which shape lies on top.
class Canvas {
public:
  Canvas (int W, int H, Colour Fill = kBlack) : mW (W), mH (H), mPixels (static_cast<size_t>(W) * H, Fill) {}
  int W () const { return mW; }
  int H () const { return mH; }

  // Paints Shading wherever Inside holds, with 4x4 supersampled edges.
  void Paint (const std::function<bool (double, double)> &Inside, const std::function<Colour (double, double)> &Shading,
              double X0 = 0, double Y0 = 0, double X1 = 1e9, double Y1 = 1e9)
  {
    // The box only narrows the pixels tested; Inside still decides what is painted. The far side
    // gets one spare column and row, so X1 = 6 visits columns up to 6. The default 1e9 still fits
    // an int.
    const int Xa = std::max (0, static_cast<int>(std::floor (X0)));
    const int Ya = std::max (0, static_cast<int>(std::floor (Y0)));
    const int Xb = std::min (mW, static_cast<int>(std::ceil (X1)) + 1);
    const int Yb = std::min (mH, static_cast<int>(std::ceil (Y1)) + 1);
    for (int Y = Ya; Y < Yb; Y++) {
      for (int X = Xa; X < Xb; X++) {
        int Hits = 0;
        for (int Sy = 0; Sy < 4; Sy++) {
          for (int Sx = 0; Sx < 4; Sx++) {
            // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel both ways, and a true
            // result counts as 1, so Hits ends between 0 and 16.
            Hits += Inside (X + (Sx + 0.5) / 4, Y + (Sy + 0.5) / 4);
          }
        }
        if (Hits != 0) {
          Colour &P = mPixels[static_cast<size_t>(Y) * mW + X];
          // Hits / 16 is the covered share: 4 hits move the pixel a quarter of the way to the
          // shape's colour, taken once at the pixel's centre.
          P = Mix (P, Shading (X + 0.5, Y + 0.5), Hits / 16.0);
        }
      }
    }
  }

  void Fill (const std::function<bool (double, double)> &Inside, Colour C, double X0 = 0, double Y0 = 0, double X1 = 1e9,
             double Y1 = 1e9)
  {
    Paint (Inside, [C](double, double) { return C; }, X0, Y0, X1, Y1);
  }

  void WriteBmp (const std::string &Path) const
  {
    // BMP rows are padded to a multiple of 4 bytes: 46 pixels take 138 bytes, and (138 + 3) & ~3
    // makes that 140.
    const int RowBytes = (mW * 3 + 3) & ~3;
    const uint32_t DataSize = static_cast<uint32_t>(RowBytes) * mH;
    // 14 bytes of file header and 40 of info header precede the pixels. The zero fill also covers
    // the row padding and the fields not set below, such as compression (0 means none).
    std::vector<uint8_t> File (54 + DataSize, 0);
    auto Put16 = [&](size_t At, uint16_t V) { File[At] = V & 0xFF; File[At + 1] = V >> 8; };
    auto Put32 = [&](size_t At, uint32_t V) { for (int I = 0; I < 4; I++) File[At + I] = (V >> (8 * I)) & 0xFF; };
    File[0] = 'B';
    File[1] = 'M';
    Put32 (2, static_cast<uint32_t>(File.size ()));
    Put32 (10, 54);
    Put32 (14, 40);
    Put32 (18, static_cast<uint32_t>(mW));
    Put32 (22, static_cast<uint32_t>(mH));
    Put16 (26, 1);
    Put16 (28, 24);
    Put32 (34, DataSize);
    Put32 (38, 2835);
    Put32 (42, 2835);
    for (int Y = 0; Y < mH; Y++) {
      // A positive height in the header means rows stored bottom up, so canvas row 0 goes last in
      // the file.
      uint8_t *Row = &File[54 + static_cast<size_t>(mH - 1 - Y) * RowBytes];
      for (int X = 0; X < mW; X++) {
        const Colour &P = mPixels[static_cast<size_t>(Y) * mW + X];
        auto Byte = [](double V) { return static_cast<uint8_t>(std::lround (std::clamp (V, 0.0, 1.0) * 255)); };
        Row[X * 3]     = Byte (P.b);
        Row[X * 3 + 1] = Byte (P.g);
        Row[X * 3 + 2] = Byte (P.r);
      }
    }
    FILE *Out = std::fopen (Path.c_str (), "wb");
    // The null test comes first so that fwrite never gets a null file. A failure ends the program
    // with status 1; pictures already written stay on disk.
    if (Out == nullptr || std::fwrite (File.data (), 1, File.size (), Out) != File.size ()) {
      std::fprintf (stderr, "vkflash-pictures: cannot write %s\n", Path.c_str ());
      std::exit (1);
    }
    std::fclose (Out);
  }

private:
  int mW, mH;
  std::vector<Colour> mPixels;
};

// V is 0xRRGGBB. WriteBmp multiplies by the same 255, so a fully covered pixel of a flat colour
// gets these bytes back.
Colour Hex (uint32_t V)
{
  return { ((V >> 16) & 0xFF) / 255.0, ((V >> 8) & 0xFF) / 255.0, (V & 0xFF) / 255.0 };
}

// Shapes as inside-tests.
auto RoundRect (double X0, double Y0, double X1, double Y1, double R)
{
  return [=](double X, double Y) {
    if (X < X0 || X > X1 || Y < Y0 || Y > Y1) {
      return false;
    }
    // Takes the nearest point of the rectangle shrunk by R and asks whether it lies within R. With
    // the frame's R = 18, the point (1, 1) is measured from (18, 18): 289 + 289 = 578 exceeds 324,
    // so it is outside. R must not exceed half the shorter side, or clamp gets crossed limits.
    const double Cx = std::clamp (X, X0 + R, X1 - R);
    const double Cy = std::clamp (Y, Y0 + R, Y1 - R);
    return (X - Cx) * (X - Cx) + (Y - Cy) * (Y - Cy) <= R * R;
  };
}

auto Ring (double Cx, double Cy, double R0, double R1)
{
  return [=](double X, double Y) {
    const double D = std::hypot (X - Cx, Y - Cy);
    return D >= R0 && D <= R1;
  };
}

auto Disc (double Cx, double Cy, double R)
{
  // A distance is never below 0, so the inner radius of -1 leaves no hole.
  return Ring (Cx, Cy, -1, R);
}

auto Segment (double X0, double Y0, double X1, double Y1, double Half)
{
  return [=](double X, double Y) {
    const double Dx = X1 - X0, Dy = Y1 - Y0;
    // T is the point's projection on the line, 0 at the first end and 1 at the second. Clamping it
    // measures points beyond an end from that end, which rounds the caps. The ends must differ, or
    // this divides by zero.
    const double T  = std::clamp (((X - X0) * Dx + (Y - Y0) * Dy) / (Dx * Dx + Dy * Dy), 0.0, 1.0);
    return std::hypot (X - (X0 + T * Dx), Y - (Y0 + T * Dy)) <= Half;
  };
}

auto Outline (double X0, double Y0, double X1, double Y1, double R, double T)
{
  auto Outer = RoundRect (X0, Y0, X1, Y1, R);
  // The radius shrinks with the inset so that the band stays T wide round the corners: 18 and 2
  // give 16. max keeps it from going negative when T exceeds R.
  auto Inner = RoundRect (X0 + T, Y0 + T, X1 - T, Y1 - T, std::max (0.0, R - T));
  return [=](double X, double Y) { return Outer (X, Y) && !Inner (X, Y); };
}

const Colour kPanelTop    = Hex (0x1B2433);
const Colour kPanelBottom = Hex (0x10161F);
// About four fifths of the way from kPanelTop to kPanelBottom, so it matches the frame's gradient
// only near row 264 of 330; adjust it when either end changes.
const Colour kPanelFlat   = Hex (0x121924);
const Colour kBorder      = Hex (0x3D5170);
const Colour kBarTop      = Hex (0x5FD37A);
const Colour kBarBottom   = Hex (0x1E8F45);
const Colour kGreen       = Hex (0x3CC764);
const Colour kRed         = Hex (0xE5484D);
const Colour kAmber       = Hex (0xF2B33D);
const Colour kWhite       = Hex (0xEDF2F7);
const Colour kGrey        = Hex (0x8793A3);

constexpr int kFrameW = 960, kFrameH = 330;
constexpr int kBarH   = 20;

// The frame: a panel with a chip and a downward arrow, the firmware going in.
Canvas Frame ()
{
  Canvas C (kFrameW, kFrameH);
  C.Paint (RoundRect (0, 0, kFrameW, kFrameH, 18), [](double, double Y) { return Mix (kPanelTop, kPanelBottom, Y / kFrameH); });
  C.Fill (Outline (0, 0, kFrameW, kFrameH, 18, 2), kBorder);
  const double Cx = kFrameW / 2.0, Top = 40;
  // Chip body and pins.
  C.Fill (RoundRect (Cx - 60, Top + 70, Cx + 60, Top + 170, 10), Hex (0x26344A));
  C.Fill (Outline (Cx - 60, Top + 70, Cx + 60, Top + 170, 10, 3), Hex (0x6C86AD));
  for (int I = 0; I < 6; I++) {
    const double Px = Cx - 45 + I * 18;
    // The top pins reach down to 112 while the chip starts at 110; the overlap leaves no gap
    // between them.
    C.Fill (RoundRect (Px - 4, Top + 56, Px + 4, Top + 72, 2), kGrey);
    C.Fill (RoundRect (Px - 4, Top + 168, Px + 4, Top + 184, 2), kGrey);
  }
  for (int I = 0; I < 4; I++) {
    const double Py = Top + 88 + I * 22;
    C.Fill (RoundRect (Cx - 76, Py - 4, Cx - 58, Py + 4, 2), kGrey);
    C.Fill (RoundRect (Cx + 58, Py - 4, Cx + 76, Py + 4, 2), kGrey);
  }
  // Arrow into the chip.
  C.Fill (Segment (Cx, Top, Cx, Top + 110, 7), kGreen);
  // The head's half width shrinks from 33 at Y = 132 to 0 at Y = 176, so the tip ends inside the
  // chip, whose lower edge is at 210.
  C.Fill ([=](double X, double Y) { return Y >= Top + 92 && Y <= Top + 136 && std::fabs (X - Cx) <= (Top + 136 - Y) * 0.75; }, kGreen);
  return C;
}

Canvas BarPiece ()
{
  Canvas C (60, kBarH);
  // The colour depends on Y alone, so pieces set side by side join without a seam.
  C.Paint ([](double, double) { return true; }, [](double, double Y) { return Mix (kBarTop, kBarBottom, Y / kBarH); });
  C.Fill ([](double, double Y) { return Y < 3; }, Mix (kBarTop, kWhite, 0.35));
  return C;
}

// The runner: the bar's glowing head; B is the dimmer beat of the pulse.
Canvas Runner (double Glow)
{
  Canvas C (60, kBarH, kPanelFlat);
  // Puts bar colours behind the capsule's round left end, where the flat ground would otherwise
  // show as a gap after the bar.
  C.Paint (RoundRect (0, 0, 60, kBarH, 0), [](double, double Y) { return Mix (kBarTop, kBarBottom, Y / kBarH); }, 0, 0, 6, kBarH);
  C.Paint (RoundRect (2, 1, 58, kBarH - 1, (kBarH - 2) / 2.0),
           [=](double X, double Y) { return Mix (Mix (kBarTop, kBarBottom, Y / kBarH), kWhite, Glow * X / 60); });
  return C;
}

Canvas StepMark ()
{
  Canvas C (4, 10, kPanelFlat);
  C.Fill ([](double, double) { return true; }, kGrey);
  return C;
}

Canvas Plug (bool Present)
{
  Canvas C (40, 40);
  const Colour Tone = Present ? kGreen : kGrey;
  C.Fill (Ring (20, 20, 17, 19.5), Tone);
  C.Fill (RoundRect (12, 15, 28, 27, 3), Tone);
  C.Fill (RoundRect (14.5, 8, 17.5, 16, 1), Tone);
  C.Fill (RoundRect (22.5, 8, 25.5, 16, 1), Tone);
  C.Fill (RoundRect (18.5, 26, 21.5, 33, 1), Tone);
  if (!Present) {
    // Drawn last so that the red stroke crosses the plug and its ring.
    C.Fill (Segment (8, 32, 32, 8, 2.2), kRed);
  }
  return C;
}

Canvas Battery (int Bars, Colour Level, bool Absent)
{
  Canvas C (46, 40);
  const Colour Edge = Absent ? kGrey : kWhite;
  C.Fill (Outline (1, 10, 41, 30, 4, 2.2), Edge);
  C.Fill (RoundRect (41, 16, 45, 24, 1.5), Edge);
  for (int I = 0; I < Bars; I++) {
    // Bars are 7 wide and 9 apart, the fourth ending at 39. A fifth would start at 41, on the
    // terminal, so Bars must stay at 4 or below.
    C.Fill (RoundRect (5 + I * 9, 14, 12 + I * 9, 26, 1.5), Level);
  }
  if (Absent) {
    C.Fill (Segment (14, 13, 28, 27, 2), kRed);
    C.Fill (Segment (14, 27, 28, 13, 2), kRed);
  }
  return C;
}

Canvas CompletionMark ()
{
  Canvas C (20, 20);
  C.Fill (Disc (10, 10, 9.5), kGreen);
  C.Fill (Segment (5, 10.5, 8.5, 14, 1.6), kWhite);
  // Starts where the first stroke ends, so the two round caps merge into one corner.
  C.Fill (Segment (8.5, 14, 15, 6.5, 1.6), kWhite);
  return C;
}

// A disk whose partition bar is full: the ESP has no room left.
Canvas Esp ()
{
  Canvas C (220, 90);
  C.Fill (RoundRect (10, 10, 210, 80, 10), Hex (0x2A3445));
  C.Fill (Outline (10, 10, 210, 80, 10, 2), kGrey);
  C.Fill (RoundRect (26, 30, 194, 50, 4), Hex (0x0E131B));
  C.Fill (RoundRect (28, 32, 188, 48, 3), kRed);
  for (int I = 0; I < 3; I++) {
    C.Fill (Disc (168 + I * 12, 65, 3), kAmber);
  }
  return C;
}

Canvas Solid (int W, int H, Colour Fill)
{
  Canvas C (W, H, Fill);
  return C;
}

// The bar row of the result screen: the panel without the bar, its border
// columns kept so that the frame stays closed.
Canvas ResultBarCover ()
{
  Canvas C (kFrameW, 30, kPanelFlat);
  // Covers columns 0, 1, 958 and 959, the same 2-pixel width as the frame's outline; change both
  // together.
  C.Fill ([](double X, double) { return X < 2 || X > kFrameW - 2; }, kBorder);
  return C;
}

}  // namespace

int main (int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf (stderr, "usage: vkflash-pictures OUTPUT-FOLDER\n");
    return 2;
  }
  // The folder must already exist, since WriteBmp creates files only.
  const std::string Dir = argv[1];
  struct Item {
    const char *guid;
    Canvas      picture;
  } Items[] = {
    { "51F6AAFA-E173-4755-A25E-820CF1030910", Frame () },
    { "431093BF-BD9E-436D-8B51-06834048C082", Runner (0.85) },
    { "F8917A10-FD35-4285-A8E2-83CB10ED57A9", Runner (0.35) },
    { "3188A7B2-8459-4EFA-90CC-C46BE055B130", BarPiece () },
    { "D08ACA2A-5572-40D6-8C6B-1E57E5382335", StepMark () },
    { "DF10F66C-91A9-4D42-89B6-ED3FAF8853ED", Plug (true) },
    { "DB94E6E8-38C7-4143-8BBA-55EB33067975", Plug (false) },
    { "EF0C277C-A2AE-4BAE-8DA9-754A27D5A393", Battery (4, kGreen, false) },
    { "2D463188-0F2F-4C96-8719-093E60DC0322", Battery (3, kGreen, false) },
    { "C98FF5AE-2D1A-4492-97FC-52CA2302C1A2", Battery (2, kAmber, false) },
    { "8C408D1D-92E4-46FC-9D41-FC9FBDA18155", Battery (1, kRed, false) },
    { "69DE6CD9-1433-440B-8B82-4AC4E4FC72A9", Battery (0, kGrey, true) },
    { "6A69E6C6-110E-42CB-83AF-834213F50C79", CompletionMark () },
    { "33DFA999-B267-4F60-B98B-9322CBEF50A9", Solid (1180, 60, kBlack) },
    { "43625415-94FB-4386-B6A7-A59D2B729BEE", ResultBarCover () },
    { "E8B9F0A0-A2B3-4C8A-876E-6C0D01BCEB5B", Esp () },
  };
  for (const Item &I : Items) {
    I.picture.WriteBmp (Dir + "/" + I.guid + ".bmp");
  }
  return 0;
}
