#include "OsRequests.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "Commands.h"
#include "UpdateResult.h"

#include <VkFlashNames.h>

extern "C" {
#include <Guid/SecureFlashResult.h>
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vk::platform::Bytes;
using vk::platform::Machine;

// Where the operating system mounts what the requester works on; the
// session's folders are laid out under one temporary root the same way, and
// the root is taken out of what the requester says.
constexpr char kEspMount[]      = "boot/efi";
constexpr char kEfivarfsMount[] = "sys/firmware/efi/efivars";
constexpr char kImageFolder[]   = "root";
constexpr size_t kGuidChars     = 36;

// A temporary root for one session, removed with it.
class SessionRoot {
public:
  SessionRoot ()
  {
    std::string Pattern = (fs::temp_directory_path () / "vkflash-os-XXXXXX").string ();
    if (mkdtemp (Pattern.data ()) == nullptr) {
      throw std::runtime_error ("cannot make a folder for the operating system's requests under " + fs::temp_directory_path ().string ());
    }
    mPath = Pattern;
  }
  ~SessionRoot ()
  {
    std::error_code Ignored;
    fs::remove_all (mPath, Ignored);
  }
  const fs::path &Path () const { return mPath; }

private:
  fs::path  mPath;
};

void WriteFile (const fs::path &Path, const Bytes &Data)
{
  fs::create_directories (Path.parent_path ());
  std::ofstream Out (Path, std::ios::binary | std::ios::trunc);
  Out.write (reinterpret_cast<const char *>(Data.data ()), static_cast<std::streamsize>(Data.size ()));
  if (!Out) {
    throw std::runtime_error ("cannot write " + Path.string ());
  }
}

Bytes ReadFile (const fs::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return Bytes (std::istreambuf_iterator<char> (In), {});
}

std::string Lower (std::string Text)
{
  for (char &C : Text) {
    C = static_cast<char>(std::tolower (static_cast<unsigned char>(C)));
  }
  return Text;
}

// The names are ASCII as far as the driver and the requester go; wider
// characters are kept as they come.
std::string Narrow (const std::u16string &Name)
{
  std::string Out;
  for (char16_t C : Name) {
    Out.push_back (static_cast<char>(C));
  }
  return Out;
}

std::u16string Widen (const std::string &Name)
{
  return std::u16string (Name.begin (), Name.end ());
}

std::string FileName (const std::u16string &Name, const EFI_GUID &Guid)
{
  return Narrow (Name) + "-" + Lower (vk::platform::GuidToString (Guid));
}

// A volume's path ("EFI\Velkor\vkflash.bin", either separator) as a relative path.
fs::path HostPath (const std::string &VolumePath)
{
  fs::path Out;
  std::string Part;
  for (char C : VolumePath + "\\") {
    if (C == '\\' || C == '/') {
      if (!Part.empty ()) {
        Out /= Part;
      }
      Part.clear ();
    } else {
      Part.push_back (C);
    }
  }
  return Out;
}

std::string VolumePath (const fs::path &Relative)
{
  std::string Out;
  for (const auto &Part : Relative) {
    Out += (Out.empty () ? "" : "\\") + Part.string ();
  }
  return Out;
}

// The variables efivarfs shows at runtime: those with runtime access.
void ExportVariables (const Machine &M, const fs::path &Folder)
{
  fs::create_directories (Folder);
  for (const auto &[Key, V] : M.variables.All ()) {
    if ((V.attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0) {
      continue;
    }
    Bytes Content (4);
    for (int Shift = 0; Shift < 32; Shift += 8) {
      Content[Shift / 8] = static_cast<uint8_t>(V.attributes >> Shift);
    }
    Content.insert (Content.end (), V.data.begin (), V.data.end ());
    WriteFile (Folder / FileName (Key.second, Key.first), Content);
  }
}

// What the requester left in the efivarfs folder goes back through
// SetVariable at runtime, a change at a time, as efivarfs passes it on.
void ImportVariables (Machine &M, const fs::path &Folder, json &Changes)
{
  struct Found {
    EFI_GUID        guid;
    std::u16string  name;
    uint32_t        attributes;
    Bytes           data;
  };
  std::vector<Found> After;
  for (const auto &Entry : fs::directory_iterator (Folder)) {
    const std::string Name = Entry.path ().filename ().string ();
    EFI_GUID Guid{};
    const Bytes Content = ReadFile (Entry.path ());
    if (!Entry.is_regular_file () || Name.size () < kGuidChars + 2 || Name[Name.size () - kGuidChars - 1] != '-'
        || !vk::platform::GuidFromString (Name.substr (Name.size () - kGuidChars), Guid) || Content.size () < 4) {
      Changes.push_back ({ { "variable", Name }, { "change", "ignored" }, { "why", "not a variable file of efivarfs" } });
      continue;
    }
    const uint32_t Attributes = Content[0] | Content[1] << 8 | Content[2] << 16 | static_cast<uint32_t>(Content[3]) << 24;
    After.push_back ({ Guid, Widen (Name.substr (0, Name.size () - kGuidChars - 1)), Attributes, Bytes (Content.begin () + 4, Content.end ()) });
  }
  const bool WasRuntime = M.variables.runtimeOnly;
  M.variables.runtimeOnly = true;
  auto Set = [&](const char *Change, const EFI_GUID &Guid, const std::u16string &Name, uint32_t Attributes, const Bytes &Data) {
    const std::u16string Terminated = Name + u'\0';
    const EFI_STATUS Status = M.variables.Set (reinterpret_cast<const CHAR16 *>(Terminated.c_str ()), &Guid, Attributes, Data.size (),
                                               Data.empty () ? nullptr : Data.data ());
    Changes.push_back ({ { "variable", Narrow (Name) }, { "guid", vk::platform::GuidToString (Guid) }, { "change", Change },
                         { "status", vk::platform::StatusName (Status) } });
  };
  // Deletions: the variables the folder no longer shows (efivarfs deletes
  // with the variable's own attributes and no data).
  std::vector<std::pair<vk::platform::VariableKey, uint32_t>> Gone;
  for (const auto &[Key, V] : M.variables.All ()) {
    const bool Kept = std::any_of (After.begin (), After.end (), [&](const Found &F) {
      return vk::platform::SameGuid (F.guid, Key.first) && F.name == Key.second;
    });
    if ((V.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && !Kept) {
      Gone.emplace_back (Key, V.attributes);
    }
  }
  for (const auto &[Key, Attributes] : Gone) {
    Set ("deleted", Key.first, Key.second, Attributes, {});
  }
  for (const Found &F : After) {
    const vk::platform::Variable *Now = M.variables.Find (F.guid, F.name);
    if (Now == nullptr || Now->attributes != F.attributes || Now->data != F.data) {
      Set (Now == nullptr ? "created" : "written", F.guid, F.name, F.attributes, F.data);
    }
  }
  M.variables.runtimeOnly = WasRuntime;
}

void ExportVolume (const vk::platform::FileSystemSpec &Volume, const fs::path &Folder)
{
  fs::create_directories (Folder);
  for (const vk::platform::FileSpec &File : Volume.files) {
    WriteFile (Folder / HostPath (File.path), File.data);
  }
}

// FAT names are case-insensitive: a file the requester rewrote keeps its
// entry (and attributes); a new one is an archive file, as FAT makes it.
void ImportVolume (vk::platform::FileSystemSpec &Volume, const fs::path &Folder, json &Changes)
{
  std::vector<std::pair<std::string, Bytes>> After;
  for (const auto &Entry : fs::recursive_directory_iterator (Folder)) {
    if (Entry.is_regular_file ()) {
      After.emplace_back (VolumePath (fs::relative (Entry.path (), Folder)), ReadFile (Entry.path ()));
    }
  }
  auto Same = [](const std::string &A, const std::string &B) { return Lower (VolumePath (HostPath (A))) == Lower (B); };
  for (auto It = Volume.files.begin (); It != Volume.files.end ();) {
    const bool Kept = std::any_of (After.begin (), After.end (), [&](const auto &F) { return Same (It->path, F.first); });
    if (!Kept) {
      Changes.push_back ({ { "file", It->path }, { "change", "removed" } });
      It = Volume.files.erase (It);
    } else {
      ++It;
    }
  }
  for (auto &[Path, Data] : After) {
    auto It = std::find_if (Volume.files.begin (), Volume.files.end (), [&](const vk::platform::FileSpec &F) { return Same (F.path, Path); });
    if (It == Volume.files.end ()) {
      Volume.files.push_back (vk::platform::FileSpec{ Path, Data });
      Changes.push_back ({ { "file", Path }, { "change", "created" }, { "size", Data.size () } });
    } else if (It->data != Data || It->reportedSize) {
      It->data = Data;
      It->reportedSize.reset ();
      Changes.push_back ({ { "file", It->path }, { "change", "written" }, { "size", Data.size () } });
    }
  }
}

// The requester's words with the session's root taken out, so that they
// name the folders as the operating system mounts them.
void Unroot (json &Value, const std::string &Root)
{
  if (Value.is_string ()) {
    std::string Text = Value.get<std::string> ();
    for (size_t At = Text.find (Root); At != std::string::npos; At = Text.find (Root, At)) {
      Text.erase (At, Root.size ());
    }
    Value = Text;
  } else if (Value.is_structured ()) {
    for (auto &Item : Value) {
      Unroot (Item, Root);
    }
  }
}

}  // namespace

void RunOsRequests (const vk::platform::BootPlan &Plan, Machine &M, json &Boot)
{
  json &Os = Boot["os"];
  const std::string Ended = Boot.value ("ended_by", "");
  if (Ended != "returned") {
    Os = { { "ran", false }, { "why", "the boot ended (" + Ended + ") before the operating system ran" } };
    return;
  }
  const SessionRoot Root;
  const fs::path Esp  = Root.Path () / kEspMount;
  const fs::path Vars = Root.Path () / kEfivarfsMount;
  if (!M.fileSystems.empty ()) {
    ExportVolume (M.fileSystems.front (), Esp);
  }
  ExportVariables (M, Vars);

  vk::request::Settings Where;
  Where.esp       = Esp.string ();
  Where.efivarfs  = Vars.string ();
  Where.mountInfo = (Root.Path () / "mountinfo").string ();
  json Requests = json::array ();
  for (const vk::platform::OsRequest &Request : Plan.os) {
    vk::request::Answer A;
    if (Request.command == "stage") {
      const fs::path Image = Root.Path () / kImageFolder / Request.imageName;
      WriteFile (Image, Request.image);
      A = vk::request::Stage (Where, Image.string ());
    } else if (Request.command == "status") {
      A = vk::request::Status (Where);
    } else {
      A = vk::request::Cancel (Where);
    }
    json Entry = { { "request", Request.command }, { "exit", A.exit }, { "state", A.json.value ("state", "") }, { "answer", A.json },
                   { "text", A.text } };
    if (!A.error.empty ()) {
      Entry["error"] = A.error;
    }
    Unroot (Entry, Root.Path ().string ());
    Requests.push_back (std::move (Entry));
  }

  json Changes = json::array ();
  if (!M.fileSystems.empty ()) {
    ImportVolume (M.fileSystems.front (), Esp, Changes);
  }
  ImportVariables (M, Vars, Changes);
  Os = { { "ran", true }, { "requests", Requests }, { "changes", Changes } };
}

void AddUpdateResult (json &Boot)
{
  const std::string Guid = vk::platform::GuidToString (gSecureFlashResultGuid);
  for (const auto &V : Boot.value ("variables", json::array ())) {
    if (V.value ("name", "") != vk::names::kSecureFlashResultUtf8 || V.value ("guid", "") != Guid) {
      continue;
    }
    vk::request::VariableRead Read;
    Read.outcome    = vk::request::VariableRead::Outcome::kRead;
    Read.attributes = V.value ("attributes", 0u);
    if (!vk::platform::FromHex (V.value ("data", ""), Read.data)) {
      continue;
    }
    json Result = vk::request::UpdateResultJson (Read);
    // Whether this boot's run wrote it, or it is an earlier boot's.
    bool Written = false;
    for (const auto &Call : Boot.value ("variable_calls", json::array ())) {
      Written = Written
                || (Call.value ("call", "") == "SetVariable" && Call.value ("name", "") == vk::names::kSecureFlashResultUtf8
                    && Call.value ("status", "") == "EFI_SUCCESS");
    }
    Result["written_in_this_boot"] = Written;
    Result["text"] = vk::request::UpdateResultText (Read);
    Boot["update_result"] = Result;
  }
}
