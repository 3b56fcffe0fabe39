// The scenario reader's core: the checks of one value, the contents of a
// file, a capsule or a variable, and field tables walked by one reader. Each
// device page of the scenario documentation has its own file of tables.
#pragma once

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Scenario.h"
#include "SampleImage.h"

namespace vk::platform::reader {

using nlohmann::json;

// What every reader may need besides the value: where relative file names start.
struct Context {
  std::string baseDir;
};

[[noreturn]] void Fail (const std::string &Path, const std::string &What);
// Refuses every key of Object that is not among Keys.
void Known (const json &Object, const std::string &Path, std::initializer_list<const char *> Keys);

uint64_t Number (const json &Value, const std::string &Path);

// A number that must fit T; a larger one is refused rather than cut short.
template <typename T>
T Narrow (const json &Value, const std::string &Path)
{
  const uint64_t Result = Number (Value, Path);
  if (Result > static_cast<uint64_t>(std::numeric_limits<T>::max ())) {
    Fail (Path, "must be at most " + std::to_string (std::numeric_limits<T>::max ()));
  }
  return static_cast<T>(Result);
}

// Value x Unit, refused when the product does not fit 64 bits.
uint64_t Scaled (const json &Value, const std::string &Path, uint64_t Unit);
bool Flag (const json &Value, const std::string &Path);
std::string Text (const json &Value, const std::string &Path);
EFI_GUID Guid (const json &Value, const std::string &Path);
EFI_STATUS Status (const json &Value, const std::string &Path);
EFI_MEMORY_TYPE MemoryType (const json &Value, const std::string &Path);
std::string DevicePathText (const json &Value, const std::string &Path);
std::vector<std::string> TextList (const json &Value, const std::string &Path);
// 1-based call numbers.
std::vector<uint64_t> Calls (const json &Value, const std::string &Path);

// The largest content a scenario gives a file, a capsule or a variable: more
// than a laptop's flash and update image ever hold.
constexpr uint64_t kMaxContent = 0x4000000;

// A regular file of at most Max bytes, whole. Anything else (a folder, a
// device, a file that keeps growing) is refused at Path.
Bytes ReadCapped (const std::string &File, const std::string &Path, uint64_t Max);
// Bytes from "data" (hex), "file" (a host file), "sample_image" or "fill" + "size" of Object.
Bytes Payload (const json &Object, const std::string &Path, const std::string &BaseDir);

// The first name of Table whose text Value is; otherwise refused with What.
template <typename T, size_t N>
T Pick (const json &Value, const std::string &Path, const std::pair<const char *, T> (&Table)[N], const char *What)
{
  const std::string Name = Text (Value, Path);
  for (const auto &[Key, Result] : Table) {
    if (Name == Key) {
      return Result;
    }
  }
  Fail (Path, What);
}

// A GUID a scenario may give by name.
struct GuidAlias {
  const char      *name;
  const EFI_GUID  *guid;
};

template <size_t N>
const EFI_GUID *Alias (const std::string &Name, const GuidAlias (&Aliases)[N])
{
  for (const GuidAlias &A : Aliases) {
    if (Name == A.name) {
      return A.guid;
    }
  }
  return nullptr;
}

// ---- Field tables ----

// What a field that is not there means.
enum class Absent {
  kSkip,       // nothing: the default stays
  kNull,       // read as null, so a field that must be there is refused as the wrong kind
  kEmptyText,  // read as "", so a choice that must be made is refused with its choices
  kRequired,   // refused with "is required"
};

template <typename T>
using Reader = void (*) (const json &Value, const std::string &Path, T &Target, const Context &Ctx);

// One field of an object: its key and how it is read into T. A field with no
// reader is known and read by a reader of the whole object (a key of its
// contents); one with no name reads the whole object, at its place in order.
template <typename T>
struct Field {
  const char  *name;
  Reader<T>    read   = nullptr;
  Absent       absent = Absent::kSkip;
};

template <typename T, size_t N>
void Check (const json &Object, const std::string &Path, const Field<T> (&Fields)[N])
{
  if (!Object.is_object ()) {
    Fail (Path, "must be an object");
  }
  for (auto &[Key, Value] : Object.items ()) {
    bool Found = false;
    for (const Field<T> &F : Fields) {
      Found = Found || (F.name != nullptr && Key == F.name);
    }
    if (!Found) {
      Fail (Path + "." + Key, "unknown field");
    }
  }
}

// Reads the fields in the table's order (the order of the checks decides which
// of two bad fields is named).
template <typename T, size_t N>
void Read (const json &Object, const std::string &Path, T &Target, const Context &Ctx, const Field<T> (&Fields)[N])
{
  for (const Field<T> &F : Fields) {
    if (F.read == nullptr) {
      continue;
    }
    if (F.name == nullptr) {
      F.read (Object, Path, Target, Ctx);
      continue;
    }
    const std::string P = Path + "." + F.name;
    if (Object.contains (F.name)) {
      F.read (Object[F.name], P, Target, Ctx);
    } else if (F.absent == Absent::kNull) {
      F.read (json (), P, Target, Ctx);
    } else if (F.absent == Absent::kEmptyText) {
      F.read (json (""), P, Target, Ctx);
    } else if (F.absent == Absent::kRequired) {
      Fail (P, "is required");
    }
  }
}

template <typename T, size_t N>
void Walk (const json &Object, const std::string &Path, T &Target, const Context &Ctx, const Field<T> (&Fields)[N])
{
  Check (Object, Path, Fields);
  Read (Object, Path, Target, Ctx, Fields);
}

// ---- Readers of one member, reached through a chain of member pointers ----

template <typename> struct MemberPointer;
template <typename C, typename M> struct MemberPointer<M C::*> {
  using Class = C;
};
template <auto First, auto...> struct FirstClass {
  using Type = typename MemberPointer<decltype (First)>::Class;
};
template <auto... Members> using ClassOf = typename FirstClass<Members...>::Type;

template <typename T>
constexpr T &Member (T &Target)
{
  return Target;
}
template <typename T, typename P, typename... Rest>
constexpr auto &Member (T &Target, P Pointer, Rest... More)
{
  return Member (Target.*Pointer, More...);
}

template <typename T> struct Unwrap { using Type = T; };
template <typename T> struct Unwrap<std::optional<T>> { using Type = T; };
template <auto... Members>
using ValueOf = typename Unwrap<std::remove_reference_t<decltype (Member (std::declval<ClassOf<Members...> &> (), Members...))>>::Type;

// Member = Convert (Value, Path).
template <auto Convert, auto... Members>
void Set (const json &Value, const std::string &Path, ClassOf<Members...> &Target, const Context &)
{
  Member (Target, Members...) = Convert (Value, Path);
}

template <uint64_t Unit>
uint64_t ScaledTo (const json &Value, const std::string &Path)
{
  return Scaled (Value, Path, Unit);
}

template <auto... Members> constexpr auto Int = &Set<Narrow<ValueOf<Members...>>, Members...>;
template <uint64_t Unit, auto... Members> constexpr auto ScaledBy = &Set<ScaledTo<Unit>, Members...>;
template <auto... Members> constexpr auto Bool = &Set<Flag, Members...>;
template <auto... Members> constexpr auto String = &Set<Text, Members...>;
template <auto... Members> constexpr auto GuidOf = &Set<Guid, Members...>;
template <auto... Members> constexpr auto StatusOf = &Set<Status, Members...>;
template <auto... Members> constexpr auto CallsOf = &Set<Calls, Members...>;

template <auto... Members>
void Hex (const json &Value, const std::string &Path, ClassOf<Members...> &Target, const Context &)
{
  if (!FromHex (Text (Value, Path), Member (Target, Members...))) {
    Fail (Path, "must be hex bytes");
  }
}

// The whole object's contents (a table entry with no name).
template <auto... Members>
void Contents (const json &Object, const std::string &Path, ClassOf<Members...> &Target, const Context &Ctx)
{
  Member (Target, Members...) = Payload (Object, Path, Ctx.baseDir);
}

// An object read by a table.
template <typename T, const auto &Fields>
void Walked (const json &Value, const std::string &Path, T &Target, const Context &Ctx)
{
  Walk (Value, Path, Target, Ctx, Fields);
}

// A member read by a reader of its own type.
template <auto Read, auto... Members>
void Into (const json &Value, const std::string &Path, ClassOf<Members...> &Target, const Context &Ctx)
{
  auto &Place = Member (Target, Members...);
  if constexpr (std::is_same_v<std::remove_reference_t<decltype (Place)>, ValueOf<Members...>>) {
    Read (Value, Path, Place, Ctx);
  } else {
    ValueOf<Members...> Item{};
    Read (Value, Path, Item, Ctx);
    Place = std::move (Item);
  }
}

// The elements of an array, each read by Read, in place of Items' default list.
template <auto Read, typename T>
void Elements (const json &Value, const std::string &Path, std::vector<T> &Items, const Context &Ctx)
{
  if (!Value.is_array ()) {
    Fail (Path, "must be an array");
  }
  Items.clear ();
  for (size_t I = 0; I < Value.size (); I++) {
    T Item{};
    Read (Value[I], Path + "[" + std::to_string (I) + "]", Item, Ctx);
    Items.push_back (std::move (Item));
  }
}

template <auto Read, auto... Members>
void List (const json &Value, const std::string &Path, ClassOf<Members...> &Target, const Context &Ctx)
{
  Elements<Read> (Value, Path, Member (Target, Members...), Ctx);
}

// ---- The machine parts of the device pages ----

SampleImageSpec SampleImage (const json &Value, const std::string &Path);

void ReadFileSystems (const json &Value, const std::string &Path, std::vector<FileSystemSpec> &Target, const Context &Ctx);

void ReadEc (const json &Value, const std::string &Path, EcSpec &Target, const Context &Ctx);
void ReadPds (const json &Value, const std::string &Path, std::vector<PdSpec> &Target, const Context &Ctx);
void ReadPcie (const json &Value, const std::string &Path, PciSpec &Target, const Context &Ctx);

void ReadFlash (const json &Value, const std::string &Path, FlashSpec &Target, const Context &Ctx);
void ReadFlashTool (const json &Value, const std::string &Path, FlashToolSpec &Target, const Context &Ctx);

void ReadDisplay (const json &Value, const std::string &Path, DisplaySpec &Target, const Context &Ctx);

void ReadConsoles (const json &Value, const std::string &Path, ConsoleSpec &Target, const Context &Ctx);
void ReadPciFunctions (const json &Value, const std::string &Path, std::vector<PciFunctionSpec> &Target, const Context &Ctx);
void ReadDispatch (const json &Value, const std::string &Path, DispatchSpec &Target, const Context &Ctx);
void ReadTelsi (const json &Value, const std::string &Path, TelsiSpec &Target, const Context &Ctx);
void ReadLockBox (const json &Value, const std::string &Path, LockBoxSpec &Target, const Context &Ctx);

void ReadMachine (const json &Value, const std::string &Path, Scenario &Target, const Context &Ctx);
BootPlan ReadBoot (const json &Value, const std::string &Path, const Context &Ctx);

}  // namespace vk::platform::reader
