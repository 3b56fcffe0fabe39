// vkflash-image pack signing a flash tool, checked by an independent
// verifier (sbsigntool's sbverify) and by inspect, which runs the driver's
// checks and the firmware's loader: the version tags lie inside what the
// signature covers, the signature holds under its own certificate alone, and
// every input pack cannot sign with is refused with exit 2 and nothing left
// behind.
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/Command.h"
#include "support/ImageFixtures.h"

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
  std::string Out (const std::string &Name) { return (mDir / Name).string (); }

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
      "--key-pass-file " + InKeys ("none.txt") + " cannot be read" },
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
