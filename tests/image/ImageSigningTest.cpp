// vkflash-image pack signing a flash tool, checked by an independent
// verifier (sbsigntool's sbverify) and by inspect, which runs the driver's
// checks and the firmware's loader: the version tags lie inside what the
// signature covers, the signature holds under its own certificate alone, and
// every input pack cannot sign with is refused with exit 2 and nothing left
// behind; inspect --db/--dbx decides as the firmware's image verification
// does.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/Command.h"
#include "support/ImageFixtures.h"
#include <VkFlashNames.h>

namespace vk::test {
namespace {

namespace fs = std::filesystem;

constexpr char kPassphrase[] = "vkflash test passphrase";

CommandRun Shell (const std::string &Command) { return RunCommand (Command); }

Bytes ReadAll (const fs::path &Path)
{
  std::ifstream In (Path, std::ios::binary);
  return Bytes (std::istreambuf_iterator<char> (In), std::istreambuf_iterator<char> ());
}

class ImageSigning : public ::testing::Test {
protected:
  // Throw-away keys, made once per test program the way
  // tests/fixtures/make-flash-tools.sh makes its own: the signer (plain and
  // encrypted), another signer, and an EC signer.
  static void SetUpTestSuite ()
  {
    sKeys = fs::temp_directory_path () / ("vkflash-signing-keys-" + std::to_string (getpid ()));
    fs::create_directories (sKeys);
    for (const char *Name : { "signer", "other" }) {
      MakeCertificate (Name, "-newkey rsa:2048");
    }
    MakeCertificate ("ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
    ASSERT_EQ (Shell ("openssl pkey -in " + Key ("signer") + " -aes256 -passout 'pass:" + kPassphrase + "' -out " + Key ("encrypted")).exit, 0);
    std::ofstream (sKeys / "pass.txt") << kPassphrase << "\n";
    std::ofstream (sKeys / "wrong-pass.txt") << "not the passphrase\n";
  }
  static void TearDownTestSuite () { fs::remove_all (sKeys); }

  static void MakeCertificate (const std::string &Name, const std::string &KeyOptions)
  {
    const CommandRun R = Shell ("openssl req -x509 " + KeyOptions + " -nodes -days 2 -subj /CN=vkflash-" + Name + "/ -keyout " + Key (Name)
                                + " -out " + Cert (Name));
    ASSERT_EQ (R.exit, 0) << R.output;
  }

  static std::string Key (const std::string &Name) { return (sKeys / (Name + ".key")).string (); }
  static std::string Cert (const std::string &Name) { return (sKeys / (Name + ".crt")).string (); }
  static std::string InKeys (const std::string &Name) { return (sKeys / Name).string (); }
  static std::string Signer () { return "--key " + Key ("signer") + " --cert " + Cert ("signer"); }

  void SetUp () override
  {
    mDir = fs::temp_directory_path () / ("vkflash-signing-test-" + std::to_string (getpid ()));
    fs::create_directories (mDir);
  }
  void TearDown () override { fs::remove_all (mDir); }

  std::string Fixture (const char *Name) { return std::string (VK_FIXTURE_DIR) + "/" + Name; }
  std::string Write (const std::string &Name, const Bytes &Data)
  {
    const std::string Path = Out (Name);
    std::ofstream (Path, std::ios::binary).write (reinterpret_cast<const char *>(Data.data ()), static_cast<std::streamsize>(Data.size ()));
    return Path;
  }
  std::string Out (const std::string &Name) { return (mDir / Name).string (); }
  // vkflash-image pack ARGUMENTS -o NAME in the test's folder, which must succeed.
  std::string Pack (const std::string &Arguments, const std::string &Name)
  {
    const CommandRun R = Shell (std::string (VK_IMAGE_TOOL_PATH) + " pack " + Arguments + " -o " + Out (Name));
    EXPECT_EQ (R.exit, 0) << R.output;
    return Out (Name);
  }

  static fs::path sKeys;
  fs::path mDir;
};

fs::path ImageSigning::sKeys;

// One command packs, tags and signs the unsigned tool: sbverify takes the
// tool under the signer's certificate and no other, a changed version text
// breaks the signature (the tags are inside what it covers), and inspect
// accepts the image and shows the versions.
TEST_F (ImageSigning, PackSignsTheTaggedTool)
{
  struct Case {
    std::string  options;
    std::string  signer;
    const char   *bios, *ec, *pd1, *pd2, *pd3;
    uint32_t     headerSize;  // 0: none
    bool         compressed;
  } Cases[] = {
    { "--bios-version V2.05 --ec-version \"EC 3.1\" --pd 2.1.3 --pd 1.0.1F --pd F.F.FF", Signer (), "V2.05", "EC 3.1", "2.1.3", "1.0.1F", "F.F.FF", 0,
      false },
    { "--bios-version VK.09 --header-size 48", Signer (), "VK.09", "", "", "", "", 48, false },
    // The run reads the tags of a memory image before it decompresses it:
    // inside a container they are not seen.
    { "--bios-version VK.09 --compress --header", Signer (), "", "", "", "", "", 32, true },
    { "--pd 3.2.1 --pd 1.0.01", "--key " + Key ("encrypted") + " --cert " + Cert ("signer") + " --key-pass-file " + InKeys ("pass.txt"), "", "", "3.2.1", "1.0.1",
      "", 0, false },
    { "", "--key " + Key ("encrypted") + " --cert " + Cert ("signer"), "", "", "", "", "", 0, false },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.options + " " + C.signer);
    const std::string Image = Out ("signed.bin");
    fs::remove (Image);
    const CommandRun Pack = Shell (std::string ("VKFLASH_KEY_PASS='") + kPassphrase + "' " + VK_IMAGE_TOOL_PATH + " pack " + Fixture ("tool-x64.efi")
                                   + " -o " + Image + " " + C.options + " " + C.signer);
    ASSERT_EQ (Pack.exit, 0) << Pack.output;

    const CommandRun Inspect = Shell (std::string (VK_IMAGE_TOOL_PATH) + " inspect --json " + Image);
    EXPECT_EQ (Inspect.exit, 0) << Inspect.output;
    const auto J = nlohmann::json::parse (Inspect.output, nullptr, false);
    ASSERT_FALSE (J.is_discarded ()) << Inspect.output;
    EXPECT_EQ (J["verdict"], "accepted");
    EXPECT_EQ (J["pe_form"]["verdict"], "sound");
    EXPECT_EQ (J["stages"][1]["verdict"], "accepted");
    EXPECT_EQ (J["versions"]["bios"], C.bios);
    EXPECT_EQ (J["versions"]["ec"], C.ec);
    EXPECT_EQ (J["versions"]["ec_image_present"], *C.ec != 0);
    EXPECT_EQ (J["versions"]["pd1"], C.pd1);
    EXPECT_EQ (J["versions"]["pd2"], C.pd2);
    EXPECT_EQ (J["versions"]["pd3"], C.pd3);
    if (C.compressed) {
      continue;
    }
    Bytes Tool = ReadAll (Image);
    Tool.erase (Tool.begin (), Tool.begin () + C.headerSize);
    const std::string ToolPath = Out ("tool.efi");
    std::ofstream (ToolPath, std::ios::binary).write (reinterpret_cast<const char *>(Tool.data ()), static_cast<std::streamsize>(Tool.size ()));
    const CommandRun Verified = Shell ("sbverify --cert " + Cert ("signer") + " " + ToolPath);
    EXPECT_EQ (Verified.exit, 0) << Verified.output;
    EXPECT_NE (Verified.output.find ("Signature verification OK"), std::string::npos) << Verified.output;
    EXPECT_NE (Shell ("sbverify --cert " + Cert ("other") + " " + ToolPath).exit, 0);
    if (*C.bios != 0) {
      const std::string Text (Tool.begin (), Tool.end ());
      const size_t Bvdt = Text.find ("$BVDT");
      ASSERT_NE (Bvdt, std::string::npos);
      Tool[Bvdt + 14] ^= 1;
      std::ofstream (ToolPath, std::ios::binary).write (reinterpret_cast<const char *>(Tool.data ()), static_cast<std::streamsize>(Tool.size ()));
      const CommandRun Changed = Shell ("sbverify --cert " + Cert ("signer") + " " + ToolPath);
      EXPECT_NE (Changed.exit, 0) << Changed.output;
      EXPECT_NE (Changed.output.find ("Hash doesn't match image"), std::string::npos) << Changed.output;
    }
  }
}

// inspect --db/--dbx verifies the tool the driver hands to the loader as
// Secure Boot would, for a file with or without a header and for a
// container: accepted under the signer's certificate, refused (code 15) under
// another one, under a dbx that holds the signer or the image hash, and for a
// tool changed inside a section after signing, which the driver's own checks
// and, without --db, inspect still take.
TEST_F (ImageSigning, InspectChecksTheSignatureAgainstDbAndDbx)
{
  const std::string Tool = Fixture ("tool-x64.efi");
  const std::string Signed = Pack (Tool + " --bios-version V1 " + Signer (), "signed.efi");
  const std::string WithHeader = Pack (Tool + " --header " + Signer (), "header.bin");
  const std::string Container = Pack (Tool + " --compress --header " + Signer (), "container.bin");
  // One byte of the first section's raw data changed: still a sound image.
  Bytes Changed = ReadAll (Signed);
  ASSERT_GT (Changed.size (), 0x40u);
  const uint32_t PeAt = Changed[0x3C] | Changed[0x3D] << 8;
  const uint16_t OptionalSize = static_cast<uint16_t>(Changed[PeAt + 20] | Changed[PeAt + 21] << 8);
  const size_t FirstSection = PeAt + 24 + OptionalSize;
  const uint32_t RawAt = Changed[FirstSection + 20] | Changed[FirstSection + 21] << 8 | Changed[FirstSection + 22] << 16;
  Changed[RawAt + 16] ^= 0x01;
  const std::string Tampered = Write ("tampered.efi", Changed);
  const CommandRun Independent = Shell ("sbverify --cert " + Cert ("signer") + " " + Tampered);
  EXPECT_NE (Independent.output.find ("Hash doesn't match image"), std::string::npos) << Independent.output;
  // pack takes a tool signed elsewhere as it is; --compress puts the changed
  // tool in a container.
  const std::string TamperedContainer = Pack (Tampered + " --compress", "tampered.bin");

  auto Inspect = [&](const std::string &Arguments) { return Shell (std::string (VK_IMAGE_TOOL_PATH) + " inspect --json " + Arguments); };
  const auto First = nlohmann::json::parse (Inspect (Signed + " --db " + Cert ("signer")).output, nullptr, false);
  ASSERT_TRUE (First["stages"].is_array () && First["stages"].size () == 3) << First.dump ();
  const std::string Hash = First["stages"][1].value ("image_sha256", "");
  ASSERT_EQ (Hash.size (), 64u);
  // The image hash as 32 raw bytes in a file.
  Bytes RawHash;
  for (size_t I = 0; I < 64; I += 2) {
    RawHash.push_back (static_cast<uint8_t>(std::stoul (Hash.substr (I, 2), nullptr, 16)));
  }
  const std::string HashFile = Write ("hash.bin", RawHash);

  struct Case {
    std::string  image;
    std::string  options;
    const char   *reason;  // nullptr: accepted; "": signature not checked
  } Cases[] = {
    { Signed, "", "" },
    { Signed, "--db " + Cert ("signer"), nullptr },
    { Signed, "--db " + Cert ("other"), "not signed by a db certificate" },
    { Signed, "--db " + Cert ("other") + " --db " + HashFile, nullptr },
    { Signed, "--db " + Cert ("signer") + " --dbx " + Cert ("signer"), "forbidden by dbx" },
    { Signed, "--db " + Cert ("signer") + " --dbx " + Hash, "forbidden by dbx" },
    { Tampered, "", "" },
    { Tampered, "--db " + Cert ("signer"), "hash mismatch" },
    { WithHeader, "--as file --db " + Cert ("signer"), nullptr },
    { WithHeader, "--db " + Cert ("other"), "not signed by a db certificate" },
    { Container, "--as container", "" },
    { Container, "--as container --db " + Cert ("signer"), nullptr },
    { Container, "--db " + Cert ("other") + " --db " + Cert ("signer") + " --dbx " + Cert ("signer"), "forbidden by dbx" },
    { TamperedContainer, "", "" },
    { TamperedContainer, "--db " + Cert ("signer"), "hash mismatch" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.image + " " + C.options);
    const CommandRun R = Inspect (C.image + " " + C.options);
    const auto J = nlohmann::json::parse (R.output, nullptr, false);
    ASSERT_FALSE (J.is_discarded ()) << R.output;
    EXPECT_EQ (J["stages"][0]["verdict"], "accepted");
    if (C.reason != nullptr && *C.reason == 0) {
      EXPECT_EQ (R.exit, 0);
      EXPECT_EQ (J["signature"], "not checked");
      EXPECT_EQ (J["stages"].size (), 2u);
      EXPECT_NE (Shell (std::string (VK_IMAGE_TOOL_PATH) + " inspect " + C.image + " " + C.options).output.find ("signature not checked"), std::string::npos);
      continue;
    }
    ASSERT_EQ (J["stages"].size (), 3u);
    const auto &Stage = J["stages"][1];
    EXPECT_EQ (Stage["stage"], "secure boot");
    if (C.image == Signed) {
      EXPECT_EQ (Stage["image_sha256"], Hash);
    }
    if (C.reason == nullptr) {
      EXPECT_EQ (R.exit, 0) << R.output;
      EXPECT_EQ (J["verdict"], "accepted");
      EXPECT_EQ (Stage["verdict"], "accepted");
      EXPECT_EQ (J["stages"][2]["verdict"], "accepted");
      continue;
    }
    EXPECT_EQ (R.exit, 1) << R.output;
    EXPECT_EQ (J["verdict"], "refused");
    EXPECT_EQ (J["status"], "EFI_ACCESS_DENIED");
    EXPECT_EQ (J["code_line"], "EFI ERROR CODE: 15");
    EXPECT_EQ (Stage["verdict"], "refused");
    EXPECT_EQ (Stage["reason"], C.reason) << Stage.dump ();
    EXPECT_EQ (J["stages"][2]["verdict"], "not reached");
  }
}

// inspect --db/--dbx against a whole simulated update on a Secure Boot
// machine with the same databases, for every source the run takes a tool
// from (the file, with and without a header; the compressed image in memory,
// with and without a header) and for a tool tagged after signing: the same
// verdict, the same code, the same reason, the platform's LoadImage checking
// the tool with the verifier inspect names.
TEST_F (ImageSigning, InspectVerdictIsTheSecureBootRunsVerdict)
{
  const std::string Tool = Fixture ("tool-x64.efi");
  const std::string Signed = Pack (Tool + " --bios-version V1 " + Signer (), "signed.efi");
  const std::string WithHeader = Pack (Tool + " --header " + Signer (), "header.bin");
  const std::string Container = Pack (Tool + " --compress --header " + Signer (), "container.bin");
  const std::string Bare = Pack (Tool + " --compress " + Signer (), "bare-container.bin");
  // Tagged after signing: the tags pack puts behind the unsigned tool,
  // appended to the signed one, behind its certificate table.
  const Bytes Plain = ReadAll (Tool);
  const Bytes Tagged = ReadAll (Pack ("--allow-refused " + Tool + " --bios-version V2", "tagged.efi"));
  ASSERT_TRUE (Tagged.size () > Plain.size () && std::equal (Plain.begin (), Plain.end (), Tagged.begin ()));
  Bytes Late = ReadAll (Pack (Tool + " " + Signer (), "plain-signed.efi"));
  Late.insert (Late.end (), Tagged.begin () + static_cast<long>(Plain.size ()), Tagged.end ());
  const std::string LateFile = Write ("late.efi", Late);
  const std::string LateContainer = Pack (LateFile + " --compress", "late.bin");

  struct Case {
    std::string  image;
    bool         memory;  // a compressed image in memory, the file on the ESP refused
    std::vector<std::string> db, dbx;
    const char   *reason;  // nullptr: accepted
  } Cases[] = {
    { Signed, false, { Cert ("signer") }, {}, nullptr },
    { Signed, false, { Cert ("other") }, {}, "not signed by a db certificate" },
    { Signed, false, { Cert ("signer") }, { Cert ("signer") }, "forbidden by dbx" },
    { WithHeader, false, { Cert ("signer") }, {}, nullptr },
    { WithHeader, false, { Cert ("other") }, {}, "not signed by a db certificate" },
    { Container, true, { Cert ("signer") }, {}, nullptr },
    { Container, true, { Cert ("other") }, {}, "not signed by a db certificate" },
    { Bare, true, { Cert ("signer") }, {}, nullptr },
    { Bare, true, { Cert ("other"), Cert ("signer") }, { Cert ("signer") }, "forbidden by dbx" },
    { LateFile, false, { Cert ("signer") }, {}, "hash mismatch" },
    { LateContainer, true, { Cert ("signer") }, {}, "hash mismatch" },
  };
  for (const Case &C : Cases) {
    std::string Databases;
    for (const std::string &E : C.db) {
      Databases += " --db " + E;
    }
    for (const std::string &E : C.dbx) {
      Databases += " --dbx " + E;
    }
    SCOPED_TRACE (C.image + Databases);
    const CommandRun R = Shell (std::string (VK_IMAGE_TOOL_PATH) + " inspect --json " + C.image + (C.memory ? " --as container" : " --as file") + Databases);
    const auto J = nlohmann::json::parse (R.output, nullptr, false);
    ASSERT_FALSE (J.is_discarded ()) << R.output;
    EXPECT_EQ (R.exit, C.reason == nullptr ? 0 : 1) << R.output;
    ASSERT_EQ (J["stages"].size (), 3u) << R.output;
    EXPECT_EQ (J["stages"][1]["reason"], C.reason == nullptr ? nlohmann::json () : nlohmann::json (C.reason)) << R.output;
    EXPECT_EQ (J["code_line"], C.reason == nullptr ? nlohmann::json () : nlohmann::json ("EFI ERROR CODE: 15"));

    nlohmann::json Machine = { { "secure_flash_info", { { "update_pending", 1 }, { "image_compressed", C.memory ? 1 : 0 } } },
                               { "secure_boot", { { "db", C.db }, { "dbx", C.dbx } } } };
    nlohmann::json File = { { "path", vk::names::kImagePathUtf8 } };
    if (C.memory) {
      File["size"] = 512;
      File["fill"] = 0;
      Machine["capsules"] = nlohmann::json::array ({ { { "address", "0x30000000" }, { "file", C.image } } });
    } else {
      File["file"] = C.image;
    }
    Machine["file_systems"] = nlohmann::json::array ({ { { "files", nlohmann::json::array ({ File }) } } });
    const nlohmann::json Scenario = { { "machine", Machine }, { "boots", { { { "steps", { { { "trigger", "update2" } } } } } } } };
    std::ofstream (Out ("scenario.json")) << Scenario.dump ();
    const CommandRun Sim = Shell (std::string (VK_SIM_PATH) + " -q -o " + Out ("sim") + " " + Out ("scenario.json"));
    ASSERT_EQ (Sim.exit, 0) << Sim.output;
    std::ifstream In (Out ("sim") + "/report.json");
    const nlohmann::json Boot = nlohmann::json::parse (In)["boots"][0];
    const uint64_t Status = std::stoull (Boot["update_status"].get<std::string> (), nullptr, 16);
    EXPECT_EQ (Status == 0, J["verdict"] == "accepted") << Boot["update_status"];
    bool Shown = J["code_line"].is_null ();
    for (const auto &T : Boot.value ("texts", nlohmann::json::array ())) {
      Shown = Shown || T["text"] == J["code_line"];
    }
    EXPECT_TRUE (Shown) << "the run's screen shows " << J["code_line"];
    nlohmann::json Verified;
    for (const auto &Loaded : Boot.value ("images_loaded", nlohmann::json::array ())) {
      if (Loaded.contains ("secure_boot")) {
        Verified = Loaded["secure_boot"];
      }
    }
    ASSERT_TRUE (Verified.is_object ()) << Boot.dump ();
    EXPECT_EQ (Verified["verdict"], J["stages"][1]["verdict"]);
    EXPECT_EQ (Verified["reason"], J["stages"][1]["reason"]);
    EXPECT_EQ (Verified["image_sha256"], J["stages"][1]["image_sha256"]);
  }
}

// What pack cannot sign, or cannot tag without breaking a signature: exit 2,
// a message that says why, and nothing in the output folder, neither the
// image nor a temporary file.
TEST_F (ImageSigning, RefusesWhatItCannotSign)
{
  const std::string Unsigned = Fixture ("tool-x64.efi");
  struct Case {
    const char   *name;
    std::string  arguments;
    std::string  message;
  } Cases[] = {
    { "key of another certificate", Unsigned + " --key " + Key ("other") + " --cert " + Cert ("signer"),
      Key ("other") + " is not the private key of the certificate " + Cert ("signer") },
    { "encrypted key, no passphrase", Unsigned + " --key " + Key ("encrypted") + " --cert " + Cert ("signer"),
      "the key is encrypted and no passphrase was given (--key-pass-file FILE, or VKFLASH_KEY_PASS in the environment)" },
    { "encrypted key, wrong passphrase", Unsigned + " --key " + Key ("encrypted") + " --cert " + Cert ("signer") + " --key-pass-file " + InKeys ("wrong-pass.txt"),
      "the passphrase given does not decrypt the key" },
    { "passphrase file missing", Unsigned + " --key " + Key ("encrypted") + " --cert " + Cert ("signer") + " --key-pass-file " + InKeys ("none.txt"),
      "--key-pass-file " + InKeys ("none.txt") + " does not exist" },
    { "key that is not PEM", Unsigned + " --key " + Unsigned + " --cert " + Cert ("signer"), Unsigned + ": no PEM private key in it" },
    { "certificate that is not PEM", Unsigned + " --key " + Key ("signer") + " --cert " + Key ("signer"), Key ("signer") + ": no PEM certificate in it" },
    { "EC key", Unsigned + " --key " + Key ("ec") + " --cert " + Cert ("ec"), "not an RSA key" },
    { "IA32 tool", Fixture ("tool-ia32.efi") + " " + Signer (), "it is an IA32 image" },
    { "signed tool", Fixture ("tool-x64.signed.efi") + " " + Signer (), "sbattach --remove " + Fixture ("tool-x64.signed.efi") },
    { "signed tool tagged without a key", Fixture ("tool-x64.signed.efi") + " --bios-version V1",
      "Tag the unsigned tool and sign it in the same step (--key KEY.pem --cert CERT.pem), or take the\nsignature off first (sbattach --remove" },
    { "key without certificate", Unsigned + " --key " + Key ("signer"), "--key requires --cert" },
    { "PD version without patch", Unsigned + " --pd 2.1 " + Signer (), "--pd 2.1: expected M.m.P" },
    { "four PD versions", Unsigned + " --pd 1.1.1 --pd 1.1.1 --pd 1.1.1 --pd 1.1.1 " + Signer (), "at most three PD versions" },
    // The certificate table would lie where the driver reads PD2's image.
    { "one PD version", Unsigned + " --ec-version E1 --pd 2.1.3 " + Signer (), "With one --pd, the certificate table lies where the driver reads PD2's" },
    { "BIOS version too long", Unsigned + " --bios-version " + std::string (32, 'x') + " " + Signer (), "at most 31 characters" },
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE (C.name);
    const CommandRun R = Shell (std::string ("env -u VKFLASH_KEY_PASS ") + VK_IMAGE_TOOL_PATH + " pack " + C.arguments + " -o " + Out ("image.bin"));
    EXPECT_EQ (R.exit, 2) << R.output;
    EXPECT_NE (R.output.find (C.message), std::string::npos) << R.output;
    EXPECT_TRUE (fs::is_empty (mDir)) << "pack left files behind";
  }
}

}  // namespace
}  // namespace vk::test
