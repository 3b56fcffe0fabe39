// vkflash-bench: how fast the driver's image path and the simulator are, each
// figure against an anchor measured in the same run, best of several runs.
//
//   tag search      the driver's search against glibc memmem on 32 MiB buffers
//                   of typical, near-miss and adversarial shapes (speed ratio)
//   tag readers     the three readers in a boot against one memmem pass
//   file read       ReadUpdateImageFile of a 32 MiB file against a fresh copy
//   container       DecompressUpdateImage against EDK II's decompressor called
//                   directly on the same chunks
//   boots           simulated boots, in-process and as vkflash-sim processes
//
// Instruction counts come from scripts/bench.sh (callgrind), not from here.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/Boot.h"
#include "core/Machine.h"
#include "core/Module.h"
#include "image/ImageBuild.h"
#include "scenario/Scenario.h"
#include <vkplatform/PeImageBuilder.h>

#include <vkplatform/DriverSeam.h>

extern "C" {
// The definition is in SearchProbe.cpp, and this copy of its signature must be kept equal by hand:
// with C linkage the linker would still join two that differ. Offset is written even when nothing
// is found, and is then not to be relied on.
BOOLEAN VkBenchFindTag (const VOID *Data, UINTN Length, const CHAR8 *Tag, UINTN TagLength, UINTN *Offset);
}

#include <VkFlashNames.h>

namespace {

using namespace vk::platform;
namespace seam = vk::seam;
using Clock = std::chrono::steady_clock;

// The driver's paths are timed on a machine that does not fill the memory it
// hands out: that check belongs to the tests, and real firmware does not pay it.
MachineConfig Unpoisoned ()
{
  MachineConfig Config;
  Config.poisonMemory = false;
  return Config;
}

// Set from --runs before the first benchmark and kept at 1 or more, since with no runs Best would
// hand back its starting value of 1e300 as a time.
int gRuns = 7;

// Best time of gRuns runs of Fn, in milliseconds.
double Best (const std::function<void ()> &Fn)
{
  // Starts above any real time so that the first run replaces it. The minimum is kept because
  // other load on the machine can only lengthen a run. Whatever Fn allocates, frees or checks
  // counts as part of the time.
  double BestMs = 1e300;
  for (int Run = 0; Run < gRuns; Run++) {
    const auto Start = Clock::now ();
    Fn ();
    BestMs = std::min (BestMs, std::chrono::duration<double, std::milli> (Clock::now () - Start).count ());
  }
  return BestMs;
}

// Prints one figure beside its anchor. With Speed the ratio is anchor over ours, so above 1 means
// faster than the anchor; without it the ratio is ours over anchor, so above 1 means slower. For 2
// ms against an anchor of 6 ms the first form prints 3.00 and the second 0.33.
void Line (const char *Name, double Ms, const char *Anchor, double AnchorMs, bool Speed)
{
  if (Speed) {
    std::printf ("  %-44s %8.3f ms   %-22s %8.3f ms   speed %5.2f x\n", Name, Ms, Anchor, AnchorMs, AnchorMs / Ms);
  } else {
    std::printf ("  %-44s %8.3f ms   %-22s %8.3f ms   time  %5.2f x\n", Name, Ms, Anchor, AnchorMs, Ms / AnchorMs);
  }
}

constexpr size_t kImageSize = 32u << 20;

constexpr char kBvdt[]    = "$BVDT";
constexpr char kEc[]      = "$_VFLASH_EC";
constexpr char kBiosImg[] = "$_VFLASH_BIOSIMG";

// Bytes of a firmware image: mostly erased flash and code-like noise.
Bytes TypicalBytes ()
{
  Bytes Data (kImageSize);
  // A fixed start value makes each call produce the same bytes, so figures from separate runs are
  // comparable. It must not be zero: shifts and exclusive-ors would then yield zeros for good.
  uint64_t State = 0x9E3779B97F4A7C15ULL;
  for (size_t At = 0; At < Data.size (); At += 8) {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    uint64_t Word = State;
    // At >> 12 is the number of the 4 KiB page, so pages 3, 7, 11 and so on become 0xFF. The
    // generator still steps through them, which leaves the noise in the other pages independent of
    // this rule.
    if ((At >> 12) % 4 == 3) {
      Word = ~0ULL;  // a quarter of the pages erased
    }
    // Writes eight bytes at a time without a check at the end, so the buffer's size has to be a
    // multiple of 8, as 32 MiB is.
    std::memcpy (Data.data () + At, &Word, 8);
  }
  return Data;
}

// Fills a whole image with copies of Unit, the last one cut short where the length does not divide
// evenly. Unit must not be empty, as its size is the divisor of the remainder.
Bytes Repeated (const std::string &Unit)
{
  Bytes Data (kImageSize);
  for (size_t At = 0; At < Data.size (); At++) {
    Data[At] = static_cast<uint8_t>(Unit[At % Unit.size ()]);
  }
  return Data;
}

// Overwrites bytes in place without the terminating zero and without a bounds check. The caller
// has to leave room, and has to write a zero itself where a reader expects the text to end.
void Put (Bytes &Data, size_t At, const char *Text)
{
  std::memcpy (Data.data () + At, Text, std::strlen (Text));
}

// The buffer shapes: each carries the tag it is searched for once, at its end,
// so every search is one whole pass.
struct Shape {
  const char  *name;
  const char  *tag;
  Bytes        data;
};

// All twelve buffers exist at once, 384 MiB in total, and the loop in BenchSearch keeps them until
// its last shape is done.
std::vector<Shape> Shapes ()
{
  std::vector<Shape> Out;
  auto Add = [&](const char *Name, const char *Tag, Bytes Data) {
    // 64 bytes leave room for the longest tag, which has 16, and keep the match off the very last
    // bytes of the buffer.
    Put (Data, Data.size () - 64, Tag);
    Out.push_back ({ Name, Tag, std::move (Data) });
  };
  Add ("typical, $_VFLASH_BIOSIMG", kBiosImg, TypicalBytes ());
  Add ("typical, $BVDT", kBvdt, TypicalBytes ());
  // A comparison from the left fails only at the sixteenth byte, once in every 16 bytes of the
  // buffer.
  Add ("near miss (15 of 16 bytes)", kBiosImg, Repeated ("$_VFLASH_BIOSIMX"));
  Add ("near miss (4 of 5 bytes)", kBvdt, Repeated ("$BVDX"));
  Add ("all '$', $_VFLASH_BIOSIMG", kBiosImg, Repeated ("$"));
  Add ("all '$', $BVDT", kBvdt, Repeated ("$"));
  Add ("\"$_\" pairs, $_VFLASH_BIOSIMG", kBiosImg, Repeated ("$_"));
  // First, second and last tag byte in place for seven offsets in fifteen.
  Add ("first/second/last dense, $_VF..IMG", kBiosImg, Repeated ("$_$_$_$_$_$_$_$GGGGGGGGGGGGGGG"));
  // In each seven bytes, offsets 0 and 2 have '$', 'B' and, four bytes on, 'T' in place. A filter
  // on those three positions lets both through, and only the middle bytes, "$B" or "TT" in place
  // of "VD", reject them.
  Add ("first/second/last dense, $BVDT", kBvdt, Repeated ("$B$BTTT"));
  // The first two and the last two tag bytes in place, densely.
  Add ("first/last two dense, $_VF..IMG", kBiosImg, Repeated ("$_$_$_$_$_$_$_$_IMGIMGIMGIMGIMG"));
  // Only the byte at index 11 differs, 'X' for 'O', so checks of both ends of the tag pass at each
  // repeat and the middle has to decide.
  Add ("tag with one byte changed, $_VF..IMG", kBiosImg, Repeated ("$_VFLASH_BIXSIMG"));
  Add ("zeros, $_VFLASH_BIOSIMG", kBiosImg, Bytes (kImageSize, 0));
  return Out;
}

// Results are stored here because a volatile write must be carried out; without it the compiler
// could drop a memmem or a copy whose result nobody uses.
volatile uintptr_t gSink;

void BenchSearch ()
{
  std::printf ("tag search (32 MiB, tag at the end) against memmem\n");
  double Worst = 1e300;
  for (const Shape &S : Shapes ()) {
    const size_t TagLength = std::strlen (S.tag);
    UINTN Offset = 0;
    // Checked once before the timing, so that a wrong answer is never reported as a fast one. Both
    // searches must find the tag at the same address; Offset is looked at only after ours reported
    // a match.
    if (!VkBenchFindTag (S.data.data (), S.data.size (), S.tag, TagLength, &Offset)
        || memmem (S.data.data (), S.data.size (), S.tag, TagLength) != S.data.data () + Offset) {
      std::printf ("  %s: the search and memmem disagree\n", S.name);
      std::exit (1);
    }
    const double Ours = Best ([&] {
      UINTN At = 0;
      gSink = VkBenchFindTag (S.data.data (), S.data.size (), S.tag, TagLength, &At) + At;
    });
    const double Anchor = Best ([&] { gSink = reinterpret_cast<uintptr_t>(memmem (S.data.data (), S.data.size (), S.tag, TagLength)); });
    Line (S.name, Ours, "memmem", Anchor, true);
    // Keeps the lowest ratio over the shapes, that is, the shape on which the driver's search does
    // worst against memmem.
    Worst = std::min (Worst, Anchor / Ours);
  }
  std::printf ("  worst speed against memmem: %.2f x\n", Worst);
}

BootPlan PlainBoot ()
{
  return BootPlan{};
}

void BenchReaders ()
{
  std::printf ("tag readers (32 MiB image, the three tags in its last 4 KiB) against the quickest memmem pass\n");
  Bytes Image = TypicalBytes ();
  // The tags lie in page 8191, which TypicalBytes leaves erased because 8191 % 4 is 3, so the
  // bytes around them are 0xFF and not noise.
  Put (Image, kImageSize - 0x1000, kBvdt);
  Put (Image, kImageSize - 0x1000 + 14, "VK.01.00.0002");
  Put (Image, kImageSize - 0xC00, kEc);
  Put (Image, kImageSize - 0xC00 + 412, "VK-EC 1.4.2");
  Put (Image, kImageSize - 0x100, kBiosImg);
  // Ends the version text, which Put leaves open: it starts 14 bytes after the tag and has 13
  // characters, so the zero belongs at 27. For the second tag it is 412 + 11 = 423. A longer or
  // shorter text needs its zero moved as well.
  Image[kImageSize - 0x1000 + 27] = 0;
  Image[kImageSize - 0xC00 + 423] = 0;
  Machine M{ Unpoisoned () };
  double Ours = 0;
  M.RunBoot (PlainBoot (), [&](Boot &Bt) {
    SECURE_FLASH_INFO Info{ static_cast<UINT32>(Image.size ()), reinterpret_cast<uintptr_t>(Image.data ()), 1, 0 };
    UPDATE_VERSIONS Versions{};
    auto *Bios = Driver (Bt, seam::ReadBiosVersionTag);
    auto *Ec   = Driver (Bt, seam::ReadEcVersionTag);
    auto *Pd   = Driver (Bt, seam::ReadPdVersionsFromImage);
    // Both stay null when the driver lacks them, and each is tested on its own before the call, so
    // the same timing loop serves either kind of driver.
    decltype (LocateVersionTags) *Locate = nullptr;
    decltype (ForgetVersionTags) *Forget = nullptr;
    try {
      Locate = Driver (Bt, seam::LocateVersionTags);
      Forget = Driver (Bt, seam::ForgetVersionTags);
    } catch (const PlatformError &) {
      // A driver that reads each tag on its own.
    }
    Ours = Best ([&] {
      // As the update flow calls them.
      if (Locate != nullptr) {
        Locate (&Info);
      }
      Bios (&Info, &Versions);
      Ec (&Info, &Versions);
      Pd (&Info, &Versions);
      if (Forget != nullptr) {
        Forget ();
      }
    });
  });
  // The anchor is the quickest of the three tags' memmem passes.
  double Anchor = 1e300;
  for (const char *Tag : { kBvdt, kEc, kBiosImg }) {
    Anchor = std::min (Anchor, Best ([&] { gSink = reinterpret_cast<uintptr_t>(memmem (Image.data (), Image.size (), Tag, std::strlen (Tag))); }));
  }
  Line ("ReadBios/ReadEc/ReadPdVersions, as the flow", Ours, "one memmem pass", Anchor, false);
}

// A signed-looking PE image of Size bytes behind an update image header.
Bytes UpdateFile (size_t Size)
{
  Bytes Pe = PeImageBuilder{}.Build ();
  Bytes Payload = TypicalBytes ();
  // Leaves 32 bytes for the header put in front. Size must be at least 32 plus the PE image's
  // length: a smaller one would wrap in the subtraction or let the copy below run past the
  // payload.
  Payload.resize (Size - 32);
  std::memcpy (Payload.data (), Pe.data (), Pe.size ());
  return vk::image::WrapWithHeader (Payload, 32);
}

void BenchFileRead ()
{
  std::printf ("file read path (a 32 MiB file with its header) against a fresh copy\n");
  MachineConfig Config = Unpoisoned ();
  FileSystemSpec Volume;
  Volume.files.push_back ({ vk::names::kImagePathUtf8, UpdateFile (kImageSize) });
  Config.fileSystems.push_back (Volume);
  const Bytes Source = Config.fileSystems[0].files[0].data;
  Machine M{ Config };
  double Ours = 0;
  M.RunBoot (PlainBoot (), [&](Boot &Bt) {
    auto *Read = Driver (Bt, seam::ReadUpdateImageFile);
    // A local copy, because the driver's function takes a pointer to writable characters. The path
    // has to name the same file as the UTF-8 form under which the volume lists it.
    std::u16string Name = vk::names::kImagePath;
    Ours = Best ([&] {
      SECURE_FLASH_INFO Info{};
      EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *FileSystem = nullptr;
      if (EFI_ERROR (Read (&Info, &FileSystem, reinterpret_cast<CHAR16 *>(Name.data ())))) {
        std::printf ("  the file read failed\n");
        std::exit (1);
      }
      // The read hands over a new buffer each time, so without this each run would take another 32
      // MiB of pool. The anchor likewise frees inside its timed part.
      Bt.BootServices ()->FreePool (reinterpret_cast<VOID *>(static_cast<uintptr_t>(Info.ImageAddress)));
    });
  });
  const double Anchor = Best ([&] {
    auto *Copy = static_cast<uint8_t *>(std::malloc (Source.size ()));
    std::memcpy (Copy, Source.data (), Source.size ());
    gSink = Copy[Source.size () / 2];
    std::free (Copy);
  });
  Line ("ReadUpdateImageFile", Ours, "malloc + memcpy", Anchor, false);
}

void BenchContainer ()
{
  std::printf ("container path (8 MiB in 64 KiB chunks) against EDK II's decompressor alone\n");
  Bytes Plain = TypicalBytes ();
  Plain.resize (8u << 20);
  // Compressible like firmware: long runs between the noise.
  for (size_t At = 0; At < Plain.size (); At++) {
    // Works in blocks of 512 bytes: blocks 0, 3, 6 and so on keep their bytes, and the others are
    // filled with the low byte of their number, so block 1 is all 0x01 and block 2 all 0x02.
    if ((At >> 9) % 3 != 0) {
      Plain[At] = static_cast<uint8_t>(At >> 9);
    }
  }
  const Bytes Container = vk::image::CompressImage (Plain, 64u << 10);
  using GetInfoFn    = decltype (UefiDecompressGetInfo);
  using DecompressFn = decltype (UefiTianoDecompress);
  // Walks the container as the loop below shows: the chunk count at 0, the total output size at 4,
  // and records from 12 on, each with 8 bytes in front of its data and the data's length in the
  // second four. The decompressor comes in as two function pointers, so the same walk times both
  // builds of it.
  auto Direct = [&](GetInfoFn *GetInfo, DecompressFn *Tiano) {
    return Best ([&] {
      uint32_t Count = 0;
      uint32_t Total = 0;
      std::memcpy (&Count, Container.data (), 4);
      std::memcpy (&Total, Container.data () + 4, 4);
      // Allocated in the driver's order, so that both land alike in the heap.
      auto *Scratch = std::malloc (13376);
      auto *Output  = static_cast<uint8_t *>(std::malloc (Total));
      size_t At = 12;
      size_t Out = 0;
      for (uint32_t Chunk = 0; Chunk < Count; Chunk++) {
        uint32_t Length = 0;
        std::memcpy (&Length, Container.data () + At + 4, 4);
        UINT32 Orig = 0;
        UINT32 ScratchSize = 0;
        (void)GetInfo (Container.data () + At + 8, Length, &Orig, &ScratchSize);
        (void)Tiano (Container.data () + At + 8, Output + Out, Scratch, 2);
        Out += Orig;
        // Steps over the record's front part and its data: after a first chunk of 1000 compressed
        // bytes the next record starts at 12 + 8 + 1000 = 1020.
        At  += 8 + Length;
      }
      gSink = Output[Out / 2];
      std::free (Output);
      std::free (Scratch);
    });
  };
  Machine M{ Unpoisoned () };
  double Ours   = 0;
  double Anchor = 0;
  M.RunBoot (PlainBoot (), [&](Boot &Bt) {
    auto *Decompress = Driver (Bt, seam::DecompressUpdateImage);
    Ours = Best ([&] {
      SECURE_FLASH_INFO Info{ static_cast<UINT32>(Container.size ()), reinterpret_cast<uintptr_t>(Container.data ()), 1, 1 };
      VOID *Scratch = nullptr;
      VOID *Output  = nullptr;
      if (EFI_ERROR (Decompress (&Info, &Scratch, &Output))) {
        std::printf ("  the container did not decompress\n");
        std::exit (1);
      }
      gSink = static_cast<uint8_t *>(Output)[Plain.size () / 2];
      Bt.BootServices ()->FreePool (Output);
      Bt.BootServices ()->FreePool (Scratch);
    });
    // One more call outside the timing compares the whole output with the input; the timed runs
    // read a single byte, as a full comparison would swamp the figure.
    SECURE_FLASH_INFO Info{ static_cast<UINT32>(Container.size ()), reinterpret_cast<uintptr_t>(Container.data ()), 1, 1 };
    VOID *Scratch = nullptr;
    VOID *Output  = nullptr;
    if (EFI_ERROR (Decompress (&Info, &Scratch, &Output)) || std::memcmp (Output, Plain.data (), Plain.size ()) != 0) {
      std::printf ("  the container decompressed wrongly\n");
      std::exit (1);
    }
    Bt.BootServices ()->FreePool (Output);
    Bt.BootServices ()->FreePool (Scratch);
    // EDK II's decompressor as linked into the module image, called directly
    // (below: as linked into this program).
    Anchor = Direct (Driver (Bt, seam::UefiDecompressGetInfo), Driver (Bt, seam::UefiTianoDecompress));
  });
  // Runs outside the boot, with the functions linked into this program. Set beside the module's
  // own, it shows how much of the time depends on how the decompressor was built.
  const double Linked = Direct (UefiDecompressGetInfo, UefiTianoDecompress);
  Line ("DecompressUpdateImage", Ours, "module's decompressor", Anchor, false);
  Line ("DecompressUpdateImage", Ours, "bench's decompressor", Linked, false);
}

// The BaseMemoryLib instances side by side on 32 MiB: the copies, fills and
// scans the driver's code calls.
void BenchMemoryLibs ()
{
  std::printf ("BaseMemoryLib instances (32 MiB) against the generic C one\n");
  using CopyFn    = VOID *EFIAPI (VOID *, const VOID *, UINTN);
  using SetFn     = VOID *EFIAPI (VOID *, UINTN, UINT8);
  using ZeroFn    = VOID *EFIAPI (VOID *, UINTN);
  using ScanFn    = VOID *EFIAPI (const VOID *, UINTN, UINT8);
  using CompareFn = INTN EFIAPI (const VOID *, const VOID *, UINTN);
  struct Lib {
    const char  *name;
    CopyFn      *copy;
    SetFn       *set;
    ZeroFn      *zero;
    ScanFn      *scan;
    CompareFn   *compare;
  };
  std::vector<Lib> Libs;
  // The generic library has to come first, because Libs[0] is the anchor for the others.
  for (const char *Name : { "BaseMemoryLib", "BaseMemoryLibOptDxe", "BaseMemoryLibRepStr" }) {
    // RTLD_LOCAL keeps the equally named functions of the three libraries apart. The handles are
    // not closed, so the pointers taken from them stay valid.
    void *Handle = dlopen ((std::string (VK_MEMLIB_DIR) + "/" + Name + ".so").c_str (), RTLD_NOW | RTLD_LOCAL);
    // A library that does not load ends only this group; the boots are still measured afterwards.
    if (Handle == nullptr) {
      std::printf ("  %s: %s\n", Name, dlerror ());
      return;
    }
    Libs.push_back ({ Name, reinterpret_cast<CopyFn *>(dlsym (Handle, "CopyMem")), reinterpret_cast<SetFn *>(dlsym (Handle, "SetMem")),
                      reinterpret_cast<ZeroFn *>(dlsym (Handle, "ZeroMem")), reinterpret_cast<ScanFn *>(dlsym (Handle, "ScanMem8")),
                      reinterpret_cast<CompareFn *>(dlsym (Handle, "CompareMem")) });
  }
  Bytes Source = TypicalBytes ();
  // Removes each '$' from the noise so that the one put back near the end is the first a scan
  // meets, which makes it cover nearly the whole buffer.
  std::replace (Source.begin (), Source.end (), uint8_t ('$'), uint8_t ('#'));
  Source[Source.size () - 64] = '$';
  Bytes Target (Source.size (), 1);
  // The entries share Source and Target by reference and run in table order, so each finds in
  // Target what the previous one left. The overlapping move reads 32 bytes above where it writes.
  struct Figure {
    const char *name;
    std::function<void (const Lib &)> run;
  } Figures[] = {
    { "CopyMem", [&](const Lib &L) { L.copy (Target.data (), Source.data (), Source.size ()); } },
    { "CopyMem, overlapping move down by 32", [&](const Lib &L) { L.copy (Target.data (), Target.data () + 32, Target.size () - 32); } },
    { "SetMem", [&](const Lib &L) { L.set (Target.data (), Target.size (), 0x5A); } },
    { "ZeroMem", [&](const Lib &L) { L.zero (Target.data (), Target.size ()); } },
    { "ScanMem8 for a '$' at the end", [&](const Lib &L) { gSink = reinterpret_cast<uintptr_t>(L.scan (Source.data (), Source.size (), '$')); } },
    { "CompareMem of equal buffers", [&](const Lib &L) { gSink = static_cast<uintptr_t>(L.compare (Source.data (), Target.data (), Source.size ())); } },
  };
  for (const Figure &F : Figures) {
    // ZeroMem has left Target all zeros by now, and a comparison would stop at the first
    // difference. The match is by label, so a changed label in the table must be changed here too.
    if (std::strcmp (F.name, "CompareMem of equal buffers") == 0) {
      Target = Source;
    }
    const double Generic = Best ([&] { F.run (Libs[0]); });
    for (size_t I = 1; I < Libs.size (); I++) {
      const double Ms = Best ([&] { F.run (Libs[I]); });
      // Cuts the common front of the library's name, giving for example "SetMem, OptDxe". Names in
      // the list above must therefore begin with BaseMemoryLib.
      const std::string Name = std::string (F.name) + ", " + (Libs[I].name + std::strlen ("BaseMemoryLib"));
      Line (Name.c_str (), Ms, "generic C", Generic, true);
    }
  }
  // Despite the variable's name this is the time of memchr, the C library's counterpart to
  // ScanMem8.
  const double Memmem = Best ([&] { gSink = reinterpret_cast<uintptr_t>(memchr (Source.data (), '$', Source.size ())); });
  std::printf ("  (memchr for the same '$': %.3f ms)\n", Memmem);
}

nlohmann::json NothingPending (size_t Boots)
{
  // The doubled braces matter: nlohmann::json turns a list of pairs that start with a string into
  // an object, so each step becomes an object with one key and the steps around them an array.
  nlohmann::json Boot = { { "steps", { { { "ready_to_lock", true } }, { { "trigger", "update3" } }, { { "exit_boot_services", true } } } } };
  nlohmann::json Doc  = { { "name", "nothing-pending" }, { "boots", nlohmann::json::array () } };
  for (size_t I = 0; I < Boots; I++) {
    Doc["boots"].push_back (Boot);
  }
  return Doc;
}

// Parsing throws when the file is absent or malformed, and main does not catch it, so a wrong
// examples folder ends the program here.
nlohmann::json DefaultUpdate (const std::string &Examples)
{
  std::ifstream In (Examples + "/default-update.json");
  return nlohmann::json::parse (In);
}

double RunInProcess (const nlohmann::json &Doc, const std::string &BaseDir)
{
  // Parsing and machine set-up are inside the timing, and each run builds its scenario afresh, so
  // no run starts from the state another left.
  return Best ([&] {
    Scenario S = ParseScenario (Doc, BaseDir);
    S.machine.display.screensDir.clear ();
    gSink = RunScenario (S).size ();
  });
}

// Wall time of one vkflash-sim process on Scenario, writing into a scratch folder.
double RunProcess (const std::string &ScenarioPath, const std::string &OutDir)
{
  return Best ([&] {
    // The child inherits unwritten output, and its freopen would flush that copy, so earlier lines
    // could appear twice.
    std::fflush (stdout);
    const pid_t Child = fork ();
    if (Child == 0) {
      std::freopen ("/dev/null", "w", stdout);
      execl (VK_SIM_PATH, "vkflash-sim", "-q", ScenarioPath.c_str (), "-o", OutDir.c_str (), static_cast<char *>(nullptr));
      // Reached only when execl fails. _exit leaves without running the exit handlers inherited
      // from the parent, and 127 makes the check below report the failure.
      _exit (127);
    }
    int Status = 0;
    waitpid (Child, &Status, 0);
    if (!WIFEXITED (Status) || WEXITSTATUS (Status) != 0) {
      std::printf ("  vkflash-sim failed on %s\n", ScenarioPath.c_str ());
      std::exit (1);
    }
  });
}

void BenchBoots (const std::string &Examples)
{
  std::printf ("simulated boots\n");
  const double One = RunInProcess (NothingPending (1), ".");
  const double Eleven = RunInProcess (NothingPending (11), ".");
  std::printf ("  %-44s %8.3f ms\n", "nothing pending, machine set-up + 1 boot", One);
  // Subtracting the one-boot run removes the set-up and the first boot, leaving ten boots: 30 ms
  // and 80 ms would give 5 ms each.
  std::printf ("  %-44s %8.3f ms\n", "nothing pending, each boot after the first", (Eleven - One) / 10);
  const nlohmann::json Update = DefaultUpdate (Examples);
  std::printf ("  %-44s %8.3f ms\n", "default update (2 boots), no screens", RunInProcess (Update, Examples));

  // The process id keeps two benchmarks running at the same time out of each other's folder.
  const std::string Dir = (std::filesystem::temp_directory_path () / ("vkflash-bench-" + std::to_string (getpid ()))).string ();
  std::filesystem::create_directories (Dir);
  const std::string Pending = Dir + "/nothing-pending.json";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the child process opens it.
  std::ofstream (Pending) << NothingPending (1).dump ();
  std::printf ("  %-44s %8.3f ms\n", "vkflash-sim process, nothing pending, 1 boot", RunProcess (Pending, Dir + "/out"));
  std::printf ("  %-44s %8.3f ms\n", "vkflash-sim process, default update", RunProcess (Examples + "/default-update.json", Dir + "/out"));
  std::filesystem::remove_all (Dir);
}

}  // namespace

int main (int argc, char **argv)
{
  std::string Examples = "examples";
  for (int Arg = 1; Arg < argc; Arg++) {
    // An option given last without its value fails this test and ends in the usage message.
    if (std::strcmp (argv[Arg], "--runs") == 0 && Arg + 1 < argc) {
      // atoi gives 0 for text that is not a number, which is raised to one run, as are negative
      // counts.
      gRuns = std::max (1, std::atoi (argv[++Arg]));
    } else if (std::strcmp (argv[Arg], "--examples") == 0 && Arg + 1 < argc) {
      Examples = argv[++Arg];
    } else {
      std::fprintf (stderr, "usage: vkflash-bench [--runs N] [--examples DIR]\n");
      return 2;
    }
  }
  std::printf ("best of %d runs each\n", gRuns);
  BenchSearch ();
  BenchReaders ();
  BenchFileRead ();
  BenchContainer ();
  BenchMemoryLibs ();
  BenchBoots (Examples);
  return 0;
}
