// Graphics output, text console and screens of the machine's display.
#include "Display.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "DevicePaths.h"
#include "core/Boot.h"
#include "core/Machine.h"

namespace vk::platform {

namespace {

// Set near the end of AttachDisplay and cleared by its atEnd callback. It does not own the
// display: Bt.owned keeps that alive.
Display *gDisplay = nullptr;

// Moving pixels costs time, as on a real framebuffer: a tick may land
// between two transfers.
constexpr uint64_t kTransferNs = 1000;
// A 1920 x 1080 transfer has 2,073,600 pixels, so GopBlt advances the clock by 1000 + 2 *
// 2,073,600 = 4,148,200 ns, about 4.1 ms.
constexpr uint64_t kPixelNs    = 2;

// Leads from the protocol pointer a driver passes back to the display, through the owner that
// AttachDisplay stores beside the protocol before installing it.
Display &Of (const EFI_GRAPHICS_OUTPUT_PROTOCOL *This)
{
  return Hosted<EFI_GRAPHICS_OUTPUT_PROTOCOL>::Owner (This);
}

Display &OfText (const EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This)
{
  return Hosted<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL>::Owner (This);
}

// The framebuffer's pixel is 0x00RRGGBB: red 0x12, green 0x34, blue 0x56 give 0x00123456. On a
// little-endian host its bytes lie in memory as 56 34 12 00, the blue-green-red-reserved order
// that AttachDisplay announces as PixelFormat.
uint32_t Pack (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P)
{
  return (static_cast<uint32_t>(P.Red) << 16) | (static_cast<uint32_t>(P.Green) << 8) | P.Blue;
}

// The inverse of Pack. The initializers follow the struct's field order, blue first, and the
// reserved byte comes back as 0.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL Unpack (uint32_t V)
{
  return EFI_GRAPHICS_OUTPUT_BLT_PIXEL{ static_cast<UINT8>(V), static_cast<UINT8>(V >> 8), static_cast<UINT8>(V >> 16), 0 };
}

// Describes a mode without switching to it: a copy of the current info with the size replaced from
// the mode list. The copy lies in the boot's pool.
EFI_STATUS EFIAPI GopQueryMode (EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
                                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  Display &D = Of (This);
  if (SizeOfInfo == nullptr || Info == nullptr || ModeNumber >= D.modes.size ()) {
    return EFI_INVALID_PARAMETER;
  }
  // Asked before the pool is touched, so a planned failure returns its own status and leaves both
  // out parameters unwritten.
  if (auto Fail = Bt.faults.Check ("AllocatePool", sizeof (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION))) {
    return *Fail;
  }
  auto *Out = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
    Bt.pool.Allocate (sizeof (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), EfiBootServicesData));
  *Out = D.info;
  Out->HorizontalResolution = D.modes[ModeNumber].width;
  Out->VerticalResolution   = D.modes[ModeNumber].height;
  // Scan lines have no padding. GopBlt relies on this when it uses the width as the framebuffer's
  // row stride.
  Out->PixelsPerScanLine    = D.modes[ModeNumber].width;
  *Info       = Out;
  *SizeOfInfo = sizeof (*Out);
  return EFI_SUCCESS;
}

// A mode number out of range is refused without a record. A planned fault is recorded with its
// status and leaves the current mode and picture alone.
EFI_STATUS EFIAPI GopSetMode (EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  Display &D = Of (This);
  if (ModeNumber >= D.modes.size ()) {
    return EFI_UNSUPPORTED;
  }
  if (auto Fail = Bt.faults.Check ("GopSetMode", ModeNumber)) {
    Bt.record.List ("mode_sets").push_back ({ { "mode", ModeNumber }, { "status", StatusName (*Fail) } });
    return *Fail;
  }
  D.SetMode (ModeNumber);
  Bt.record.List ("mode_sets").push_back ({ { "mode", ModeNumber }, { "width", D.Width () }, { "height", D.Height () },
                                            { "status", "EFI_SUCCESS" } });
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GopBlt (EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                          EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                          UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  Display &D = Of (This);
  const uint64_t W = D.Width ();
  const uint64_t H = D.Height ();
  // Compares by subtraction, so huge arguments cannot wrap around: X <= W is tested before W - X
  // is formed. With W = 1920 and X = 1900, a Width of 20 fits and 21 does not.
  auto Inside = [&](UINTN X, UINTN Y) { return X <= W && Width <= W - X && Y <= H && Height <= H - Y; };
  EFI_STATUS Status = EFI_SUCCESS;
  if (Operation >= EfiGraphicsOutputBltOperationMax || Width == 0 || Height == 0
      || (BltBuffer == nullptr && Operation != EfiBltVideoToVideo))
  {
    Status = EFI_INVALID_PARAMETER;
  }
  // Delta 0: the buffer's rows are Width pixels long.
  const UINTN Stride = Delta == 0 ? Width : Delta / sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  if (!EFI_ERROR (Status)) {
    switch (Operation) {
      case EfiBltVideoFill:
        if (!Inside (DestinationX, DestinationY)) {
          Status = EFI_INVALID_PARAMETER;
          break;
        }
        for (UINTN Y = 0; Y < Height; Y++) {
          // A fill reads a single pixel, the first of BltBuffer; the source coordinates and Delta
          // play no part.
          std::fill_n (&D.framebuffer[(DestinationY + Y) * W + DestinationX], Width, Pack (*BltBuffer));
        }
        break;
      case EfiBltVideoToBltBuffer:
        if (!Inside (SourceX, SourceY)) {
          Status = EFI_INVALID_PARAMETER;
          break;
        }
        for (UINTN Y = 0; Y < Height; Y++) {
          for (UINTN X = 0; X < Width; X++) {
            // Buffer rows are Stride pixels apart, screen rows W. Delta counts bytes, so a Delta
            // of 7680 means 7680 / 4 = 1920 pixels per buffer row.
            BltBuffer[(DestinationY + Y) * Stride + DestinationX + X] = Unpack (D.framebuffer[(SourceY + Y) * W + SourceX + X]);
          }
        }
        break;
      case EfiBltBufferToVideo:
        if (!Inside (DestinationX, DestinationY)) {
          Status = EFI_INVALID_PARAMETER;
          break;
        }
        for (UINTN Y = 0; Y < Height; Y++) {
          for (UINTN X = 0; X < Width; X++) {
            D.framebuffer[(DestinationY + Y) * W + DestinationX + X] = Pack (BltBuffer[(SourceY + Y) * Stride + SourceX + X]);
          }
        }
        break;
      case EfiBltVideoToVideo: {
        if (!Inside (SourceX, SourceY) || !Inside (DestinationX, DestinationY)) {
          Status = EFI_INVALID_PARAMETER;
          break;
        }
        // The rectangles may overlap, so the source is read completely before the first pixel is
        // written. Copying row by row in place would reread rows already overwritten when moving
        // down. Inside has limited the size of this buffer to that of the screen.
        std::vector<uint32_t> Copy (Width * Height);
        for (UINTN Y = 0; Y < Height; Y++) {
          std::copy_n (&D.framebuffer[(SourceY + Y) * W + SourceX], Width, &Copy[Y * Width]);
        }
        for (UINTN Y = 0; Y < Height; Y++) {
          std::copy_n (&Copy[Y * Width], Width, &D.framebuffer[(DestinationY + Y) * W + DestinationX]);
        }
        break;
      }
      default:
        Status = EFI_INVALID_PARAMETER;
    }
  }
  // Failed transfers to the screen are recorded too, with a status that successful ones lack. The
  // time is taken before the clock advances, so it marks the start of the transfer.
  if (Operation == EfiBltBufferToVideo) {
    nlohmann::json Entry = { { "guid", nullptr }, { "x", DestinationX }, { "y", DestinationY }, { "width", Width },
                             { "height", Height }, { "source_x", SourceX }, { "source_y", SourceY }, { "delta", Delta },
                             { "tpl", Bt.events.Tpl () }, { "at_ns", Bt.clock.Now () } };
    // Matched by the exact buffer address: a pointer into the middle of a decoded picture finds
    // nothing, and the guid stays null.
    if (auto It = D.decoded.find (BltBuffer); It != D.decoded.end ()) {
      Entry["guid"] = GuidToString (It->second);
    }
    if (EFI_ERROR (Status)) {
      Entry["status"] = StatusName (Status);
    }
    Bt.record.List ("pictures").push_back (std::move (Entry));
  }
  if (!EFI_ERROR (Status)) {
    // Comes after the pixels and the record are written, so whatever runs as time passes finds
    // this transfer complete. A failed transfer costs no time.
    Bt.Advance (kTransferNs + kPixelNs * Width * Height);
  }
  return Status;
}

// The text console: what reaches it is recorded, not drawn.
EFI_STATUS EFIAPI TextReset (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI TextOutputString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  Bt.record.List ("console").push_back (Utf16ToUtf8 (String));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextTestString (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) { return EFI_SUCCESS; }

// Mode 0 is the one text mode. Its size follows the current graphics mode, rounded down: 1024 x
// 768 gives 128 columns and 40 rows.
EFI_STATUS EFIAPI TextQueryMode (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber, UINTN *Columns, UINTN *Rows)
{
  if (ModeNumber != 0 || Columns == nullptr || Rows == nullptr) {
    return EFI_UNSUPPORTED;
  }
  const Display &D = OfText (This);
  *Columns = D.Width () / 8;
  *Rows    = D.Height () / 19;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetMode (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber)
{
  Boot::Active ().Enter ();
  if (ModeNumber != 0) {
    return EFI_UNSUPPORTED;
  }
  Display &D = OfText (This);
  // Blanks the screen as TextClearScreen does, but leaves no "<clear>" in the console record.
  std::fill (D.framebuffer.begin (), D.framebuffer.end (), 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetAttribute (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute)
{
  // Kept in the mode structure that the protocol's Mode points to, where a driver can read it
  // back; no pixel changes.
  OfText (This).textMode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextClearScreen (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  Display &D = OfText (This);
  std::fill (D.framebuffer.begin (), D.framebuffer.end (), 0);
  // Goes into the same list as the printed strings, so the report shows which text came before the
  // clear and which after.
  Bt.record.List ("console").push_back ("<clear>");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextSetCursorPosition (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI TextEnableCursor (EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// The label of a capture made while the running code holds the screen.
std::string HoldLabel (Boot &Bt, const Display &D)
{
  const nlohmann::json &Texts = Bt.record.List ("texts");
  // Nothing new drawn: the screen held before is held on.
  std::string Label = D.lastHoldLabel.empty () ? "hold" : D.lastHoldLabel;
  // Looks just at the texts added since the last capture. "result" replaces any label, while
  // "power" replaces just "hold": a battery message after "Update Complete!!!" leaves the label at
  // "result".
  for (size_t I = D.textsAtLastCapture; I < Texts.size (); I++) {
    const std::string Text = Texts[I].value ("text", std::string ());
    if (Text == "Update Complete!!!" || Text == "Update Failed!!!") {
      Label = "result";
    } else if (Label == "hold" && Text.rfind ("Please make sure", 0) == 0) {
      Label = "power";
    } else if (Label == "hold" && Text.rfind ("System battery", 0) == 0) {
      Label = "power";
    }
  }
  return Label;
}

// Converts to binary and back, so that different spellings of one path compare equal as strings.
// Text that does not convert is returned unchanged.
std::string CanonicalPath (const std::string &Text)
{
  Bytes Path;
  return DevicePathFromText (Text, Path) ? DevicePathToText (Path.data ()) : Text;
}

// The console-out handle gains the GOP once the graphics device exists, as
// EDK II's console splitter installs it when a graphics console is added.
void InstallOnConnect (Boot &Bt, Display *D)
{
  const std::string Device = CanonicalPath (kDisplayDevice);
  auto Install = [&Bt, D, Device]() {
    Bt.protocols.Install (&D->handle, gEfiGraphicsOutputProtocolGuid, &D->gop.protocol);
    Bt.record.List ("graphics_output").push_back ({ { "device", Device }, { "at_ns", Bt.clock.Now () } });
  };
  (void)Bt.record.List ("graphics_output");
  // The graphics device may exist already. Then the GOP is installed at once and no callback is
  // registered.
  for (EFI_HANDLE H : Bt.protocols.HandlesWith (&gEfiDevicePathProtocolGuid)) {
    void *Path = nullptr;
    if (!EFI_ERROR (Bt.protocols.Get (H, gEfiDevicePathProtocolGuid, &Path)) && DevicePathToText (Path) == Device) {
      Install ();
      return;
    }
  }
  // Shared by all copies of the callback, so the GOP is installed once even if the same path is
  // reported again.
  auto Installed = std::make_shared<bool> (false);
  Bt.onDeviceCreated.push_back ([Install, Device, Installed](const std::string &Path) {
    if (!*Installed && Path == Device) {
      *Installed = true;
      Install ();
    }
  });
}

}  // namespace

// Number must be a valid index: GopSetMode rejects others and AttachDisplay clamps. The new
// picture is all black.
void Display::SetMode (uint32_t Number)
{
  mode.Mode                  = Number;
  info.HorizontalResolution  = modes[Number].width;
  info.VerticalResolution    = modes[Number].height;
  info.PixelsPerScanLine     = modes[Number].width;
  framebuffer.assign (static_cast<size_t>(Width ()) * Height (), 0);
  // Resizing can move the pixels to another address, so base and size are refreshed after the
  // assign. At 1920 x 1080 the size is 2,073,600 * 4 = 8,294,400 bytes.
  mode.FrameBufferBase = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(framebuffer.data ());
  mode.FrameBufferSize = framebuffer.size () * sizeof (uint32_t);
}

// Null when there is no display, and also when Bt is not the active boot.
Display *Display::Of (Boot &Bt)
{
  return gDisplay != nullptr && Boot::ActiveOrNull () == &Bt ? gDisplay : nullptr;
}

void Display::WritePng (const std::string &Path) const
{
  FILE *File = std::fopen (Path.c_str (), "wb");
  if (File == nullptr) {
    throw PlatformError ("cannot write " + Path);
  }
  png_structp Png  = png_create_write_struct (PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop   Info = png_create_info_struct (Png);
  // libpng reports errors by jumping back here, so the file and its structures are released before
  // the exception leaves.
  if (setjmp (png_jmpbuf (Png))) {
    png_destroy_write_struct (&Png, &Info);
    std::fclose (File);
    throw PlatformError ("libpng failed on " + Path);
  }
  png_init_io (Png, File);
  png_set_compression_level (Png, 3);
  png_set_IHDR (Png, Info, Width (), Height (), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                PNG_FILTER_TYPE_DEFAULT);
  png_write_info (Png, Info);
  std::vector<png_byte> Row (static_cast<size_t>(Width ()) * 3);
  for (uint32_t Y = 0; Y < Height (); Y++) {
    for (uint32_t X = 0; X < Width (); X++) {
      const uint32_t V = Pixel (X, Y);
      // PNG wants red first, so the bytes are taken from the top of 0x00RRGGBB downwards; the
      // reserved byte is dropped.
      Row[X * 3]     = static_cast<png_byte>(V >> 16);
      Row[X * 3 + 1] = static_cast<png_byte>(V >> 8);
      Row[X * 3 + 2] = static_cast<png_byte>(V);
    }
    png_write_row (Png, Row.data ());
  }
  png_write_end (Png, nullptr);
  png_destroy_write_struct (&Png, &Info);
  std::fclose (File);
}

std::string Display::Capture (Boot &Bt, const std::string &Label)
{
  // Moves the mark even when no file is written, so HoldLabel treats texts up to here as seen in
  // either case.
  textsAtLastCapture = Bt.record.List ("texts").size ();
  if (screensDir.empty () || Width () == 0) {
    return {};
  }
  std::filesystem::create_directories (screensDir);
  char Name[96];
  // The running number keeps names within a boot distinct: the first capture of boot 0 labelled
  // "power" becomes boot0-00-power.png.
  std::snprintf (Name, sizeof (Name), "boot%zu-%02zu-%s.png", bootIndex, captures++, Label.c_str ());
  const std::string Path = (std::filesystem::path (screensDir) / Name).string ();
  WritePng (Path);
  Bt.record.List ("screens").push_back (Path);
  return Path;
}

void AttachDisplay (Boot &Bt)
{
  const DisplaySpec &Desc = Bt.machine.config.display;
  // Every boot's report names what the screen showed, if only as empty lists.
  for (const char *Key : { "pictures", "texts", "screens" }) {
    (void)Bt.record.List (Key);
  }
  // Without a display there is no GOP or text console, but the picture side is still attached,
  // with a null display.
  if (!Desc.present || Desc.modes.empty ()) {
    AttachPictures (Bt, nullptr, Desc);
    return;
  }
  auto D = std::make_shared<Display> ();
  D->modes      = Desc.modes;
  D->fontNames  = Desc.fontNames;
  D->fontStyle  = Desc.fontStyle;
  D->screensDir = Desc.screensDir;
  // Counts from 0: during the first boot bootsStarted is 1 and the index 0.
  D->bootIndex  = Bt.machine.bootsStarted > 0 ? Bt.machine.bootsStarted - 1 : 0;
  D->gop.protocol = EFI_GRAPHICS_OUTPUT_PROTOCOL{ GopQueryMode, GopSetMode, GopBlt, &D->mode };
  D->gop.owner    = D.get ();
  D->conOut.owner = D.get ();
  D->font.owner   = D.get ();
  D->decoder.owner = D.get ();
  D->mode.MaxMode    = static_cast<UINT32>(D->modes.size ());
  // The mode points into the display itself, so the object must stay at its address once this is
  // set.
  D->mode.Info       = &D->info;
  D->mode.SizeOfInfo = sizeof (D->info);
  D->info.Version     = 0;
  D->info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  // A mode beyond the list falls back to the last one: 5 with three modes gives 2. The list is not
  // empty here, so size - 1 cannot wrap.
  D->SetMode (std::min<uint32_t> (Desc.mode, static_cast<uint32_t>(D->modes.size () - 1)));
  D->textMode.MaxMode   = 1;
  D->textMode.Attribute = EFI_TEXT_ATTR (EFI_LIGHTGRAY, EFI_BLACK);
  D->conOut.protocol = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL{ TextReset, TextOutputString, TextTestString, TextQueryMode, TextSetMode,
                                               TextSetAttribute, TextClearScreen, TextSetCursorPosition, TextEnableCursor,
                                               &D->textMode };
  if (!Desc.onConnect) {
    Bt.protocols.Install (&D->handle, gEfiGraphicsOutputProtocolGuid, &D->gop.protocol);
  }
  // Uses the same handle variable as the GOP, so both protocols end up on one handle, whichever is
  // installed first.
  Bt.protocols.Install (&D->handle, gEfiSimpleTextOutProtocolGuid, &D->conOut.protocol);
  if (Desc.onConnect) {
    InstallOnConnect (Bt, D.get ());
  }
  Bt.SystemTable ()->ConsoleOutHandle = D->handle;
  Bt.SystemTable ()->ConOut           = &D->conOut.protocol;
  if (Desc.font) {
    InstallHiiFont (Bt, *D);
  }
  if (Desc.decoder) {
    InstallPictureDecoder (Bt, *D);
  }
  AttachPictures (Bt, D.get (), Desc);
  // Until here Display::Of returns null for this boot, which is why the calls above are handed the
  // display directly.
  gDisplay = D.get ();
  Display *Raw = D.get ();
  Bt.onWait.push_back ([&Bt, Raw](uint64_t Ns) {
    // A person looks at what stays on the screen for two seconds or more.
    if (Ns >= 2000000000ULL) {
      // The label must be worked out before Capture, which moves the mark that HoldLabel starts
      // from.
      Raw->lastHoldLabel = HoldLabel (Bt, *Raw);
      Raw->Capture (Bt, Raw->lastHoldLabel);
    }
  });
  Bt.atEnd.push_back ([Raw]() {
    // Clears the pointer just if it still names this display, so one set since by another
    // AttachDisplay survives.
    if (gDisplay == Raw) {
      gDisplay = nullptr;
    }
  });
  // The protocols, the callbacks and gDisplay hold raw pointers; this reference keeps the display
  // alive after the function returns.
  Bt.owned.push_back (D);
}

}  // namespace vk::platform
