// The signer pack signs a flash tool with: an RSA private key and the X.509
// certificate that goes with it, both PEM files. An encrypted key's
// passphrase comes from a file or the environment, never from the command
// line, where every user of the machine can read it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace vk::image {

template <auto Free>
struct OpenSslFree {
  template <typename T>
  void operator() (T *Object) const { Free (Object); }
};

using KeyPtr  = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslFree<X509_free>>;

// The environment variable that holds a key's passphrase when no
// --key-pass-file names one.
constexpr char kKeyPassVariable[] = "VKFLASH_KEY_PASS";

struct SigningKey {
  KeyPtr   key;
  CertPtr  cert;
};

// The key and certificate, or nothing with Why set ("KEY: ..."): a file that
// cannot be read or holds no PEM key or certificate, an encrypted key without
// its passphrase or with a wrong one, a key that is not RSA, a key that does
// not match the certificate.
std::optional<SigningKey> LoadSigningKey (const std::string &KeyPath, const std::string &CertPath,
                                          const std::optional<std::string> &Passphrase, std::string &Why);

// The passphrase: the first line of PassFile when one is named, else the
// environment variable's value when it is set, else nothing. Why is set (and
// nothing returned) when PassFile cannot be read.
std::optional<std::string> ReadPassphrase (const std::string &PassFile, std::string &Why);

// The certificate in the PEM file at Path, or nothing with Why set.
CertPtr LoadCertificate (const std::string &Path, std::string &Why);

}  // namespace vk::image
