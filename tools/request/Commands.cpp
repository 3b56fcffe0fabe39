#include "Commands.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "EspFolder.h"
#include "EspLocation.h"
#include "ImageCheck.h"
#include "InputFile.h"
#include "UpdateResult.h"

#include <VkFlashNames.h>

extern "C" {
#include <Guid/SecureFlashInfo.h>
}

namespace vk::request {
namespace {

using nlohmann::json;

constexpr const char *kInfoName = vk::names::kSecureFlashInfoUtf8;

// A mount table is a few KiB; this bounds a file that is not one.
constexpr uint64_t kLargestMountTable = 16u << 20;

std::string Hex (uint64_t Value)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string AttributesText (uint32_t Attributes)
{
  static constexpr struct {
    uint32_t    bit;
    const char  *name;
  } kBits[] = {
    { EFI_VARIABLE_NON_VOLATILE, "NV" },
    { EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS" },
    { EFI_VARIABLE_RUNTIME_ACCESS, "RT" },
    { EFI_VARIABLE_HARDWARE_ERROR_RECORD, "HR" },
    { EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS, "AW" },
    { EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, "AT" },
    { EFI_VARIABLE_APPEND_WRITE, "AP" },
  };
  std::string Names;
  for (const auto &Bit : kBits) {
    if ((Attributes & Bit.bit) != 0) {
      if (!Names.empty ()) {
        Names += '+';
      }
      Names += Bit.name;
    }
  }
  return Hex (Attributes) + (Names.empty () ? std::string () : " (" + Names + ")");
}

//
// "SecureFlashInfo" as the driver reads it (ReadPendingRequest): a variable
// whose attributes are not exactly NV+BS+RT is foreign and no request; one
// longer than the record is read as no request; a shorter one is read into
// a zero-filled record.
//
struct Request {
  VariableRead       read;
  SECURE_FLASH_INFO  info{};
  bool               foreign = false;
  bool               longer  = false;
  bool               pending = false;

  bool Present () const { return read.outcome == VariableRead::Outcome::kRead; }
};

Request ReadRequest (const EfivarfsFolder &Variables)
{
  Request R;
  R.read = Variables.Read (kInfoName, gSecureFlashInfoGuid);
  if (!R.Present ()) {
    return R;
  }
  R.foreign = R.read.attributes != SECURE_FLASH_INFO_ATTRIBUTES;
  R.longer  = !R.foreign && R.read.data.size () > sizeof (SECURE_FLASH_INFO);
  if (!R.foreign && !R.longer) {
    std::memcpy (&R.info, R.read.data.data (), R.read.data.size ());
    R.pending = R.info.UpdatePending != 0;
  }
  return R;
}

std::vector<uint8_t> RecordBytes (const SECURE_FLASH_INFO &Info)
{
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&Info);
  return std::vector<uint8_t> (Bytes, Bytes + sizeof (Info));
}

json RequestJson (const Request &R)
{
  switch (R.read.outcome) {
    case VariableRead::Outcome::kAbsent:
      return { { "variable", "absent" }, { "pending", false } };
    case VariableRead::Outcome::kMalformed:
      return { { "variable", "malformed" }, { "pending", false }, { "why", R.read.why } };
    case VariableRead::Outcome::kFailed:
      return { { "variable", "unreadable" }, { "pending", false }, { "why", R.read.why } };
    case VariableRead::Outcome::kRead:
      break;
  }
  json J = { { "variable", "present" }, { "attributes", R.read.attributes }, { "data_size", R.read.data.size () },
             { "foreign", R.foreign }, { "pending", R.pending } };
  if (!R.foreign && !R.longer) {
    // Copies: the record is packed, and a reference to ImageAddress would
    // be misaligned.
    J["image_size"]       = static_cast<uint32_t>(R.info.ImageSize);
    J["image_address"]    = static_cast<uint64_t>(R.info.ImageAddress);
    J["update_pending"]   = static_cast<uint8_t>(R.info.UpdatePending);
    J["image_compressed"] = static_cast<uint8_t>(R.info.ImageCompressed);
  }
  return J;
}

std::string RecordText (const SECURE_FLASH_INFO &Info)
{
  return "UpdatePending " + std::to_string (Info.UpdatePending) + ", ImageSize " + std::to_string (Info.ImageSize) + ", ImageAddress "
         + Hex (Info.ImageAddress) + ", ImageCompressed " + std::to_string (Info.ImageCompressed);
}

std::string RequestText (const Request &R)
{
  switch (R.read.outcome) {
    case VariableRead::Outcome::kAbsent:
      return "none: no " + std::string (kInfoName) + " variable";
    case VariableRead::Outcome::kMalformed:
    case VariableRead::Outcome::kFailed:
      return std::string (kInfoName) + " " + R.read.why;
    case VariableRead::Outcome::kRead:
      break;
  }
  const std::string Variable = std::string (kInfoName) + " with attributes " + AttributesText (R.read.attributes);
  if (R.foreign) {
    return "none: " + Variable + " is foreign: the firmware ignores it";
  }
  if (R.longer) {
    return "none: " + Variable + " holds " + std::to_string (R.read.data.size ()) + " bytes, more than the "
           + std::to_string (sizeof (SECURE_FLASH_INFO)) + "-byte record: the firmware takes it as no request";
  }
  return std::string (R.pending ? "pending: " : "none: ") + Variable + ", " + RecordText (R.info);
}

json ImageJson (const std::string &Path, const ImageVerdict &V)
{
  json J = { { "path", Path }, { "file_size", V.fileSize }, { "accepted", V.accepted },
             { "header", { { "found", V.headerFound }, { "size", V.headerSize } } } };
  if (V.formChecked) {
    J["pe_form"]          = { { "verdict", V.formFault == 0 ? "sound" : "refused" }, { "fault", V.formFaultText }, { "index", V.formFaultIndex } };
    J["format"]           = V.optionalHeaderMagic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC   ? "PE32+"
                            : V.optionalHeaderMagic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC ? "PE32"
                                                                                         : "unknown";
    J["certificate_size"] = V.certificateTableSize;
  }
  if (V.formChecked && V.formFault == 0) {
    J["machine"]   = MachineName (V.machine);
    J["subsystem"] = V.subsystem;
  }
  if (!V.accepted) {
    J["reason"] = V.reason;
  }
  return J;
}

Answer Failure (const char *Command, int Exit, const std::string &Why, json Extra = json::object ())
{
  Answer A;
  A.exit  = Exit;
  A.error = Why;
  A.json  = { { "command", Command }, { "state", "error" }, { "exit", Exit }, { "error", Why } };
  A.json.update (Extra);
  return A;
}

// The ESP named by --esp, or the one the mount table shows.
std::optional<EspFolder> LocateEsp (const Settings &Where, std::string &Why)
{
  if (!Where.esp.empty ()) {
    EspFolder Named (Where.esp);
    return Named.Usable (Why) ? std::optional<EspFolder> (Named) : std::nullopt;
  }
  const tools::InputFile Table = tools::ReadInputFile (Where.mountInfo, kLargestMountTable);
  if (Table.outcome != tools::InputRead::kRead) {
    Why = Where.mountInfo + " " + Table.why;
    return std::nullopt;
  }
  std::string Ignored;
  const std::optional<std::string> Found = FindEsp (std::string (Table.bytes.begin (), Table.bytes.end ()),
                                                    [&](const std::string &Point) { return EspFolder (Point).Usable (Ignored); });
  if (!Found) {
    Why = "no EFI system partition found: no vfat mount at /boot/efi, /efi or /boot holds an EFI folder (name it with --esp DIR)";
    return std::nullopt;
  }
  return EspFolder (*Found);
}

// What every command looks at first: the variables and the partition.
struct Machine {
  EfivarfsFolder  variables;
  EspFolder       esp;
  Request         request;
  FileLook        image;
  FileLook        temporary;
};

std::optional<Machine> LookAtMachine (const Settings &Where, std::string &Why)
{
  EfivarfsFolder Variables (Where.efivarfs);
  if (!Variables.Usable (Why)) {
    Why = "the efivarfs folder " + Where.efivarfs + " " + Why;
    return std::nullopt;
  }
  Request R = ReadRequest (Variables);
  if (R.read.outcome == VariableRead::Outcome::kFailed) {
    Why = Where.efivarfs + "/" + VariableFileName (kInfoName, gSecureFlashInfoGuid) + " cannot be read: " + R.read.why;
    return std::nullopt;
  }
  std::optional<EspFolder> Esp = LocateEsp (Where, Why);
  if (!Esp) {
    return std::nullopt;
  }
  Machine M{ Variables, *Esp, R, {}, {} };
  M.image     = M.esp.Look (M.esp.ImagePath ());
  M.temporary = M.esp.Look (M.esp.TemporaryPath ());
  for (const auto *Look : { &M.image, &M.temporary }) {
    if (Look->kind == FileLook::Kind::kFailed) {
      Why = (Look == &M.image ? M.esp.ImagePath () : M.esp.TemporaryPath ()) + " cannot be looked at: " + Look->why;
      return std::nullopt;
    }
  }
  return M;
}

json StagedJson (const Machine &M)
{
  return { { "path", M.esp.ImagePath () }, { "present", M.image.kind == FileLook::Kind::kRegular }, { "size", M.image.size } };
}

}  // namespace

Answer Stage (const Settings &Where, const std::string &ImagePath)
{
  constexpr const char *kCommand = "stage";
  // The image first: a refused image needs nothing else looked at.
  const tools::InputFile File = tools::ReadInputFile (ImagePath, kLargestImage);
  if (File.outcome == tools::InputRead::kTooLarge) {
    return Failure (kCommand, kRefused, ImagePath + " " + File.why + ": the driver's image length is 32 bits");
  }
  if (File.outcome != tools::InputRead::kRead) {
    return Failure (kCommand, kRefused, ImagePath + " " + File.why);
  }
  const ImageVerdict Verdict = CheckImage (File.bytes);
  if (!Verdict.accepted) {
    Answer A = Failure (kCommand, kRefused, ImagePath + " " + Verdict.reason, { { "image", ImageJson (ImagePath, Verdict) } });
    A.json["state"] = "refused";
    return A;
  }

  std::string Why;
  std::optional<Machine> Found = LookAtMachine (Where, Why);
  if (!Found) {
    return Failure (kCommand, kRefused, Why);
  }
  Machine &M = *Found;
  const std::string InfoFile = Where.efivarfs + "/" + VariableFileName (kInfoName, gSecureFlashInfoGuid);
  if (M.request.read.outcome == VariableRead::Outcome::kMalformed) {
    return Failure (kCommand, kRefused, InfoFile + " " + M.request.read.why + ": not a variable (cancel removes it)");
  }
  if (M.request.foreign) {
    return Failure (kCommand, kRefused,
                    std::string (kInfoName) + " exists with attributes " + AttributesText (M.request.read.attributes)
                      + ": a foreign variable, which the firmware ignores and a request cannot be written over; "
                        "it must be removed by whatever made it");
  }
  if (M.request.pending) {
    return Failure (kCommand, kRefused, "a request is already pending (" + RecordText (M.request.info) + "); cancel withdraws it");
  }
  if (M.temporary.kind != FileLook::Kind::kAbsent) {
    return Failure (kCommand, kRefused, M.esp.TemporaryPath () + " is left from an interrupted stage (cancel removes it)");
  }
  if (M.image.kind == FileLook::Kind::kOther) {
    return Failure (kCommand, kRefused, M.esp.ImagePath () + " is " + M.image.why + ", not a staged image");
  }
  if (M.image.kind == FileLook::Kind::kRegular) {
    return Failure (kCommand, kRefused,
                    M.esp.ImagePath () + " is staged without a request (left by an interrupted stage or an update that did not "
                                         "delete it); cancel removes it");
  }
  if (!M.variables.Writable (kInfoName, gSecureFlashInfoGuid, Why) || !M.esp.Room (File.bytes.size (), Why)) {
    return Failure (kCommand, kRefused, Why);
  }

  if (!M.esp.WriteImage (File.bytes, Why)) {
    return Failure (kCommand, kRefused, Why);
  }
  SECURE_FLASH_INFO Info{};
  Info.ImageSize       = static_cast<UINT32>(File.bytes.size ());
  Info.ImageAddress    = 0;
  Info.UpdatePending   = 1;
  Info.ImageCompressed = 0;
  const std::vector<uint8_t> Record = RecordBytes (Info);
  auto TakeBack = [&](const std::string &Reason) {
    std::string UnstageWhy;
    const bool Unstaged = M.esp.Unstage (UnstageWhy);
    return Failure (kCommand, kRefused,
                    Reason + (Unstaged ? "; the staged image was removed again" : "; and the staged image cannot be removed: " + UnstageWhy));
  };
  if (!M.variables.Write (kInfoName, gSecureFlashInfoGuid, SECURE_FLASH_INFO_ATTRIBUTES, Record, Why)) {
    return TakeBack (Why);
  }
  // Read back: what the firmware's store holds is what the next boot sees.
  const Request Written = ReadRequest (M.variables);
  if (!Written.Present () || Written.read.attributes != SECURE_FLASH_INFO_ATTRIBUTES || Written.read.data != Record) {
    std::string DeleteWhy;
    const bool Deleted = Written.Present () && !Written.foreign && M.variables.Delete (kInfoName, gSecureFlashInfoGuid, DeleteWhy);
    return TakeBack (InfoFile + " reads back other than written" + (Deleted ? ", and was deleted" : ""));
  }

  M.image = M.esp.Look (M.esp.ImagePath ());
  Answer A;
  A.json = { { "command", kCommand }, { "state", "staged" },           { "exit", kDone },
             { "esp", M.esp.Esp () },  { "efivarfs", Where.efivarfs }, { "image", ImageJson (ImagePath, Verdict) },
             { "staged", StagedJson (M) }, { "request", RequestJson (Written) } };
  const std::string Format = Verdict.optionalHeaderMagic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC ? "PE32+" : "PE32";
  A.text = "image:   " + ImagePath + ", " + std::to_string (Verdict.fileSize) + " bytes: " + Format + " " + MachineName (Verdict.machine)
           + " UEFI application, certificate table " + std::to_string (Verdict.certificateTableSize) + " bytes"
           + (Verdict.headerFound ? ", behind an update image header of " + std::to_string (Verdict.headerSize) + " bytes" : "")
           + "\nstaged:  " + M.esp.ImagePath () + "\nrequest: " + std::string (kInfoName) + " written with attributes "
           + AttributesText (Written.read.attributes) + ", " + RecordText (Written.info) + "\nThe update runs at the next boot.\n";
  return A;
}

Answer Status (const Settings &Where)
{
  constexpr const char *kCommand = "status";
  std::string Why;
  std::optional<Machine> Found = LookAtMachine (Where, Why);
  if (!Found) {
    return Failure (kCommand, kRefused, Why);
  }
  const Machine &M = *Found;
  const bool Staged = M.image.kind == FileLook::Kind::kRegular;

  std::vector<std::string> Problems;
  if (M.request.read.outcome == VariableRead::Outcome::kMalformed) {
    Problems.push_back (std::string (kInfoName) + " " + M.request.read.why);
  }
  if (M.temporary.kind != FileLook::Kind::kAbsent) {
    Problems.push_back (M.esp.TemporaryPath () + " is left from an interrupted stage");
  }
  if (M.image.kind == FileLook::Kind::kOther) {
    Problems.push_back (M.esp.ImagePath () + " is " + M.image.why);
  }
  if (M.request.pending && !Staged && M.request.info.ImageAddress == 0) {
    Problems.push_back ("the request has no image: " + M.esp.ImagePath () + " is missing and the request names no image in memory");
  }
  if (M.request.pending && Staged && M.image.size != M.request.info.ImageSize) {
    Problems.push_back (M.esp.ImagePath () + " is " + std::to_string (M.image.size) + " bytes, the request says "
                        + std::to_string (M.request.info.ImageSize));
  }
  if (!M.request.pending && Staged) {
    Problems.push_back (M.esp.ImagePath () + " is staged without a request (left by an interrupted stage or an update that did "
                                             "not delete it)");
  }

  const VariableRead Result = ReadUpdateResult (M.variables);
  const int Exit = !Problems.empty () ? kInconsistent : M.request.pending ? kDone : kNothingPending;
  const char *State = Exit == kInconsistent ? "inconsistent" : Exit == kDone ? "pending" : "none";

  Answer A;
  A.exit = Exit;
  A.json = { { "command", kCommand },
             { "state", State },
             { "exit", Exit },
             { "esp", M.esp.Esp () },
             { "efivarfs", Where.efivarfs },
             { "request", RequestJson (M.request) },
             { "staged", StagedJson (M) },
             { "leftover_temporary", M.temporary.kind != FileLook::Kind::kAbsent },
             { "problems", Problems },
             { "result", UpdateResultJson (Result) } };
  A.text = "request:     " + RequestText (M.request) + "\nstaged file: "
           + (Staged ? M.esp.ImagePath () + ", " + std::to_string (M.image.size) + " bytes" : "none (" + M.esp.ImagePath () + ")")
           + "\nlast update: " + UpdateResultText (Result) + "\n";
  if (M.request.pending && !Staged && M.request.info.ImageAddress != 0) {
    A.text += "The request names an image in memory at " + Hex (M.request.info.ImageAddress) + ", not a staged file.\n";
  }
  for (const std::string &Problem : Problems) {
    A.text += "problem:     " + Problem + "\n";
  }
  A.text += Exit == kInconsistent ? "state:       inconsistent: cancel clears it\n"
            : Exit == kDone       ? "state:       pending: the update runs at the next boot\n"
                                  : "state:       nothing pending\n";
  return A;
}

Answer Cancel (const Settings &Where)
{
  constexpr const char *kCommand = "cancel";
  std::string Why;
  std::optional<Machine> Found = LookAtMachine (Where, Why);
  if (!Found) {
    return Failure (kCommand, kRefused, Why);
  }
  Machine &M = *Found;
  if (M.image.kind == FileLook::Kind::kOther) {
    return Failure (kCommand, kRefused, M.esp.ImagePath () + " is " + M.image.why + ", not a staged image: nothing was changed");
  }
  // The variable first: once it is gone no boot acts on the request, even
  // when a file below cannot be removed.
  json Removed = json::array ();
  bool Deleted = false;
  if (M.request.pending || M.request.read.outcome == VariableRead::Outcome::kMalformed) {
    if (!M.variables.Delete (kInfoName, gSecureFlashInfoGuid, Why)) {
      return Failure (kCommand, kRefused, Why + ": nothing was changed");
    }
    Deleted = true;
  }
  for (const std::string &Path : { M.esp.TemporaryPath (), M.esp.ImagePath () }) {
    if (M.esp.Look (Path).kind != FileLook::Kind::kRegular) {
      continue;
    }
    if (!M.esp.Remove (Path, Why)) {
      return Failure (kCommand, kRefused, Why + (Deleted ? " (the request itself was withdrawn)" : ""),
                      { { "variable_deleted", Deleted }, { "removed", Removed } });
    }
    Removed.push_back (Path);
  }

  const bool Changed = Deleted || !Removed.empty ();
  Answer A;
  A.json = { { "command", kCommand }, { "state", Changed ? "cancelled" : "nothing" }, { "exit", kDone },
             { "esp", M.esp.Esp () },  { "efivarfs", Where.efivarfs },                { "variable_deleted", Deleted },
             { "removed", Removed },   { "foreign", M.request.foreign } };
  if (Deleted) {
    A.text += "withdrawn: " + std::string (kInfoName) + " deleted\n";
  }
  for (const auto &Path : Removed) {
    A.text += "removed:   " + Path.get<std::string> () + "\n";
  }
  if (M.request.foreign) {
    A.text += "left:      " + std::string (kInfoName) + " with attributes " + AttributesText (M.request.read.attributes)
              + " (foreign: the firmware ignores it)\n";
  }
  if (!Changed) {
    A.text += "nothing to cancel\n";
  }
  return A;
}

}  // namespace vk::request
