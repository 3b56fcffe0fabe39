#include "Inspect.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

#include "core/Boot.h"
#include "core/ImageLoader.h"
#include "core/Machine.h"
#include "core/Module.h"

#include <image/PeImageForm.h>
#include <vkplatform/DriverSeam.h>
#include <ui/ErrorCodes.h>
#include <VkFlashNames.h>

extern "C" {
#include <Library/PeCoffLib.h>
}

namespace vk::image {

namespace {

using namespace vk::platform;

constexpr const auto &kImagePath = vk::names::kImagePathUtf8;
// From this size on a length no longer fits the UINT32 the driver's functions take. Such a file is
// not tried as a container on its own account, and the header preview is left out.
constexpr uint64_t kFourGiB = 0x100000000ull;
// Limits the list only. The walk goes on beyond it, so Complete still speaks for the whole
// container.
constexpr size_t kListedChunks = 4096;

// Copies the bytes because chunk offsets need not be aligned. The caller must have made sure that
// four bytes are present at Offset.
uint32_t Read32 (const Bytes &Data, uint64_t Offset)
{
  uint32_t Value = 0;
  std::memcpy (&Value, Data.data () + Offset, sizeof (Value));
  return Value;
}

uint32_t Read32At (const void *Data, size_t Offset)
{
  uint32_t Value = 0;
  std::memcpy (&Value, static_cast<const uint8_t *>(Data) + Offset, sizeof (Value));
  return Value;
}

bool StartsWith (const Bytes &Data, const void *Prefix, size_t Size)
{
  // The size comes first, so that memcmp does not read past the end of short data.
  return Data.size () >= Size && std::memcmp (Data.data (), Prefix, Size) == 0;
}

// The chunk walk as the container describes it, for showing only; the verdict
// comes from the driver's own walk. Complete: the chunks end exactly at the
// end of the bytes.
nlohmann::json WalkChunks (const Bytes &Data, bool &Complete)
{
  nlohmann::json Chunks = nlohmann::json::array ();
  // False from the start, so each early return reports an unfinished walk.
  Complete = false;
  if (Data.size () < sizeof (COMPRESSED_IMAGE_HEADER)) {
    return Chunks;
  }
  const uint32_t Count = Read32 (Data, 0);
  // Kept in 64 bits, so adding a 32-bit length from the data cannot wrap round and pass the bounds
  // checks below.
  uint64_t Offset = sizeof (COMPRESSED_IMAGE_HEADER);
  for (uint32_t Index = 0; Index < Count; Index++) {
    if (Offset + sizeof (COMPRESSED_IMAGE_CHUNK) > Data.size ()) {
      return Chunks;
    }
    const uint32_t Length = Read32 (Data, Offset + OFFSET_OF (COMPRESSED_IMAGE_CHUNK, DataLength));
    const uint64_t DataAt = Offset + sizeof (COMPRESSED_IMAGE_CHUNK);
    // With a 12-byte container head and an 8-byte chunk head, the first data starts at 20. In a
    // file of 30 bytes a length of 10 just fits, while 11 ends the walk.
    if (DataAt + Length > Data.size ()) {
      return Chunks;
    }
    if (Chunks.size () < kListedChunks) {
      nlohmann::json Chunk = { { "offset", Offset }, { "data_length", Length } };
      // A chunk too short for a stream head is listed without the two sizes, and Describe checks
      // for that.
      if (Length >= sizeof (COMPRESSED_STREAM_HEADER)) {
        Chunk["comp_size"] = Read32 (Data, DataAt);
        Chunk["orig_size"] = Read32 (Data, DataAt + 4);
      }
      Chunks.push_back (Chunk);
    }
    Offset = DataAt + Length;
  }
  // Bytes left over after the last chunk also count as incomplete.
  Complete = Offset == Data.size ();
  return Chunks;
}

// The container is recognised by its structure: the chunk walk has to end exactly at the last
// byte. Data that begins like a headed image or a PE file is ruled out first, so a chance fit
// cannot turn it into a container.
bool LooksLikeContainer (const Bytes &Data)
{
  static constexpr uint8_t kMz[] = { 'M', 'Z' };
  static constexpr uint8_t kPe[] = { 'P', 'E', 0, 0 };
  if (StartsWith (Data, &gUpdateImageSignatureGuid, sizeof (EFI_GUID)) || StartsWith (Data, kMz, 2) || StartsWith (Data, kPe, 4)) {
    return false;
  }
  bool Complete = false;
  (void)WalkChunks (Data, Complete);
  return Complete;
}

const char *PeFormat (uint16_t Magic)
{
  return Magic == 0x10B ? "PE32" : Magic == 0x20B ? "PE32+" : "unknown";
}

const char *MachineName (uint16_t Machine)
{
  switch (Machine) {
    case EFI_IMAGE_MACHINE_IA32: return "IA32";
    case EFI_IMAGE_MACHINE_X64: return "X64";
    case EFI_IMAGE_MACHINE_ARMTHUMB_MIXED: return "ARM";
    case EFI_IMAGE_MACHINE_AARCH64: return "AARCH64";
    case EFI_IMAGE_MACHINE_RISCV64: return "RISCV64";
    default: return "other";
  }
}

const char *SubsystemName (uint16_t Subsystem)
{
  switch (Subsystem) {
    case EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION: return "UEFI application";
    case EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER: return "UEFI boot-service driver";
    case EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER: return "UEFI runtime driver";
    default: return "not a UEFI image";
  }
}

// What EDK II's PE/COFF library reads from the image's headers: the facts
// the firmware's loader decides by.
nlohmann::json LoaderFacts (const void *Image, size_t Size)
{
  ImageSource Source{ static_cast<const uint8_t *>(Image), Size };
  PE_COFF_LOADER_IMAGE_CONTEXT Context{};
  // The library reads the image only through ImageRead and hands Handle back to it, so both must
  // be set before the call. Source has to live until the call returns.
  Context.Handle    = &Source;
  Context.ImageRead = ReadImageSource;
  if (RETURN_ERROR (PeCoffLoaderGetImageInfo (&Context))) {
    // Only this one key is returned on failure. Describe takes the absence of "machine" as the
    // sign that the headers could not be read.
    return { { "pe_coff", "not readable by the PE/COFF library" } };
  }
  char Machine[32];
  std::snprintf (Machine, sizeof (Machine), "%s (0x%X)", MachineName (Context.Machine), Context.Machine);
  return { { "pe_coff", "readable" }, { "machine", Machine }, { "subsystem", SubsystemName (Context.ImageType) },
           { "relocations", Context.RelocationsStripped ? "stripped" : "present" }, { "image_size", Context.ImageSize } };
}

}  // namespace

Answer Inspect (const Bytes &Data, uint64_t FileSize, Form Requested, const SecureBootDatabases *SecureBoot)
{
  const bool Container = Requested == Form::kContainer || (Requested == Form::kAuto && FileSize < kFourGiB && LooksLikeContainer (Data));

  // The run takes an image from memory only when the image file is there but
  // unusable (no file at all ends the run as "image file missing"): for the
  // container form the volume holds an empty file, which the run refuses.
  MachineConfig Config;
  FileSpec File;
  File.path = kImagePath;
  if (!Container) {
    File.data = Data;
    if (FileSize != Data.size ()) {
      File.reportedSize = FileSize;
    }
  }
  Config.fileSystems.push_back ({ { File }, false, false });
  if (SecureBoot != nullptr) {
    Config.secureBoot = { true, SecureBoot->db, SecureBoot->dbx };
  }
  Machine M (Config);

  EFI_STATUS Status = EFI_SUCCESS;
  bool HeaderFound = false;
  uint64_t HeaderSize = 0;
  std::optional<UPDATE_IMAGE_CHECK> Check;
  std::optional<uint64_t> ImageSize;
  std::optional<EFI_STATUS> DecompressStatus;
  nlohmann::json Versions;
  std::string CodeText;
  std::string MessageText;
  std::optional<SECURE_FLASH_INFO> Loadable;
  EFI_STATUS DriverStatus = EFI_SUCCESS;
  nlohmann::json Loader;
  nlohmann::json Signature;
  Bytes Handed;
  M.RunBoot ({}, [&](Boot &Bt) {
    Bt.pool.capacity = kMachineMemory;
    {
      UPDATE_IMAGE_DECISION Decision{};
      if (Container) {
        // In pages of the machine's memory map, as a requester leaves it:
        // the run takes no image from memory the platform did not report.
        uint64_t Image = 0;
        if (!Data.empty () && !EFI_ERROR (Bt.memory.Allocate (AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES (Data.size ()), Image))) {
          std::memcpy (reinterpret_cast<void *>(Image), Data.data (), Data.size ());
        }
        Decision.Info = SECURE_FLASH_INFO{ static_cast<UINT32>(Data.size ()), static_cast<UINTN>(Image), 1, 1 };
      }
      std::vector<CHAR16> Name (kImagePath, kImagePath + sizeof (kImagePath));
      VOID *Scratch = nullptr;
      VOID *Output  = nullptr;
      // The run's own decision, without its gate (the screen and the power
      // check), which decides nothing about the image.
      const EFI_STATUS Decided =
        seam::Driver (Bt, seam::DecideUpdateImage) (&Decision, Name.data (), FALSE, &Scratch, &Output);
      // The version texts the update screen would show, as the decision
      // read them from the image as the run hands it to the tag readers.
      auto Text = [](const auto &Chars) { return Utf16ToUtf8 (Chars, sizeof (Chars) / sizeof (Chars[0])); };
      if (Container || !EFI_ERROR (Decision.FileStatus)) {
        const UPDATE_VERSIONS &Read = Decision.Versions;
        Versions = { { "bios", Text (Read.NewBios) }, { "ec", Text (Read.NewEc) }, { "ec_image_present", Read.EcImagePresent != 0 },
                     { "pd1", Text (Read.Pd1) }, { "pd2", Text (Read.Pd2) }, { "pd3", Text (Read.Pd3) } };
      }
      if (!Container) {
        // The file's own verdict, even where a run would go on to a memory
        // image; what its header and form are is shown from the functions
        // the file search calls, on a copy of the file.
        Status = Decision.FileStatus;
        if (FileSize < kFourGiB && !Data.empty ()) {
          Bytes Copy = Data;
          UINT32 Length = static_cast<UINT32>(Copy.size ());
          UPDATE_IMAGE_CHECK Found{};
          HeaderFound = seam::Driver (Bt, seam::StripUpdateImageHeader) (Copy.data (), &Length);
          HeaderSize  = HeaderFound && Data.size () >= sizeof (UPDATE_IMAGE_HEADER) ? Read32 (Data, 16) : 0;
          (void)seam::Driver (Bt, seam::CheckUpdateImagePayload) (
            Copy.data (), HeaderFound ? Length : static_cast<UINT32>(Copy.size ()), &Found);
          Check     = Found;
          ImageSize = HeaderFound ? Length : Copy.size ();
        }
        if (!EFI_ERROR (Status)) {
          ImageSize = Decision.Info.ImageSize;
          Loadable  = Decision.Info;
        }
      } else {
        Status = Decided;
        if (Output == nullptr) {
          // Not decompressed: the container was bad (the decompressor's
          // status), or the image was not taken from memory at all
          // (EFI_ACCESS_DENIED, which the decompressor never answers).
          if (Decided != EFI_ACCESS_DENIED) {
            DecompressStatus = Decided;
          }
        } else {
          DecompressStatus = EFI_SUCCESS;
          // The header moved the payload down over itself; what it claimed
          // is what the decompressed size lost, or, where nothing was left
          // and nothing moved, still in place.
          const UINT32 Decompressed = Read32 (Data, OFFSET_OF (COMPRESSED_IMAGE_HEADER, DecompressedSize));
          const UINT32 Left         = Decision.Info.ImageSize;
          if (Decompressed >= sizeof (UPDATE_IMAGE_HEADER)) {
            HeaderSize = Left == 0 ? Read32At (Output, OFFSET_OF (UPDATE_IMAGE_HEADER, HeaderSize)) : Decompressed - Left;
          }
          HeaderFound = Decision.HeaderFound != 0;
          // What the form check found in the image the decision checked.
          UPDATE_IMAGE_CHECK Found{};
          (void)seam::Driver (Bt, seam::CheckUpdateImagePayload) (Output, Left, &Found);
          Check     = Found;
          ImageSize = Left;
        }
        if (!EFI_ERROR (Status)) {
          Loadable = Decision.Info;
        }
      }
    }
    DriverStatus = Status;
    if (Loadable) {
      const auto *ToolBytes = reinterpret_cast<const uint8_t *>(static_cast<UINTN>(Loadable->ImageAddress));
      Loader = LoaderFacts (ToolBytes, Loadable->ImageSize);
      Handed.assign (ToolBytes, ToolBytes + Loadable->ImageSize);
      // The firmware's loader has the last word: the driver publishes the
      // tool and loads it exactly as the update run does, and a tool the
      // loader refuses ends the run as an image the driver refused. Under
      // Secure Boot the platform's LoadImage verifies the tool first, as
      // CoreLoadImageCommon has DxeImageVerificationHandler do: the
      // driver's memory-mapped device path is neither a firmware volume nor
      // a block device nor a file system, so a tool that fails is denied
      // (EFI_ACCESS_DENIED), and LoadFlashTool passes that on.
      const size_t Loaded = Bt.record.List ("images_loaded").size ();
      seam::Driver (Bt, seam::PublishFlashTool) (&*Loadable);
      EFI_HANDLE Tool = nullptr;
      Status = seam::Driver (Bt, seam::LoadFlashTool) (&*Loadable, &Tool);
      const nlohmann::json &Records = Bt.record.List ("images_loaded");
      const nlohmann::json Record = Records.size () > Loaded ? Records.back () : nlohmann::json::object ();
      if (Record.contains ("status")) {
        Loader["load_image"] = Record["status"];
      }
      if (Record.contains ("pe")) {
        Loader["reason"] = Record["pe"];
      }
      if (SecureBoot != nullptr) {
        const nlohmann::json V = Record.value ("secure_boot", nlohmann::json ());
        if (V.is_object ()) {
          Signature = V;
          Signature["stage"]  = "secure boot";
          Signature["status"] = StatusName (V["verdict"] == "refused" ? EFI_ACCESS_DENIED : EFI_SUCCESS);
        } else {
          Signature = { { "stage", "secure boot" }, { "verdict", "not reached" }, { "status", nullptr } };
        }
      }
    }
    // The texts the result screen would show, from the driver's own table.
    CHAR16        Code[32] = {};
    const CHAR16 *Message  = nullptr;
    if (!EFI_ERROR (Status)) {
      // A successful run shows the green headline alone.
      MessageText = "Update Complete!!!";
      return;
    }
    if (seam::Driver (Bt, seam::ResultErrorLine) (Status, Code, 32, &Message)) {
      CodeText = Utf16ToUtf8 (Code, 32);
    }
    MessageText = Message != nullptr ? Utf16ToUtf8 (Message, 128) : std::string ();
  });

  Answer A;
  A.tool = std::move (Handed);
  A.accepted = !EFI_ERROR (Status);
  nlohmann::json &J = A.json;
  J["verdict"]   = A.accepted ? "accepted" : "refused";
  J["status"]    = StatusName (Status);
  J["code_line"] = CodeText.empty () ? nlohmann::json () : nlohmann::json (CodeText);
  J["message"]   = MessageText;
  J["file_size"] = FileSize;
  J["form"]      = Container ? "container" : "file";
  J["header"]    = { { "found", HeaderFound }, { "size", HeaderFound ? nlohmann::json (HeaderSize) : nlohmann::json () } };
  if (Check && Check->OptionalHeaderMagic != 0) {
    char Magic[8];
    std::snprintf (Magic, sizeof (Magic), "0x%X", Check->OptionalHeaderMagic);
    J["pe"] = { { "format", PeFormat (Check->OptionalHeaderMagic) }, { "magic", Magic }, { "header_offset", Check->PeHeaderOffset } };
  } else {
    J["pe"] = nullptr;
  }
  J["certificate_size"] = Check && Check->OptionalHeaderMagic != 0 ? nlohmann::json (Check->CertificateTableSize) : nlohmann::json ();
  // What the driver's form check made of the image it was handed.
  if (Check) {
    const auto Fault = static_cast<vk::pe::FormFault>(Check->FormFault);
    J["pe_form"] = { { "verdict", Fault == vk::pe::FormFault::kNone ? "sound" : "refused" }, { "fault", vk::pe::FormFaultText (Fault) },
                     { "index", Check->FormFaultIndex } };
  } else {
    J["pe_form"] = nullptr;
  }
  J["image_size"]       = ImageSize ? nlohmann::json (*ImageSize) : nlohmann::json ();
  J["versions"]         = Versions;
  // The path the image takes, stage by stage, each with its own verdict.
  nlohmann::json Stages = nlohmann::json::array ();
  Stages.push_back ({ { "stage", "driver" }, { "verdict", EFI_ERROR (DriverStatus) ? "refused" : "accepted" },
                      { "status", StatusName (DriverStatus) } });
  if (SecureBoot != nullptr) {
    Stages.push_back (Loadable ? Signature
                               : nlohmann::json{ { "stage", "secure boot" }, { "verdict", "not reached" }, { "status", nullptr } });
  }
  J["signature"] = SecureBoot == nullptr ? nlohmann::json ("not checked") : Stages.back ()["verdict"];
  if (Loadable && (Signature.is_null () || Signature["verdict"] == "accepted")) {
    nlohmann::json Stage = Loader;
    Stage["stage"]   = "loader";
    Stage["verdict"] = EFI_ERROR (Status) ? "refused" : "accepted";
    Stage["status"]  = StatusName (Status);
    Stages.push_back (Stage);
  } else {
    Stages.push_back ({ { "stage", "loader" }, { "verdict", "not reached" }, { "status", nullptr } });
  }
  J["stages"] = Stages;
  if (Container) {
    bool Complete = false;
    nlohmann::json Chunks = WalkChunks (Data, Complete);
    J["container"] = { { "chunk_count", Data.size () >= 4 ? nlohmann::json (Read32 (Data, 0)) : nlohmann::json () },
                       { "decompressed_size", Data.size () >= 8 ? nlohmann::json (Read32 (Data, 4)) : nlohmann::json () },
                       { "chunks", Chunks }, { "walk_complete", Complete },
                       { "decompress_status", DecompressStatus ? nlohmann::json (StatusName (*DecompressStatus)) : nlohmann::json () } };
  } else {
    J["container"] = nullptr;
  }
  return A;
}

std::string Describe (const Answer &A)
{
  const nlohmann::json &J = A.json;
  std::ostringstream Out;
  auto Value = [](const nlohmann::json &V) { return V.is_string () ? V.get<std::string> () : V.dump (); };
  Out << "form:        " << Value (J["form"]) << " (" << Value (J["file_size"]) << " bytes)\n";
  if (J["container"].is_object ()) {
    const auto &C = J["container"];
    Out << "container:   " << Value (C["chunk_count"]) << " chunks, decompressed size " << Value (C["decompressed_size"])
        << (C["walk_complete"].get<bool> () ? "" : ", chunks do not end at the end of the file") << "\n";
    for (size_t I = 0; I < C["chunks"].size (); I++) {
      const auto &K = C["chunks"][I];
      Out << "  chunk " << I << ": " << Value (K["data_length"]) << " bytes";
      if (K.contains ("orig_size")) {
        Out << ", stream " << Value (K["comp_size"]) << " -> " << Value (K["orig_size"]);
      }
      Out << "\n";
    }
    Out << "decompress:  " << (C["decompress_status"].is_null () ? std::string ("not reached") : Value (C["decompress_status"])) << "\n";
  }
  Out << "header:      " << (J["header"]["found"].get<bool> () ? "found, HeaderSize " + Value (J["header"]["size"]) : std::string ("none")) << "\n";
  if (J["pe"].is_object ()) {
    Out << "pe:          " << Value (J["pe"]["format"]) << " (magic " << Value (J["pe"]["magic"]) << "), PE header at "
        << Value (J["pe"]["header_offset"]) << "\n";
    Out << "certificate: " << Value (J["certificate_size"]) << " bytes\n";
  } else {
    Out << "pe:          not a PE image\n";
  }
  if (J["pe_form"].is_object ()) {
    const auto &F = J["pe_form"];
    Out << "pe form:     " << Value (F["verdict"]);
    if (F["verdict"] == "refused") {
      Out << ": " << Value (F["fault"]) << " (index " << Value (F["index"]) << ")";
    }
    Out << "\n";
  }
  if (!J["image_size"].is_null ()) {
    Out << "image size:  " << Value (J["image_size"]) << "\n";
  }
  if (J["versions"].is_object ()) {
    const auto &V = J["versions"];
    Out << "versions:    BIOS \"" << V["bios"].get<std::string> () << "\", EC \"" << V["ec"].get<std::string> () << "\""
        << (V["ec_image_present"].get<bool> () ? "" : " (no EC image)") << ", PD \"" << V["pd1"].get<std::string> () << "\" \""
        << V["pd2"].get<std::string> () << "\" \"" << V["pd3"].get<std::string> () << "\"\n";
  }
  for (const auto &Stage : J["stages"]) {
    const std::string Label = Value (Stage["stage"]) + ":";
    Out << Label << std::string (Label.size () < 13 ? 13 - Label.size () : 1, ' ') << Value (Stage["verdict"]);
    if (!Stage["status"].is_null ()) {
      Out << " (" << Value (Stage["status"]) << ")";
    }
    if (Stage["stage"] == "secure boot" && Stage.contains ("reason")) {
      if (!Stage["reason"].is_null ()) {
        Out << ": " << Value (Stage["reason"]) << " (" << Value (Stage["detail"]) << ")";
      } else {
        Out << ", allowed by " << Value (Stage["allowed_by"]);
      }
      if (!Stage["image_sha256"].is_null ()) {
        Out << "\n             image SHA-256 " << Value (Stage["image_sha256"]);
      }
    }
    if (Stage.contains ("machine")) {
      Out << ", " << Value (Stage["machine"]) << " " << Value (Stage["subsystem"]) << ", relocations " << Value (Stage["relocations"]);
    } else if (Stage.contains ("pe_coff")) {
      Out << ", " << Value (Stage["pe_coff"]);
    }
    if (Stage["stage"] == "loader" && Stage.contains ("reason") && Stage["verdict"] == "refused") {
      Out << ": " << Value (Stage["reason"]);
    }
    Out << "\n";
  }
  Out << "verdict:     " << Value (J["verdict"]) << " (" << Value (J["status"]) << ")"
      << (J["signature"] == "not checked" ? ", signature not checked" : "") << "\n";
  if (!J["code_line"].is_null ()) {
    Out << "screen:      " << Value (J["code_line"]) << "\n";
  }
  Out << "             " << Value (J["message"]) << "\n";
  return Out.str ();
}

}  // namespace vk::image
