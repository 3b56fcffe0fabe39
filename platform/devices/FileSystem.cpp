// Simple-file-system volumes with FAT-like semantics, modelled on what the
// UEFI specification and EDK II's FAT driver do: case-insensitive paths below
// a root directory, attributes that may be changed through a handle opened
// for reading, and name or size changes, writes and deletion only through a
// handle opened for writing.
#include "FileSystem.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "core/Boot.h"
#include "core/Machine.h"

extern "C" {
#include <Guid/FileInfo.h>
#include <Guid/FileSystemInfo.h>
#include <Protocol/SimpleFileSystem.h>
}

namespace vk::platform {

namespace {

// One installed volume. It holds only its index, not its files: OpenVolume gets back here from the
// protocol pointer, and each call then reaches the machine's own file list through SpecOf, so
// changes outlast the boot.
struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL  protocol;  // first, so This finds the volume
  size_t                           index = 0;
};

// The state of one Open. The file is named by path and not by a pointer to its FileSpec, because
// creating or deleting a file shifts the list that holds it. Each call looks the file up again, so
// one deleted through another handle is simply not found.
struct Handle {
  EFI_FILE_PROTOCOL  protocol;  // first, so This finds the handle
  Volume             *volume = nullptr;
  std::string        path;      // normalised, "" for the root directory
  bool               directory = false;
  // The OpenMode bits as passed to Open; writing, deleting and resizing test the write bit here.
  uint64_t           mode = 0;
  // Byte offset of the next read or write; SetPosition may place it past the end of the file.
  uint64_t           position = 0;
  // Cleared by Close and Delete, after which Live refuses the handle.
  bool               open = true;
};

// Returns a reference into the active boot's machine, so edits made through it persist; at ()
// throws when the index is out of range.
FileSystemSpec &SpecOf (const Volume &V)
{
  return Boot::Active ().machine.fileSystems.at (V.index);
}

// Folds byte by byte, so in the default C locale only ASCII letters lose their case. The lambda
// takes unsigned char because tolower is undefined for negative values.
std::string Lower (std::string Text)
{
  std::transform (Text.begin (), Text.end (), Text.begin (), [](unsigned char C) { return static_cast<char>(std::tolower (C)); });
  return Text;
}

// Joins Name onto the directory Base, resolving "." and ".."; false when the
// path climbs above the root.
bool Resolve (const std::string &Base, const std::string &Name, std::string &Out)
{
  // Both Split calls work on this one stack, so ".." in Name can remove parts that came from Base:
  // "EFI\Boot" with "..\x.bin" gives EFI, Boot, then EFI, then EFI, x.bin, hence "EFI\x.bin".
  std::vector<std::string> Parts;
  auto Split = [&](const std::string &Path) {
    size_t Start = 0;
    // The bound includes size () so that the last part, which has no backslash after it, is
    // handled too; End is then size () and Start moves past it, which ends the loop. Empty parts
    // from leading or doubled backslashes are dropped.
    while (Start <= Path.size ()) {
      const size_t End = std::min (Path.find ('\\', Start), Path.size ());
      const std::string Part = Path.substr (Start, End - Start);
      if (Part == "..") {
        if (Parts.empty ()) {
          return false;
        }
        Parts.pop_back ();
      } else if (!Part.empty () && Part != ".") {
        Parts.push_back (Part);
      }
      Start = End + 1;
    }
    return true;
  };
  // A Name with a leading backslash skips Base and so starts at the root. On failure Out is left
  // untouched, which FileOpen relies on for its log entry.
  if (!(Name.starts_with ('\\') || Split (Base)) || !Split (Name)) {
    return false;
  }
  Out.clear ();
  for (const std::string &Part : Parts) {
    Out += (Out.empty () ? "" : "\\") + Part;
  }
  return true;
}

// Brings a path from the machine's description into the form handles use, so "\EFI\a.bin" becomes
// "EFI\a.bin". A path that climbs above the root comes back unchanged.
std::string Normalised (const std::string &Path)
{
  std::string Out;
  return Resolve ("", Path, Out) ? Out : Path;
}

// Path must already be normalised, as only its case is folded here. With duplicate paths the first
// entry wins. The pointer is good only until a file is added to or removed from the volume.
FileSpec *FindFile (const Volume &V, const std::string &Path)
{
  for (FileSpec &File : SpecOf (V).files) {
    if (Lower (Normalised (File.path)) == Lower (Path)) {
      return &File;
    }
  }
  return nullptr;
}

// Directories are not stored: one exists as long as some file lies below it, and it vanishes with
// its last file. The root always exists.
bool IsDirectory (const Volume &V, const std::string &Path)
{
  if (Path.empty ()) {
    return true;
  }
  // The trailing backslash keeps "EFI" from matching a file such as "EFIX\a.bin".
  const std::string Prefix = Lower (Path) + "\\";
  for (const FileSpec &File : SpecOf (V).files) {
    if (Lower (Normalised (File.path)).starts_with (Prefix)) {
      return true;
    }
  }
  return false;
}

// The size shown to callers, which reportedSize can make differ from the bytes held. FileRead goes
// by the real data instead.
uint64_t SizeOf (const FileSpec &File)
{
  return File.reportedSize.value_or (File.data.size ());
}

// Adds one entry to the file_calls record. Extra carries fields particular to the call; the four
// keys set here replace any of the same name.
void Note (const Handle &H, const char *Call, EFI_STATUS Status, nlohmann::json Extra = nlohmann::json::object ())
{
  Extra["call"]   = Call;
  Extra["volume"] = H.volume->index;
  Extra["path"]   = H.path;
  Extra["status"] = StatusName (Status);
  Boot::Active ().record.List ("file_calls").push_back (std::move (Extra));
}

// The handle behind This, or null (and a platform error) for a closed one.
Handle *Live (EFI_FILE_PROTOCOL *This, const char *Call)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  auto *H = reinterpret_cast<Handle *>(This);
  // The open flag of a closed handle can still be read because the boot keeps every handle in its
  // owned list.
  if (H == nullptr || !H->open) {
    Bt.record.List ("platform_errors").push_back (std::string (Call) + " on a file handle that is closed");
    return nullptr;
  }
  return H;
}

// Declared ahead because NewHandle fills the protocol table with these functions, while FileOpen
// itself calls NewHandle.
EFI_STATUS EFIAPI FileOpen (EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64);
EFI_STATUS EFIAPI FileClose (EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FileDelete (EFI_FILE_PROTOCOL *);
EFI_STATUS EFIAPI FileRead (EFI_FILE_PROTOCOL *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileWrite (EFI_FILE_PROTOCOL *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileGetPosition (EFI_FILE_PROTOCOL *, UINT64 *);
EFI_STATUS EFIAPI FileSetPosition (EFI_FILE_PROTOCOL *, UINT64);
EFI_STATUS EFIAPI FileGetInfo (EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN *, VOID *);
EFI_STATUS EFIAPI FileSetInfo (EFI_FILE_PROTOCOL *, EFI_GUID *, UINTN, VOID *);
EFI_STATUS EFIAPI FileFlush (EFI_FILE_PROTOCOL *);

// Makes an open handle at position 0. It does not check that Path exists or that Mode is allowed;
// callers do that first. The returned pointer belongs to the boot and must not be freed.
Handle *NewHandle (Volume *V, const std::string &Path, bool Directory, uint64_t Mode)
{
  auto H = std::make_shared<Handle> ();
  H->protocol.Revision    = EFI_FILE_PROTOCOL_REVISION;
  H->protocol.Open        = FileOpen;
  H->protocol.Close       = FileClose;
  H->protocol.Delete      = FileDelete;
  H->protocol.Read        = FileRead;
  H->protocol.Write       = FileWrite;
  H->protocol.GetPosition = FileGetPosition;
  H->protocol.SetPosition = FileSetPosition;
  H->protocol.GetInfo     = FileGetInfo;
  H->protocol.SetInfo     = FileSetInfo;
  H->protocol.Flush       = FileFlush;
  H->volume    = V;
  H->path      = Path;
  H->directory = Directory;
  H->mode      = Mode;
  // Handles live until the boot ends, so a call on a closed one is caught
  // instead of touching freed memory.
  Boot::Active ().owned.push_back (H);
  return H.get ();
}

EFI_STATUS EFIAPI OpenVolume (EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root)
{
  Boot &Bt = Boot::Active ();
  Bt.Enter ();
  auto *V = reinterpret_cast<Volume *>(This);
  EFI_STATUS Status = EFI_SUCCESS;
  // Fault injection is consulted last, so a call refused for its arguments or for missing media
  // does not reach it. Root is written on success only.
  if (Root == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (SpecOf (*V).noMedia) {
    Status = EFI_NO_MEDIA;
  } else if (auto Fail = Bt.faults.Check ("OpenVolume")) {
    Status = *Fail;
  } else {
    *Root = &NewHandle (V, "", true, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)->protocol;
  }
  Bt.record.List ("file_calls").push_back ({ { "call", "OpenVolume" }, { "volume", V->index }, { "status", StatusName (Status) } });
  return Status;
}

EFI_STATUS EFIAPI FileOpen (EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **New, CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes)
{
  Handle *H = Live (This, "Open");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Boot &Bt = Boot::Active ();
  const std::string Name = FileName != nullptr ? Utf16ToUtf8 (FileName) : std::string ();
  std::string Path;
  EFI_STATUS Status = EFI_SUCCESS;
  const bool Write = (OpenMode & EFI_FILE_MODE_WRITE) != 0;
  // Only read, read/write and read/write/create are accepted, so create without write is refused,
  // as are unknown attribute bits.
  if (New == nullptr || FileName == nullptr
      || (OpenMode != EFI_FILE_MODE_READ && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE)
          && OpenMode != (EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE))
      || (Attributes & ~EFI_FILE_VALID_ATTR) != 0)
  {
    Status = EFI_INVALID_PARAMETER;
  } else if (H->directory ? !Resolve (H->path, Name, Path) : true) {
    // Reached when the name climbs above the root, and also for any open relative to a plain file,
    // where Resolve is not even tried.
    Status = EFI_NOT_FOUND;
  } else if (auto Fail = Bt.faults.Check ("FileOpen")) {
    Status = *Fail;
  } else if (FileSpec *File = FindFile (*H->volume, Path)) {
    // A read-only file still opens for reading. An existing file opened with the create bit is
    // opened as it is, with its data kept and Attributes ignored.
    if (Write && (File->attributes & EFI_FILE_READ_ONLY) != 0) {
      Status = EFI_ACCESS_DENIED;
    } else {
      *New = &NewHandle (H->volume, Path, false, OpenMode)->protocol;
    }
  } else if (IsDirectory (*H->volume, Path)) {
    *New = &NewHandle (H->volume, Path, true, OpenMode)->protocol;
  } else if ((OpenMode & EFI_FILE_MODE_CREATE) != 0 && (Attributes & EFI_FILE_DIRECTORY) == 0) {
    // The new file starts empty, with the archive bit added. No parent entry is needed, since
    // directories follow from file paths. The list may reallocate here, so FileSpec pointers taken
    // earlier become invalid.
    SpecOf (*H->volume).files.push_back (FileSpec{ Path, {}, Attributes | EFI_FILE_ARCHIVE, std::nullopt });
    *New = &NewHandle (H->volume, Path, false, OpenMode)->protocol;
  } else {
    Status = EFI_NOT_FOUND;
  }
  // Path is empty when the arguments were refused, the name did not resolve or it named the root;
  // the name as given is logged then.
  Bt.record.List ("file_calls").push_back ({ { "call", "Open" }, { "volume", H->volume->index }, { "path", Path.empty () ? Name : Path },
                                             { "mode", OpenMode }, { "status", StatusName (Status) } });
  return Status;
}

EFI_STATUS EFIAPI FileClose (EFI_FILE_PROTOCOL *This)
{
  Handle *H = Live (This, "Close");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Nothing needs writing out, as FileWrite stores straight into the machine's data.
  H->open = false;
  Note (*H, "Close", EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileDelete (EFI_FILE_PROTOCOL *This)
{
  Handle *H = Live (This, "Delete");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Delete closes the handle whatever happens.
  H->open = false;
  EFI_STATUS Status = EFI_SUCCESS;
  // A directory gives null and so ends in the warning below, as does a file already gone.
  FileSpec *File = H->directory ? nullptr : FindFile (*H->volume, H->path);
  if (File == nullptr || (H->mode & EFI_FILE_MODE_WRITE) == 0 || (File->attributes & EFI_FILE_READ_ONLY) != 0) {
    // This is a warning code, not an error, so EFI_ERROR () is false for it; a caller must compare
    // the status to notice that the file is still there.
    Status = EFI_WARN_DELETE_FAILURE;
  } else if (auto Fail = Boot::Active ().faults.Check ("FileDelete")) {
    Status = *Fail;
  } else {
    auto &Files = SpecOf (*H->volume).files;
    // The pointer difference is the file's index in the list. File dangles after the erase, so
    // nothing below may use it.
    Files.erase (Files.begin () + (File - Files.data ()));
  }
  Note (*H, "Delete", Status);
  return Status;
}

EFI_STATUS EFIAPI FileRead (EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer)
{
  Handle *H = Live (This, "Read");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Saved now because a successful read overwrites *BufferSize with the count delivered, and the
  // record needs both.
  const uint64_t Requested = BufferSize != nullptr ? *BufferSize : 0;
  EFI_STATUS Status = EFI_SUCCESS;
  uint64_t Count = 0;
  FileSpec *File = H->directory ? nullptr : FindFile (*H->volume, H->path);
  // A null buffer is accepted for a read of zero bytes.
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (H->directory) {
    // Directory listings are not modelled: nothing here reads them.
    Status = EFI_UNSUPPORTED;
  } else if (File == nullptr) {
    // The file was deleted through another handle after this one was opened.
    Status = EFI_DEVICE_ERROR;
  } else if (auto Fail = Boot::Active ().faults.Check ("FileRead", Requested)) {
    Status = *Fail;
  } else if (H->position > File->data.size ()) {
    // Only a position beyond the end is an error; exactly at the end, the read succeeds with zero
    // bytes.
    Status = EFI_DEVICE_ERROR;
  } else {
    // With 10 bytes of data, position 8 and a request for 4, Count is 2 and the position becomes
    // 10; the next read returns 0 bytes, which marks the end of the file.
    Count = std::min<uint64_t>(*BufferSize, File->data.size () - H->position);
    if (Count != 0) {
      std::memcpy (Buffer, File->data.data () + H->position, Count);
    }
    H->position += Count;
    *BufferSize = Count;
  }
  nlohmann::json Extra = { { "requested", Requested }, { "bytes", Count }, { "buffer", reinterpret_cast<uintptr_t>(Buffer) } };
  if (File != nullptr) {
    Extra["file_size"] = SizeOf (*File);
  }
  Note (*H, "Read", Status, std::move (Extra));
  return Status;
}

EFI_STATUS EFIAPI FileWrite (EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer)
{
  Handle *H = Live (This, "Write");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  FileSpec *File = H->directory ? nullptr : FindFile (*H->volume, H->path);
  if (BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
    Status = EFI_INVALID_PARAMETER;
  } else if (H->directory) {
    Status = EFI_UNSUPPORTED;
  } else if (File == nullptr) {
    Status = EFI_DEVICE_ERROR;
  } else if ((H->mode & EFI_FILE_MODE_WRITE) == 0 || (File->attributes & EFI_FILE_READ_ONLY) != 0) {
    // The read-only attribute is tested again on each write, because SetInfo may have set it since
    // the open.
    Status = EFI_ACCESS_DENIED;
  } else if (auto Fail = Boot::Active ().faults.Check ("FileWrite", *BufferSize)) {
    Status = *Fail;
  } else {
    // Grows the file when the write ends past its data; a gap left by SetPosition is filled with
    // zeros. Writing 4 bytes at position 20 of a 10-byte file gives 24 bytes, with 10 to 19 zero.
    if (File->data.size () < H->position + *BufferSize) {
      File->data.resize (H->position + *BufferSize);
    }
    if (*BufferSize != 0) {
      std::memcpy (File->data.data () + H->position, Buffer, *BufferSize);
    }
    // From here on the size reported is that of the real data.
    File->reportedSize.reset ();
    H->position += *BufferSize;
  }
  // Logs the bytes asked for, even when the write was refused.
  Note (*H, "Write", Status, { { "bytes", BufferSize != nullptr ? *BufferSize : 0 } });
  return Status;
}

// Unlike most calls here, getting or setting the position and flushing add no file_calls entry.
EFI_STATUS EFIAPI FileGetPosition (EFI_FILE_PROTOCOL *This, UINT64 *Position)
{
  Handle *H = Live (This, "GetPosition");
  if (H == nullptr || Position == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (H->directory) {
    return EFI_UNSUPPORTED;
  }
  *Position = H->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileSetPosition (EFI_FILE_PROTOCOL *This, UINT64 Position)
{
  Handle *H = Live (This, "SetPosition");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (H->directory) {
    // Position 0 is the one seek a directory accepts.
    return Position == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
  const FileSpec *File = FindFile (*H->volume, H->path);
  // MAX_UINT64 means the end of the file, taken from the real data and not from reportedSize.
  // Other positions are stored unchecked: past the end, a read fails and a write extends the file.
  H->position = Position == MAX_UINT64 && File != nullptr ? File->data.size () : Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FileGetInfo (EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN *BufferSize, VOID *Buffer)
{
  Handle *H = Live (This, "GetInfo");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  // Each branch builds its whole reply here, so the size check and the copy at the end serve both
  // information types.
  Bytes Info;
  if (Type == nullptr || BufferSize == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (auto Fail = Boot::Active ().faults.Check ("FileGetInfo", *BufferSize, Type)) {
    Status = *Fail;
  } else if (SameGuid (*Type, gEfiFileInfoGuid)) {
    const FileSpec *File = H->directory ? nullptr : FindFile (*H->volume, H->path);
    // The part after the last backslash: "EFI\a.bin" gives "a.bin", and the root gives an empty
    // name.
    const std::string Leaf = H->path.substr (H->path.find_last_of ('\\') == std::string::npos ? 0 : H->path.find_last_of ('\\') + 1);
    const std::u16string Name = Utf8ToUtf16 (Leaf);
    // The fixed part plus the UTF-16 name with its terminator; "a.bin" adds 6 * 2 = 12 bytes.
    Info.resize (SIZE_OF_EFI_FILE_INFO + (Name.size () + 1) * sizeof (CHAR16));
    EFI_FILE_INFO Fixed{};
    Fixed.Size         = Info.size ();
    Fixed.FileSize     = File != nullptr ? SizeOf (*File) : 0;
    // Rounded up to whole 512-byte sectors: 0 stays 0, 512 stays 512 and 513 becomes 1024.
    Fixed.PhysicalSize = (Fixed.FileSize + 511) / 512 * 512;
    Fixed.Attribute    = File != nullptr ? File->attributes : EFI_FILE_DIRECTORY;
    std::memcpy (Info.data (), &Fixed, SIZE_OF_EFI_FILE_INFO);
    std::memcpy (Info.data () + SIZE_OF_EFI_FILE_INFO, Name.c_str (), (Name.size () + 1) * sizeof (CHAR16));
  } else if (SameGuid (*Type, gEfiFileSystemInfoGuid)) {
    // The extra CHAR16 is the terminator of an empty volume label, left zero by resize.
    Info.resize (SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof (CHAR16));
    EFI_FILE_SYSTEM_INFO Fixed{};
    Fixed.Size       = Info.size ();
    Fixed.VolumeSize = 64ull << 20;
    Fixed.BlockSize  = 512;
    // FreeSpace first sums the bytes in use, then is turned into what remains of the 64 MiB, or 0
    // if the files exceed it.
    for (const FileSpec &File : SpecOf (*H->volume).files) {
      Fixed.FreeSpace += File.data.size ();
    }
    Fixed.FreeSpace = Fixed.VolumeSize > Fixed.FreeSpace ? Fixed.VolumeSize - Fixed.FreeSpace : 0;
    std::memcpy (Info.data (), &Fixed, SIZE_OF_EFI_FILE_SYSTEM_INFO);
  } else {
    Status = EFI_UNSUPPORTED;
  }
  if (!EFI_ERROR (Status)) {
    // The size is tested before the buffer pointer, so the usual probe with size 0 and a null
    // buffer gets EFI_BUFFER_TOO_SMALL. The needed size is stored in *BufferSize in all three
    // outcomes.
    if (*BufferSize < Info.size ()) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else if (Buffer == nullptr) {
      Status = EFI_INVALID_PARAMETER;
    } else {
      std::memcpy (Buffer, Info.data (), Info.size ());
    }
    *BufferSize = Info.size ();
  }
  Note (*H, "GetInfo", Status);
  return Status;
}

EFI_STATUS EFIAPI FileSetInfo (EFI_FILE_PROTOCOL *This, EFI_GUID *Type, UINTN BufferSize, VOID *Buffer)
{
  Handle *H = Live (This, "SetInfo");
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS Status = EFI_SUCCESS;
  FileSpec *File = H->directory ? nullptr : FindFile (*H->volume, H->path);
  EFI_FILE_INFO Fixed{};
  nlohmann::json Extra = nlohmann::json::object ();
  if (Type == nullptr || Buffer == nullptr) {
    Status = EFI_INVALID_PARAMETER;
  } else if (!SameGuid (*Type, gEfiFileInfoGuid)) {
    Status = EFI_UNSUPPORTED;
  } else if (SpecOf (*H->volume).refuseSetInfo) {
    Status = EFI_WRITE_PROTECTED;
  } else if (auto Fail = Boot::Active ().faults.Check ("FileSetInfo", BufferSize, Type)) {
    Status = *Fail;
  } else if (BufferSize < SIZE_OF_EFI_FILE_INFO || (std::memcpy (&Fixed, Buffer, SIZE_OF_EFI_FILE_INFO), Fixed.Size > BufferSize)) {
    // The header is copied out only once BufferSize is known to cover it, then its own Size field
    // must fit in the buffer as well.
    Status = EFI_BAD_BUFFER_SIZE;
  } else if ((Fixed.Attribute & ~EFI_FILE_VALID_ATTR) != 0) {
    Status = EFI_INVALID_PARAMETER;
  } else if (File == nullptr) {
    // Renaming or changing a directory is not modelled.
    Status = EFI_ACCESS_DENIED;
  } else if ((Fixed.Attribute & EFI_FILE_DIRECTORY) != 0) {
    Status = EFI_ACCESS_DENIED;
  } else {
    // Taken before the attributes change, so one call cannot both clear read-only and resize the
    // file: the attributes are stored, but the status is EFI_ACCESS_DENIED. The resize then needs
    // a second call.
    const bool ReadOnly = (H->mode & EFI_FILE_MODE_WRITE) == 0 || (File->attributes & EFI_FILE_READ_ONLY) != 0;
    // The attributes are set even through a handle opened for reading.
    File->attributes = Fixed.Attribute | (File->attributes & ~EFI_FILE_VALID_ATTR);
    Extra["attributes"] = File->attributes;
    // Compared with the reported size, so handing back what GetInfo returned with only the
    // attributes edited is no resize and works on a read-only handle.
    if (Fixed.FileSize != SizeOf (*File)) {
      if (ReadOnly) {
        Status = EFI_ACCESS_DENIED;
      } else {
        // Cuts the data off or extends it with zeros; handle positions are not adjusted.
        File->data.resize (Fixed.FileSize);
        File->reportedSize.reset ();
        Extra["size"] = Fixed.FileSize;
      }
    }
  }
  Note (*H, "SetInfo", Status, Extra);
  return Status;
}

EFI_STATUS EFIAPI FileFlush (EFI_FILE_PROTOCOL *This)
{
  return Live (This, "Flush") == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

}  // namespace

namespace {

// Installs the volumes in the machine's order, each with its own handle. The boot owns each Volume
// because the installed protocol pointer points into it.
void InstallVolumes (Boot &Bt)
{
  for (size_t Index = 0; Index < Bt.machine.fileSystems.size (); Index++) {
    auto V = std::make_shared<Volume> ();
    V->protocol.Revision   = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    V->protocol.OpenVolume = OpenVolume;
    V->index               = Index;
    Bt.owned.push_back (V);
    EFI_HANDLE Handle = nullptr;
    Bt.protocols.Install (&Handle, gEfiSimpleFileSystemProtocolGuid, &V->protocol);
  }
}

}  // namespace

void AttachFileSystems (Boot &Bt)
{
  // Without volumesOnConnect the volumes exist from the start; otherwise the handler below creates
  // them at the first connect of kVolumesController.
  if (!Bt.machine.config.volumesOnConnect) {
    InstallVolumes (Bt);
    return;
  }
  // Shared, because the handler outlives this function and copies of it must see the same flag.
  auto Installed = std::make_shared<bool> (false);
  Bt.onConnect.push_back ([&Bt, Installed](const std::string &Path) {
    // The path must match exactly. False means nothing was installed, which includes each connect
    // after the first that did.
    if (*Installed || Path != kVolumesController || Bt.machine.fileSystems.empty ()) {
      return false;
    }
    *Installed = true;
    InstallVolumes (Bt);
    return true;
  });
}

// Gives volumes and files in stored order, with paths as stored rather than normalised and sizes
// as reported to callers.
nlohmann::json FileSystemsJson (const std::vector<FileSystemSpec> &Volumes)
{
  nlohmann::json Result = nlohmann::json::array ();
  for (const FileSystemSpec &V : Volumes) {
    nlohmann::json Files = nlohmann::json::array ();
    for (const FileSpec &File : V.files) {
      Files.push_back ({ { "path", File.path }, { "size", SizeOf (File) }, { "attributes", File.attributes } });
    }
    Result.push_back ({ { "files", Files } });
  }
  return Result;
}

}  // namespace vk::platform
