/*
 * Turns single JSON values of a scenario into checked C++ values and throws a ScenarioError naming
 * the path of the first one it refuses. Number and Text do the basic checks, and the readers of
 * scaled numbers, names, lists and contents build on them, adding a key or an index to the path as
 * they go down. Payload picks the source of a content and keeps it within kMaxContent. No state is
 * kept between calls, so the readers can be called in any order.
 */
#include "ScenarioReader.h"

#include <filesystem>
#include <fstream>

#include "common/InputFile.h"
#include "devices/DevicePaths.h"

namespace vk::platform::reader {

// Declared noreturn in the header, which is why value-returning functions here can end in a call
// to it without a return statement.
void Fail (const std::string &Path, const std::string &What)
{
  throw ScenarioError (Path + ": " + What);
}

// Refuses unknown keys but does not ask for missing ones; callers test for those. The json type
// keeps its keys sorted, so of two unknown keys the alphabetically first is named.
void Known (const json &Object, const std::string &Path, std::initializer_list<const char *> Keys)
{
  if (!Object.is_object ()) {
    Fail (Path, "must be an object");
  }
  for (auto &[Key, Value] : Object.items ()) {
    bool Found = false;
    for (const char *K : Keys) {
      Found = Found || Key == K;
    }
    if (!Found) {
      Fail (Path + "." + Key, "unknown field");
    }
  }
}

namespace {

// A number a string spells: "0x" (or "0X") and hexadecimal digits, or
// decimal digits as JSON writes a number, without a sign, spaces or a
// leading zero (C would read "020" as octal, JSON refuses 020: neither
// reading is taken).
std::optional<uint64_t> NumberText (const std::string &Text)
{
  // "0x" alone is too short to count as the hexadecimal form and is then refused below for its
  // leading zero.
  const bool HexForm = Text.size () > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const size_t Start = HexForm ? 2 : 0;
  const unsigned Base = HexForm ? 16 : 10;
  // Refuses the empty string and "020" but takes "0". After "0x" leading zeros are fine, so
  // "0x0010" is 16.
  if (Text.size () == Start || (!HexForm && Text.size () > 1 && Text[0] == '0')) {
    return std::nullopt;
  }
  uint64_t Result = 0;
  for (size_t I = Start; I < Text.size (); I++) {
    const char C = Text[I];
    // A character that is no digit of this base becomes Base itself, which the test below refuses;
    // signs and spaces end there too.
    const unsigned Digit = C >= '0' && C <= '9' ? unsigned (C - '0')
                         : HexForm && C >= 'a' && C <= 'f' ? unsigned (C - 'a' + 10)
                         : HexForm && C >= 'A' && C <= 'F' ? unsigned (C - 'A' + 10)
                                                           : Base;
    // Tests for overflow before multiplying. 18446744073709551615 passes, since its last step has
    // 1844674407370955161 on both sides; with a final 6 the limit falls to 1844674407370955160 and
    // the text is refused.
    if (Digit >= Base || Result > (UINT64_MAX - Digit) / Base) {
      return std::nullopt;
    }
    Result = Result * Base + Digit;
  }
  return Result;
}

}  // namespace

uint64_t Number (const json &Value, const std::string &Path)
{
  if (Value.is_number_unsigned ()) {
    return Value.get<uint64_t> ();
  }
  // A json made from a signed C++ integer stays signed even when positive, so it needs this second
  // test. Fractions and 1.0 pass neither and are refused.
  if (Value.is_number_integer () && Value.get<int64_t> () >= 0) {
    return static_cast<uint64_t>(Value.get<int64_t> ());
  }
  if (Value.is_string ()) {
    if (const std::optional<uint64_t> Result = NumberText (Value.get<std::string> ())) {
      return *Result;
    }
  }
  Fail (Path, "must be a non-negative number below 2^64: a JSON number, or a string of decimal digits without a leading zero or of \"0x\" and hex digits");
}

uint64_t Scaled (const json &Value, const std::string &Path, uint64_t Unit)
{
  const uint64_t Result = Number (Value, Path);
  // Dividing first avoids the overflow it looks for, so Unit must not be zero. With a Unit of 1024
  // the largest value taken is 18014398509481983.
  if (Result > UINT64_MAX / Unit) {
    Fail (Path, "must be at most " + std::to_string (UINT64_MAX / Unit));
  }
  return Result * Unit;
}

bool Flag (const json &Value, const std::string &Path)
{
  if (!Value.is_boolean ()) {
    Fail (Path, "must be true or false");
  }
  return Value.get<bool> ();
}

std::string Text (const json &Value, const std::string &Path)
{
  if (!Value.is_string ()) {
    Fail (Path, "must be a string");
  }
  return Value.get<std::string> ();
}

// Text comes first, so a bare JSON number is refused; a numeric status has to be written as a
// string.
EFI_STATUS Status (const json &Value, const std::string &Path)
{
  EFI_STATUS Result = 0;
  if (!StatusFromName (Text (Value, Path), Result)) {
    Fail (Path, "must be an EFI status name such as EFI_OUT_OF_RESOURCES, or 0x-prefixed hex");
  }
  return Result;
}

// Tries every type below EfiMaxMemoryType against MemoryTypeName, so the names are kept in one
// place and types above that range cannot be given.
EFI_MEMORY_TYPE MemoryType (const json &Value, const std::string &Path)
{
  const std::string T = Text (Value, Path);
  for (int Type = 0; Type < EfiMaxMemoryType; Type++) {
    if (T == MemoryTypeName (static_cast<EFI_MEMORY_TYPE>(Type))) {
      return static_cast<EFI_MEMORY_TYPE>(Type);
    }
  }
  Fail (Path, "must be a memory type name such as EfiBootServicesData");
}

// The path is converted only to see that it parses; the caller gets the text back, not the bytes.
std::string DevicePathText (const json &Value, const std::string &Path)
{
  const std::string T = Text (Value, Path);
  Bytes             Ignored;
  if (!DevicePathFromText (T, Ignored)) {
    Fail (Path, "must be a device path such as PciRoot(0x0)/Pci(0x2,0x0)");
  }
  return T;
}

std::vector<std::string> TextList (const json &Value, const std::string &Path)
{
  if (!Value.is_array ()) {
    Fail (Path, "must be an array of strings");
  }
  std::vector<std::string> Result;
  for (size_t I = 0; I < Value.size (); I++) {
    Result.push_back (Text (Value[I], Path + "[" + std::to_string (I) + "]"));
  }
  return Result;
}

// Order and repeats are kept as given.
std::vector<uint64_t> Calls (const json &Value, const std::string &Path)
{
  if (!Value.is_array ()) {
    Fail (Path, "must be an array of 1-based call numbers");
  }
  std::vector<uint64_t> Result;
  for (size_t I = 0; I < Value.size (); I++) {
    Result.push_back (Number (Value[I], Path + "[" + std::to_string (I) + "]"));
  }
  return Result;
}

namespace {

constexpr Field<SamplePdVersion> kSamplePdFields[] = {
  { "version", Int<&SamplePdVersion::version> },
  { "patch", Int<&SamplePdVersion::patch> },
};

// The limit of three must be tested here, since List takes an array of any length. An empty array
// clears the default versions.
void SamplePds (const json &Value, const std::string &Path, SampleImageSpec &Desc, const Context &Ctx)
{
  if (!Value.is_array () || Value.size () > 3) {
    Fail (Path, "must be an array of at most three PD versions");
  }
  List<Walked<SamplePdVersion, kSamplePdFields>, &SampleImageSpec::pds> (Value, Path, Desc, Ctx);
}

constexpr Field<SampleImageSpec> kSampleImageFields[] = {
  { "bios_version", String<&SampleImageSpec::biosVersion> },
  { "ec_version", String<&SampleImageSpec::ecVersion> },
  { "header", Bool<&SampleImageSpec::header> },
  { "pds", SamplePds },
};

}  // namespace

// The empty Context is enough because no field of this table reads a file name.
SampleImageSpec SampleImage (const json &Value, const std::string &Path)
{
  SampleImageSpec Desc;
  Walk (Value, Path, Desc, Context{}, kSampleImageFields);
  return Desc;
}

Bytes ReadCapped (const std::string &File, const std::string &Path, uint64_t Max)
{
  tools::InputFile Input = tools::ReadInputFile (File, Max);
  if (Input.outcome != tools::InputRead::kRead) {
    Fail (Path, File + " " + Input.why);
  }
  // The move is needed because bytes is a member of Input, and returning a member would copy it.
  return std::move (Input.bytes);
}

// The first key found wins, in the order data, file, sample_image, size; the others are then
// ignored. With none of them the result is empty. Which keys are allowed at all is for the caller
// to check.
Bytes Payload (const json &Object, const std::string &Path, const std::string &BaseDir)
{
  Bytes Result;
  if (Object.contains ("data")) {
    if (!FromHex (Text (Object["data"], Path + ".data"), Result)) {
      Fail (Path + ".data", "must be hex bytes");
    }
  } else if (Object.contains ("file")) {
    std::string File = Text (Object["file"], Path + ".file");
    if (!File.empty () && File[0] != '/') {
      File = BaseDir + "/" + File;
    }
    Result = ReadCapped (File, Path + ".file", kMaxContent);
  } else if (Object.contains ("sample_image")) {
    Result = BuildSampleImage (SampleImage (Object["sample_image"], Path + ".sample_image"));
  } else if (Object.contains ("size")) {
    const uint64_t Size = Number (Object["size"], Path + ".size");
    // Tested before the resize, so a huge number is refused instead of being allocated.
    if (Size > kMaxContent) {
      Fail (Path + ".size", "at most 64 MiB");
    }
    const uint64_t Fill = Object.contains ("fill") ? Number (Object["fill"], Path + ".fill") : 0;
    Result.resize (Size);
    for (size_t I = 0; I < Size; I++) {
      // Without fill the bytes follow a fixed pattern, 7, 138, 13 and so on, which is the same on
      // every run and repeats after 256 bytes.
      Result[I] = Object.contains ("fill") ? static_cast<uint8_t>(Fill) : static_cast<uint8_t>(I * 131 + 7);
    }
  }
  return Result;
}

}  // namespace vk::platform::reader
