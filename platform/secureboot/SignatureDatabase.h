// The Secure Boot signature databases an image is checked against: db, whose
// entries allow an image, and dbx, whose entries forbid one. Each holds X.509
// certificates and SHA-256 image hashes, the two kinds of entry
// DxeImageVerificationLib matches a signed or unsigned image with.
#pragma once

#include <string>
#include <vector>

#include "PeLayout.h"
#include "SigningKey.h"

namespace vk::image {

struct SignatureDatabase {
  std::vector<CertPtr>  certs;
  std::vector<Bytes>    hashes;  // SHA-256 image hashes, 32 bytes each

  bool Empty () const { return certs.empty () && hashes.empty (); }
  bool HoldsHash (const Bytes &Hash) const;
};

// Adds the entry Entry names to Into: 64 hexadecimal digits are an image
// hash; otherwise a file holding a PEM or DER certificate, 32 raw bytes (an
// image hash) or a text of 64 hexadecimal digits (an image hash, as
// `sha256sum` and inspect print it). False, with Why set, for anything else.
[[nodiscard]] bool AddSignatureEntry (const std::string &Entry, SignatureDatabase &Into, std::string &Why);

// Hash as lower-case hexadecimal.
std::string HexDigits (const Bytes &Hash);

}  // namespace vk::image
