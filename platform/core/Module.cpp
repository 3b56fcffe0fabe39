#include "Module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vk::platform {

namespace {

struct Range {
  uintptr_t start;
  uintptr_t end;
};

bool gKeepLoaded = false;

// Copies bytes of a module's data, AddressSanitizer's redzones between its
// globals included: word by word through volatile pointers, so that the
// compiler cannot turn it into an intercepted memcpy, and without coverage
// (the fuzzer has nothing to learn from it).
#if defined(__clang__)
#define VK_RAW_COPY __attribute__ ((no_sanitize ("address", "coverage")))
#else
#define VK_RAW_COPY __attribute__ ((no_sanitize ("address")))
#endif
VK_RAW_COPY void CopyRaw (uint8_t *To, const uint8_t *From, size_t Size)
{
  size_t I = 0;
  // Word copies need both pointers on the same offset within 8 bytes. If both end in 5, three
  // single bytes bring them to a boundary, whole words follow, and the last loop takes the
  // remaining 0 to 7 bytes. With differing offsets that last loop copies everything.
  if (reinterpret_cast<uintptr_t>(To) % 8 == reinterpret_cast<uintptr_t>(From) % 8) {
    for (; I < Size && reinterpret_cast<uintptr_t>(To + I) % 8 != 0; I++) {
      static_cast<volatile uint8_t *>(To)[I] = static_cast<const volatile uint8_t *>(From)[I];
    }
    for (; I + 8 <= Size; I += 8) {
      *reinterpret_cast<volatile uint64_t *>(To + I) = *reinterpret_cast<const volatile uint64_t *>(From + I);
    }
  }
  for (; I < Size; I++) {
    static_cast<volatile uint8_t *>(To)[I] = static_cast<const volatile uint8_t *>(From)[I];
  }
}

// Sections that coverage instrumentation keeps its counters in: the fuzzer
// reads them after each input, so a reset must not touch them.
std::vector<Range> CounterSections (int Fd, uintptr_t Base)
{
  std::vector<Range> Out;
  struct stat Info{};
  // An empty result, here and on the failures below, means that no counter ranges are held back
  // from the snapshot.
  if (fstat (Fd, &Info) != 0 || static_cast<size_t>(Info.st_size) < sizeof (Elf64_Ehdr)) {
    return Out;
  }
  const size_t Size = static_cast<size_t>(Info.st_size);
  void *Map = mmap (nullptr, Size, PROT_READ, MAP_PRIVATE, Fd, 0);
  if (Map == MAP_FAILED) {
    return Out;
  }
  const auto *File = static_cast<const uint8_t *>(Map);
  Elf64_Ehdr Header;
  std::memcpy (&Header, File, sizeof (Header));
  const uint64_t TableEnd = Header.e_shoff + uint64_t (Header.e_shnum) * sizeof (Elf64_Shdr);
  // The section table must lie inside the file and the name table's index inside the section table
  // before either is read.
  if (Header.e_shentsize == sizeof (Elf64_Shdr) && TableEnd <= Size && Header.e_shstrndx < Header.e_shnum) {
    std::vector<Elf64_Shdr> Sections (Header.e_shnum);
    std::memcpy (Sections.data (), File + Header.e_shoff, Sections.size () * sizeof (Elf64_Shdr));
    const Elf64_Shdr &Names = Sections[Header.e_shstrndx];
    for (const Elf64_Shdr &S : Sections) {
      if (Names.sh_offset + S.sh_name >= Size || Names.sh_offset + Names.sh_size > Size) {
        continue;
      }
      const char *Name = reinterpret_cast<const char *>(File + Names.sh_offset + S.sh_name);
      const size_t Room = Names.sh_size - S.sh_name;
      // Nine is the length of the prefix, cut down when fewer bytes of the name table remain. A
      // section with address 0 is not loaded, so it has no memory to leave out.
      if (std::strncmp (Name, "__sancov_", std::min<size_t> (Room, 9)) == 0 && S.sh_addr != 0) {
        Out.push_back ({ Base + S.sh_addr, Base + S.sh_addr + S.sh_size });
      }
    }
  }
  munmap (Map, Size);
  return Out;
}

struct PhdrQuery {
  uintptr_t           base;
  std::vector<Range>  writable;
  std::vector<Range>  readOnlyAfterLoad;
};

// Called by dl_iterate_phdr for each loaded object: 0 moves on to the next one, 1 ends the walk
// once the object with the wanted load address has been recorded.
int CollectSegments (dl_phdr_info *Info, size_t, void *Data)
{
  auto *Query = static_cast<PhdrQuery *>(Data);
  if (Info->dlpi_addr != Query->base) {
    return 0;
  }
  for (int I = 0; I < Info->dlpi_phnum; I++) {
    const ElfW (Phdr) &P = Info->dlpi_phdr[I];
    const Range R{ Info->dlpi_addr + P.p_vaddr, Info->dlpi_addr + P.p_vaddr + P.p_memsz };
    if (P.p_type == PT_LOAD && (P.p_flags & PF_W) != 0) {
      Query->writable.push_back (R);
    } else if (P.p_type == PT_GNU_RELRO) {
      Query->readOnlyAfterLoad.push_back (R);
    }
  }
  return 1;
}

// Ranges minus the holes, in address order.
std::vector<Range> Subtract (std::vector<Range> Ranges, std::vector<Range> Holes)
{
  // The sweep below only moves forward, so it needs the holes sorted by start. For example,
  // [0x1000, 0x5000) with the hole [0x2000, 0x3000) leaves [0x1000, 0x2000) and [0x3000, 0x5000).
  std::sort (Holes.begin (), Holes.end (), [](const Range &A, const Range &B) { return A.start < B.start; });
  std::vector<Range> Out;
  for (const Range &R : Ranges) {
    uintptr_t At = R.start;
    for (const Range &H : Holes) {
      if (H.end <= At || H.start >= R.end) {
        continue;
      }
      if (H.start > At) {
        Out.push_back ({ At, H.start });
      }
      // Taking the maximum keeps the position from moving back when one hole lies inside another.
      At = std::max (At, H.end);
    }
    if (At < R.end) {
      Out.push_back ({ At, R.end });
    }
  }
  return Out;
}

}  // namespace

// One image kept mapped, and its writable memory as the first load left it.
struct LoadedImageCopy {
  void                               *handle = nullptr;
  int                                fd = -1;
  struct Copy {
    Range                 range;
    std::vector<uint8_t>  bytes;   // the range's bytes start at bytes[skew], aligned as the range
    size_t                skew;
  };
  std::vector<Copy> initial;

  // Valid only while the image stays mapped at the same addresses. Constructors do not run again;
  // the bytes already hold what they left behind.
  void Restore () const
  {
    for (const Copy &C : initial) {
      CopyRaw (reinterpret_cast<uint8_t *>(C.range.start), C.bytes.data () + C.skew, C.range.end - C.range.start);
    }
  }
};

namespace {

std::map<std::string, std::unique_ptr<LoadedImageCopy>> &KeptImages ()
{
  static std::map<std::string, std::unique_ptr<LoadedImageCopy>> Images;
  return Images;
}

// Has to run right after dlopen, before any code of the module is called, because whatever the
// globals hold now is what every later load starts from.
void Snapshot (LoadedImageCopy &Copy)
{
  link_map *Map = nullptr;
  if (dlinfo (Copy.handle, RTLD_DI_LINKMAP, &Map) != 0 || Map == nullptr) {
    throw PlatformError ("cannot find the segments of a kept module image");
  }
  PhdrQuery Query{ static_cast<uintptr_t>(Map->l_addr), {}, {} };
  dl_iterate_phdr (CollectSegments, &Query);
  std::vector<Range> Holes = Query.readOnlyAfterLoad;
  for (const Range &R : CounterSections (Copy.fd, Query.base)) {
    Holes.push_back (R);
  }
  for (const Range &R : Subtract (Query.writable, Holes)) {
    LoadedImageCopy::Copy C{ R, std::vector<uint8_t> (R.end - R.start + 8), 0 };
    // Gives the buffer the same offset within 8 bytes as the range, so that CopyRaw can use words.
    // A range starting at an address ending in 3 and a buffer on an 8-byte boundary give a skew of
    // 3. The skew is at most 7, which the 8 spare bytes cover.
    C.skew = (R.start - reinterpret_cast<uintptr_t>(C.bytes.data ())) % 8;
    CopyRaw (C.bytes.data () + C.skew, reinterpret_cast<const uint8_t *>(R.start), R.end - R.start);
    // Moving hands over the heap buffer itself, so its address, and with it the skew, stays right.
    Copy.initial.push_back (std::move (C));
  }
}

}  // namespace

void Module::KeepImagesLoaded ()
{
  gKeepLoaded = true;
}

Module::Module (const std::string &Path, const std::string &Name) : mName (Name)
{
  if (gKeepLoaded) {
    // Keyed by path, not by module name. A first load leaves a null entry here, which is filled
    // only after the snapshot succeeds, so a failed load is tried again next time.
    auto &Kept = KeptImages ()[Path];
    if (Kept) {
      Kept->Restore ();
      mHandle = Kept->handle;
      mKept   = Kept.get ();
      SetRange ();
      return;
    }
  }
  const int Source = open (Path.c_str (), O_RDONLY | O_CLOEXEC);
  if (Source < 0) {
    throw PlatformError ("cannot open module image " + Path);
  }
  if (gKeepLoaded) {
    // Loaded once, from the file itself, so that reports name its symbols.
    mHandle = dlopen (Path.c_str (), RTLD_NOW | RTLD_LOCAL);
    if (mHandle == nullptr) {
      close (Source);
      throw PlatformError (std::string ("cannot load module ") + Name + ": " + dlerror ());
    }
    auto Copy    = std::make_unique<LoadedImageCopy> ();
    Copy->handle = mHandle;
    Copy->fd     = Source;
    Snapshot (*Copy);
    // Taken before the move, which empties the local pointer; the object itself stays where it is.
    mKept = Copy.get ();
    KeptImages ()[Path] = std::move (Copy);
    SetRange ();
    return;
  }
  struct stat Info{};
  fstat (Source, &Info);
  // The dynamic linker returns the existing mapping for a file it has already loaded. A new memory
  // file is a different file to it, so each load gets its own globals.
  mFd = memfd_create (Name.c_str (), MFD_CLOEXEC);
  off_t Offset = 0;
  const ssize_t Copied = mFd < 0 ? -1 : sendfile (mFd, Source, &Offset, static_cast<size_t>(Info.st_size));
  close (Source);
  // One test covers a failed memfd_create, a failed sendfile and a short copy, since the first two
  // give -1.
  if (Copied != Info.st_size) {
    throw PlatformError ("cannot copy module image " + Path);
  }
  const std::string FdPath = "/proc/self/fd/" + std::to_string (mFd);
  mHandle = dlopen (FdPath.c_str (), RTLD_NOW | RTLD_LOCAL);
  if (mHandle == nullptr) {
    throw PlatformError (std::string ("cannot load module ") + Name + ": " + dlerror ());
  }
  SetRange ();
}

// The image's range: the loaded segments of the object the handle names.
void Module::SetRange ()
{
  struct link_map *Map = nullptr;
  if (dlinfo (mHandle, RTLD_DI_LINKMAP, &Map) == 0 && Map != nullptr) {
    struct Search {
      ElfW (Addr)  base;
      uintptr_t    first;
      uintptr_t    last;
    } Found{ Map->l_addr, UINTPTR_MAX, 0 };
    dl_iterate_phdr ([](struct dl_phdr_info *Info, size_t, void *Data) {
      auto *S = static_cast<Search *>(Data);
      if (Info->dlpi_addr != S->base) {
        return 0;
      }
      for (ElfW (Half) I = 0; I < Info->dlpi_phnum; I++) {
        if (Info->dlpi_phdr[I].p_type == PT_LOAD) {
          const uintptr_t Start = Info->dlpi_addr + Info->dlpi_phdr[I].p_vaddr;
          S->first = std::min (S->first, Start);
          S->last  = std::max (S->last, static_cast<uintptr_t>(Start + Info->dlpi_phdr[I].p_memsz));
        }
      }
      return 1;
    }, &Found);
    // If no segment was found the members stay 0, and Contains is then false for every address.
    if (Found.last != 0) {
      mFirst = Found.first;
      mLast  = Found.last;
    }
  }
}

bool Module::Contains (const void *Address) const
{
  const auto Value = reinterpret_cast<uintptr_t>(Address);
  return Value >= mFirst && Value < mLast;
}

Module::~Module ()
{
  if (mKept != nullptr) {
    return;
  }
  if (mHandle != nullptr) {
    dlclose (mHandle);
    // A boot must start from a fresh image. An image that dlclose leaves
    // mapped (a STB_GNU_UNIQUE symbol pins it, say) would be found again by
    // the next boot's dlopen of the same /proc/self/fd name, globals and all.
    const std::string FdPath = "/proc/self/fd/" + std::to_string (mFd);
    if (mFd >= 0 && dlopen (FdPath.c_str (), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD) != nullptr) {
      std::fprintf (stderr, "platform: module image %s stays loaded after its boot\n", mName.c_str ());
      std::abort ();
    }
  }
  if (mFd >= 0) {
    close (mFd);
  }
}

void *Module::Symbol (const char *SymbolName) const
{
  void *Address = dlsym (mHandle, SymbolName);
  if (Address == nullptr) {
    throw PlatformError (mName + " has no symbol " + SymbolName);
  }
  return Address;
}

// Throws, through Symbol, when the image has no such entry point; returns null only when dladdr
// cannot place the address.
const void *Module::Base () const
{
  Dl_info Info{};
  return dladdr (Symbol ("_ModuleEntryPoint"), &Info) != 0 ? Info.dli_fbase : nullptr;
}

}  // namespace vk::platform
