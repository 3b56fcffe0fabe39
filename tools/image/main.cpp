// vkflash-image: packs an update image and tells whether the driver would
// take one.
//
//   vkflash-image pack TOOL.efi -o vkflash.bin [--header] [--header-size N] [--compress] [--chunk-size N]
//                 [--bios-version TEXT] [--ec-version TEXT] [--pd M.m.P ...]
//                 [--key KEY.pem --cert CERT.pem [--key-pass-file FILE]] [--allow-refused]
//   vkflash-image inspect FILE [--json] [--as auto|file|container] [--db CERT-or-HASH ... [--dbx CERT-or-HASH ...]]
//
// Both exit 0 when the driver and the firmware's loader would take the image,
// 1 when they (or, for inspect --db, Secure Boot) would refuse it (pack then
// writes nothing, unless told to write it anyway), 2 when a file cannot be
// read or written or the command line is wrong (a tool or an image that is
// not a regular file or is too large, an output that is not a regular file,
// a key or tool pack cannot sign), and, in a build with sanitizers, 70 when a
// sanitizer stopped the tool.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>

#include <CLI/CLI.hpp>

#include "Authenticode.h"
#include "ImageBuild.h"
#include "Inspect.h"
#include "InputFile.h"
#include "SanitizerExit.h"
#include "Version.h"
#include "WholeFile.h"
#include "scenario/SampleImage.h"

#include <vkplatform/Edk2.h>
#include <SecureFlashDxe.h>

namespace {

constexpr int kAccepted = 0;
constexpr int kRefused  = 1;
constexpr int kUsage    = 2;

// The largest flash tool pack takes: an image the driver can hold in the
// capsule region it keeps for an image in memory, which fits the image
// header's 32-bit length too. A larger file is refused before it is read.
constexpr uint64_t kLargestTool = static_cast<uint64_t>(vk::kCapsuleRegionPages) * vk::kPageSize;
static_assert (kLargestTool <= 0xFFFFFFFFull);

constexpr char kExitStatuses[] = R"(Exit status:
  0  the update would take the image (pack: and it was written)
  1  the driver, Secure Boot (inspect --db) or the loader would refuse it (pack: nothing
     written, unless --allow-refused), or the signature pack made does not verify (nothing written)
  2  a file cannot be read or written, the command line is wrong, or pack cannot sign
     (a key or certificate it cannot use, an IA32 or already-signed tool)
)";

// The order that keeps a signature whole: the tags go behind the tool's
// sections, inside what Authenticode hashes, and the certificate table after
// them as the file's last bytes. Tagging a signed tool would put the tags
// behind its certificate table, outside the signature.
constexpr char kPipeline[] = R"(pack, step by step:
  1. TOOL.efi, an unsigned X64 UEFI application
  2. --bios-version/--ec-version/--pd: the BIOS part with the version tags behind its sections
  3. --key/--cert: Authenticode (SHA-256, PKCS#7) over tool and tags; the certificate table last
  4. the signature verified again (image hash and PKCS#7 against CERT.pem)
  5. --header, then --compress
  6. the image judged by the driver's own checks and the firmware's loader, the signature of the
     tool the loader gets verified once more, and only then written
Example:
  vkflash-image pack tool.efi -o vkflash.bin --bios-version VK.02.00 --ec-version "VK-EC 2.0" \
      --pd 2.1.3 --key signer.key --cert signer.crt --header
A signed tool takes no tags: tag the unsigned tool and sign it with --key/--cert in the same
step, or take its signature off first (sbattach --remove TOOL.efi).
)";

// "M.m.P": the major and minor digit and the patch number in hexadecimal, as
// the update screen shows a PD version.
bool ParsePdVersion (const std::string &Text, vk::platform::SamplePdVersion &Pd)
{
  static const std::regex kForm ("([0-9A-Fa-f])\\.([0-9A-Fa-f])\\.([0-9A-Fa-f]{1,2})");
  std::smatch Match;
  if (!std::regex_match (Text, Match, kForm)) {
    return false;
  }
  Pd.version = static_cast<uint8_t>(std::stoul (Match[1].str () + Match[2].str (), nullptr, 16));
  Pd.patch   = static_cast<uint8_t>(std::stoul (Match[3].str (), nullptr, 16));
  return true;
}

// The text the update screen shows for Pd: the three parts in upper-case
// hexadecimal without leading zeros.
std::string PdText (const vk::platform::SamplePdVersion &Pd)
{
  char Text[16];
  std::snprintf (Text, sizeof (Text), "%X.%X.%X", Pd.version >> 4, Pd.version & 0xF, Pd.patch);
  return Text;
}

// "" when the driver's tag readers found the versions Tags carries, else what
// the screen would show instead, with Key naming the version.
std::string VersionMismatch (const nlohmann::json &Found, const vk::platform::SampleImageSpec &Tags, std::string &Where)
{
  struct Wanted {
    const char   *key;    // in inspect's "versions"
    const char   *label;
    std::string  text;
  };
  std::vector<Wanted> Versions = { { "bios", "BIOS", Tags.biosVersion } };
  if (!Tags.ecVersion.empty ()) {
    Versions.push_back ({ "ec", "EC", Tags.ecVersion });
  }
  static constexpr const char *kPd[][2] = { { "pd1", "PD1" }, { "pd2", "PD2" }, { "pd3", "PD3" } };
  for (size_t I = 0; I < 3; I++) {
    Versions.push_back ({ kPd[I][0], kPd[I][1], I < Tags.pds.size () ? PdText (Tags.pds[I]) : std::string () });
  }
  for (const Wanted &W : Versions) {
    const std::string Shown = Found.is_object () && Found[W.key].is_string () ? Found[W.key].get<std::string> () : std::string ("?");
    if (Shown != W.text) {
      Where = W.label;
      return std::string (W.label) + " version would be \"" + Shown + "\", not \"" + W.text + "\"";
    }
  }
  return std::string ();
}

// A version text the driver copies whole into its Chars-long buffer: printable
// ASCII, room left for the terminator.
CLI::Validator VersionText (size_t Chars)
{
  return CLI::Validator (
    [Chars](std::string &Text) -> std::string {
      if (Text.size () >= Chars) {
        return "at most " + std::to_string (Chars - 1) + " characters";
      }
      for (char C : Text) {
        if (C < 0x20 || C > 0x7E) {
          return "printable ASCII only";
        }
      }
      return std::string ();
    },
    "TEXT");
}

}  // namespace

int main (int argc, char **argv)
{
  CLI::App App{ "Packs vkflash update images and inspects them with the driver's own code" };
  App.require_subcommand (1);
  App.set_version_flag ("--version", std::string ("vkflash-image ") + vk::tools::kProjectVersion);
  App.footer (std::string (kPipeline) + "\n" + kExitStatuses + vk::tools::SanitizerExitLine ());

  std::string Tool, Output;
  bool Header = false, Compress = false;
  uint32_t HeaderSize = 32;
  size_t ChunkSize = 65536;
  CLI::App *Pack = App.add_subcommand ("pack", "wrap a flash tool (a signed PE/COFF UEFI image) into an update image");
  Pack->add_option ("tool", Tool, "the flash tool image")->required ();
  Pack->add_option ("-o,--output", Output, "the update image to write")->required ();
  Pack->add_flag ("--header", Header, "put the update image header in front of the tool");
  Pack->add_option ("--header-size", HeaderSize, "HeaderSize of the header (at least 20; implies --header)")->check (CLI::Range (20u, 1u << 20));
  Pack->add_flag ("--compress", Compress, "write a chunked compressed container (for the in-memory image)");
  Pack->add_option ("--chunk-size", ChunkSize, "bytes of image per compressed chunk")->check (CLI::Range (size_t{ 1 }, size_t{ 1 } << 30));
  std::string BiosVersion, EcVersion;
  std::vector<std::string> PdVersions;
  bool AllowRefused = false;
  Pack->add_option ("--bios-version", BiosVersion, "new BIOS version the screens show (\"$BVDT\" tag)")->check (VersionText (32));
  Pack->add_option ("--ec-version", EcVersion, "new EC version the screens show (\"$_VFLASH_EC\" tag, with an EC image)")->check (VersionText (64));
  Pack->add_option ("--pd", PdVersions, "a PD firmware version M.m.P in hexadecimal, e.g. 2.1.3; once per PD, at most three")
    ->expected (1)->take_all ();
  Pack->add_flag ("--allow-refused", AllowRefused, "write an image the driver or the loader would refuse, with a warning");
  std::string KeyFile, CertFile, KeyPassFile;
  CLI::Option *KeyOption  = Pack->add_option ("--key", KeyFile, "sign the tool (Authenticode) with this PEM RSA private key")->type_name ("KEY.pem");
  CLI::Option *CertOption = Pack->add_option ("--cert", CertFile, "the PEM X.509 certificate of --key")->type_name ("CERT.pem");
  CLI::Option *PassOption = Pack->add_option (
    "--key-pass-file", KeyPassFile, std::string ("the passphrase of an encrypted --key: this file's first line (else $") + vk::image::kKeyPassVariable + ")")
    ->type_name ("FILE");
  KeyOption->needs (CertOption);
  CertOption->needs (KeyOption);
  PassOption->needs (KeyOption);
  Pack->footer (std::string ("\n") + kPipeline);

  std::string File, As = "auto";
  bool Json = false;
  CLI::App *InspectCmd = App.add_subcommand ("inspect", "tell whether the driver would accept an update image");
  InspectCmd->add_option ("file", File, "the update image")->required ();
  InspectCmd->add_flag ("--json", Json, "answer in JSON");
  InspectCmd->add_option ("--as", As, "how the image reaches the driver")->check (CLI::IsMember ({ "auto", "file", "container" }));
  std::vector<std::string> DbEntries, DbxEntries;
  CLI::Option *DbOption = InspectCmd->add_option ("--db", DbEntries,
                                                  "check the tool's signature under Secure Boot with this db entry (once per entry): a certificate "
                                                  "(PEM or DER file) or a SHA-256 image hash (64 hex digits, or a file holding them or 32 raw bytes)")
                            ->type_name ("CERT-or-HASH")->expected (1)->take_all ();
  InspectCmd->add_option ("--dbx", DbxEntries, "a forbidden entry (dbx), once per entry, in the same forms as --db")
    ->type_name ("CERT-or-HASH")->expected (1)->take_all ()->needs (DbOption);

  try {
    App.parse (argc, argv);
  } catch (const CLI::ParseError &Error) {
    const int Code = App.exit (Error);
    return Code == 0 ? 0 : kUsage;
  }

  try {
    if (Pack->parsed ()) {
      // Where the image goes is looked at first: nothing is read or judged
      // for an output that would not be written.
      if (std::string Why; !vk::tools::Replaceable (Output, Why)) {
        std::cerr << "vkflash-image: -o " << Output << ": " << Why << "\n";
        return kUsage;
      }
      vk::tools::InputFile Input = vk::tools::ReadInputFile (Tool, kLargestTool);
      if (Input.outcome != vk::tools::InputRead::kRead) {
        std::cerr << "vkflash-image: " << Tool << " " << Input.why << "\n";
        return kUsage;
      }
      vk::image::Bytes Image = std::move (Input.bytes);
      if (PdVersions.size () > 3) {
        std::cerr << "vkflash-image: --pd: at most three PD versions\n";
        return kUsage;
      }
      const bool Tagging = Pack->count ("--bios-version") != 0 || Pack->count ("--ec-version") != 0 || !PdVersions.empty ();
      const bool Signing = Pack->count ("--key") != 0;
      std::optional<vk::image::SigningKey> Signer;
      if (Signing) {
        std::string Why;
        const std::optional<std::string> Passphrase = vk::image::ReadPassphrase (KeyPassFile, Why);
        if (Why.empty ()) {
          Signer = vk::image::LoadSigningKey (KeyFile, CertFile, Passphrase, Why);
        }
        if (!Signer) {
          std::cerr << "vkflash-image: cannot sign: " << Why << "\nnothing written\n";
          return kUsage;
        }
      }
      std::string LayoutWhy;
      if (const auto Layout = vk::image::ReadPeLayout (Image, LayoutWhy); Tagging && !Signing && Layout && Layout->certificateSize != 0) {
        std::cerr << "vkflash-image: " << Tool << " is signed: version tags would go behind its certificate table, outside what the\n"
                  << "signature covers (sbverify: \"Hash doesn't match image\"), and Secure Boot would refuse the image.\n"
                  << "Tag the unsigned tool and sign it in the same step (--key KEY.pem --cert CERT.pem), or take the\n"
                  << "signature off first (sbattach --remove " << Tool << ") and sign with --key/--cert.\nnothing written\n";
        return kUsage;
      }
      vk::platform::SampleImageSpec Tags;
      if (Tagging) {
        // The same BIOS part a scenario's sample_image carries.
        Tags.biosVersion = BiosVersion;
        Tags.ecVersion   = EcVersion;
        Tags.pds.clear ();
        for (const std::string &Text : PdVersions) {
          vk::platform::SamplePdVersion Pd;
          if (!ParsePdVersion (Text, Pd)) {
            std::cerr << "vkflash-image: --pd " << Text << ": expected M.m.P in hexadecimal, e.g. 2.1.3\n";
            return kUsage;
          }
          Tags.pds.push_back (Pd);
        }
        // Behind the sections, where Authenticode hashes them as extra data.
        Image = vk::platform::AppendVersionTags (Image, Tags);
      }
      if (Signing) {
        std::string Why;
        const auto Layout = vk::image::ReadPeLayout (Image, Why);
        if (Layout) {
          Why = vk::image::SigningRefusal (Image, *Layout);
        }
        if (!Why.empty ()) {
          std::cerr << "vkflash-image: cannot sign " << Tool << ": it " << Why << "\n";
          if (Layout && Layout->certificateSize != 0) {
            std::cerr << "pack signs an unsigned tool: take the signature off first (sbattach --remove " << Tool << ")\n";
          }
          std::cerr << "nothing written\n";
          return kUsage;
        }
        Image = vk::image::SignTool (Image, *Layout, *Signer);
        if (const std::string Bad = vk::image::VerifyTool (Image, Signer->cert.get ()); !Bad.empty ()) {
          std::cerr << "vkflash-image: the signed tool does not verify: " << Bad << "\nnothing written\n";
          return kRefused;
        }
      }
      if (Header || Pack->count ("--header-size") != 0) {
        Image = vk::image::WrapWithHeader (Image, HeaderSize);
      }
      if (Compress) {
        Image = vk::image::CompressImage (Image, ChunkSize);
      }
      // The image is judged as inspect judges it before anything is written.
      const vk::image::Answer Verdict = vk::image::Inspect (Image, Image.size (), Compress ? vk::image::Form::kContainer : vk::image::Form::kFile);
      if (!Verdict.accepted) {
        std::cerr << (AllowRefused ? "vkflash-image: warning: " : "vkflash-image: ") << "the update would refuse this image:\n"
                  << vk::image::Describe (Verdict);
        if (!AllowRefused) {
          std::cerr << "nothing written (--allow-refused writes it anyway)\n";
          return kRefused;
        }
      }
      // The bytes behind the tags (the certificate table) can lie where the
      // driver reads the firmware image of a PD whose version was not given,
      // and the screen would show them as its version.
      if (std::string Where; Signing && Tagging && !Compress && Verdict.accepted) {
        if (const std::string Bad = VersionMismatch (Verdict.json["versions"], Tags, Where); !Bad.empty ()) {
          std::cerr << "vkflash-image: cannot sign " << Tool << " with these tags: the update screen's " << Bad << ".\n";
          if (Where == "PD2" && Tags.pds.size () == 1) {
            std::cerr << "With one --pd, the certificate table lies where the driver reads PD2's firmware image: give\n"
                      << "PD2's version too (--pd once more).\n";
          }
          std::cerr << "nothing written\n";
          return kUsage;
        }
      }
      // What the firmware would verify: the tool as the driver hands it to
      // the loader, after the header and the container are taken off.
      if (Signing && !Verdict.tool.empty ()) {
        if (const std::string Bad = vk::image::VerifyTool (Verdict.tool, Signer->cert.get ()); !Bad.empty ()) {
          std::cerr << "vkflash-image: the tool the loader would get does not verify: " << Bad << "\nnothing written\n";
          return kRefused;
        }
      }
      std::string WriteError;
      if (vk::tools::WriteWhole (Output, reinterpret_cast<const char *>(Image.data ()), Image.size (), WriteError)
          != vk::tools::WholeWrite::kWritten) {
        std::cerr << "vkflash-image: cannot write " << Output << ": " << WriteError << "\n";
        return kUsage;
      }
      std::cout << Output << ": " << Image.size () << " bytes\n";
      return 0;
    }

    // A file larger than the machine's memory is judged by its size alone:
    // the driver's pool cannot hold it, and it is not loaded here either.
    vk::tools::InputFile Input = vk::tools::ReadInputFile (File, vk::image::kMachineMemory);
    if (Input.outcome != vk::tools::InputRead::kRead && Input.outcome != vk::tools::InputRead::kTooLarge) {
      std::cerr << "vkflash-image: " << File << " " << Input.why << "\n";
      return kUsage;
    }
    const uint64_t Size = Input.size;
    const vk::image::Bytes Data = std::move (Input.bytes);
    const vk::image::Form Form = As == "file" ? vk::image::Form::kFile
                               : As == "container" ? vk::image::Form::kContainer
                                                   : vk::image::Form::kAuto;
    std::optional<vk::image::SecureBootDatabases> SecureBoot;
    if (!DbEntries.empty ()) {
      SecureBoot.emplace ();
      for (auto [Entries, Into] : { std::pair{ &DbEntries, SecureBoot->db.get () }, std::pair{ &DbxEntries, SecureBoot->dbx.get () } }) {
        for (const std::string &Entry : *Entries) {
          if (std::string Why; !vk::image::AddSignatureEntry (Entry, *Into, Why)) {
            std::cerr << "vkflash-image: " << (Into == SecureBoot->db.get () ? "--db " : "--dbx ") << Why << "\n";
            return kUsage;
          }
        }
      }
    }
    const vk::image::Answer Answer = vk::image::Inspect (Data, Size, Form, SecureBoot ? &*SecureBoot : nullptr);
    if (Json) {
      std::cout << Answer.json.dump (2) << "\n";
    } else {
      std::cout << File << "\n" << vk::image::Describe (Answer);
    }
    return Answer.accepted ? kAccepted : kRefused;
  } catch (const std::exception &Error) {
    std::cerr << "vkflash-image: " << Error.what () << "\n";
    return kUsage;
  }
}
