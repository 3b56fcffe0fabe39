#include "SigningKey.h"

#include <cstdlib>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "InputFile.h"

namespace vk::image {

namespace {

// Keys, certificates and passphrases are small; anything larger is not one.
constexpr uint64_t kLargestPemFile  = 1 << 20;
constexpr uint64_t kLargestPassFile = 4096;

using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;

// The file's bytes in a memory BIO, or nothing with Why set.
BioPtr ReadPem (const std::string &Path, std::string &Why)
{
  const vk::tools::InputFile Input = vk::tools::ReadInputFile (Path, kLargestPemFile);
  if (Input.outcome != vk::tools::InputRead::kRead) {
    Why = Path + " " + Input.why;
    return nullptr;
  }
  BioPtr Bio (BIO_new (BIO_s_mem ()));
  if (Bio == nullptr || BIO_write (Bio.get (), Input.bytes.data (), static_cast<int>(Input.bytes.size ())) != static_cast<int>(Input.bytes.size ())) {
    Why = Path + ": out of memory";
    return nullptr;
  }
  return Bio;
}

// What OpenSSL's password callback was asked and answered.
struct PassPrompt {
  const std::optional<std::string>  *passphrase;
  bool                              asked = false;
};

int GivePassphrase (char *Buffer, int Size, int /*Writing*/, void *Context)
{
  PassPrompt &Prompt = *static_cast<PassPrompt *>(Context);
  Prompt.asked = true;
  if (!Prompt.passphrase->has_value () || (*Prompt.passphrase)->size () > static_cast<size_t>(Size)) {
    return -1;
  }
  const std::string &Text = **Prompt.passphrase;
  std::memcpy (Buffer, Text.data (), Text.size ());
  return static_cast<int>(Text.size ());
}

}  // namespace

CertPtr LoadCertificate (const std::string &Path, std::string &Why)
{
  BioPtr Bio = ReadPem (Path, Why);
  if (Bio == nullptr) {
    return nullptr;
  }
  CertPtr Cert (PEM_read_bio_X509 (Bio.get (), nullptr, nullptr, nullptr));
  ERR_clear_error ();
  if (Cert == nullptr) {
    Why = Path + ": no PEM certificate in it (\"-----BEGIN CERTIFICATE-----\")";
  }
  return Cert;
}

std::optional<SigningKey> LoadSigningKey (const std::string &KeyPath, const std::string &CertPath,
                                          const std::optional<std::string> &Passphrase, std::string &Why)
{
  BioPtr Bio = ReadPem (KeyPath, Why);
  if (Bio == nullptr) {
    return std::nullopt;
  }
  PassPrompt Prompt{ &Passphrase };
  KeyPtr Key (PEM_read_bio_PrivateKey (Bio.get (), nullptr, GivePassphrase, &Prompt));
  ERR_clear_error ();
  if (Key == nullptr) {
    if (Prompt.asked && !Passphrase) {
      Why = KeyPath + ": the key is encrypted and no passphrase was given (--key-pass-file FILE, or " + kKeyPassVariable
            + " in the environment)";
    } else if (Prompt.asked) {
      Why = KeyPath + ": the passphrase given does not decrypt the key";
    } else {
      Why = KeyPath + ": no PEM private key in it (\"-----BEGIN PRIVATE KEY-----\" or \"-----BEGIN RSA PRIVATE KEY-----\")";
    }
    return std::nullopt;
  }
  if (EVP_PKEY_get_base_id (Key.get ()) != EVP_PKEY_RSA) {
    Why = KeyPath + ": not an RSA key; UEFI Secure Boot verifies RSA signatures";
    return std::nullopt;
  }
  CertPtr Cert = LoadCertificate (CertPath, Why);
  if (Cert == nullptr) {
    return std::nullopt;
  }
  if (X509_check_private_key (Cert.get (), Key.get ()) != 1) {
    ERR_clear_error ();
    Why = KeyPath + " is not the private key of the certificate " + CertPath;
    return std::nullopt;
  }
  return SigningKey{ std::move (Key), std::move (Cert) };
}

std::optional<std::string> ReadPassphrase (const std::string &PassFile, std::string &Why)
{
  if (PassFile.empty ()) {
    const char *Value = std::getenv (kKeyPassVariable);
    return Value != nullptr ? std::optional<std::string> (Value) : std::nullopt;
  }
  const vk::tools::InputFile Input = vk::tools::ReadInputFile (PassFile, kLargestPassFile);
  if (Input.outcome != vk::tools::InputRead::kRead) {
    Why = "--key-pass-file " + PassFile + " " + Input.why;
    return std::nullopt;
  }
  // The first line, as OpenSSL's "file:" takes a passphrase.
  std::string Text (Input.bytes.begin (), Input.bytes.end ());
  Text = Text.substr (0, Text.find ('\n'));
  if (!Text.empty () && Text.back () == '\r') {
    Text.pop_back ();
  }
  return Text;
}

}  // namespace vk::image
