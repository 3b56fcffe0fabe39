// Authenticode for the flash tool, as UEFI Secure Boot checks it: the image
// hash that EDK II's DxeImageVerificationLib (HashPeImage) computes, a
// PKCS#7 SignedData over an SpcIndirectDataContent that holds it, and the
// certificate table (one WIN_CERTIFICATE of type PKCS_SIGNED_DATA) as the
// last bytes of the file.
#pragma once

#include <optional>
#include <string>

#include "PeLayout.h"
#include "SigningKey.h"

namespace vk::image {

// The SHA-256 image hash of File as HashPeImage computes it: the headers
// without the checksum and the certificate-table entry, the sections' raw
// data in file order, then the bytes after them up to the certificate table
// ("extra data": the certificate table must be the file's last bytes for it
// to stay out of the hash). Nothing, with Why set, for a file the firmware
// could not hash.
std::optional<Bytes> AuthenticodeDigest (const Bytes &File, const PeLayout &Layout, std::string &Why);

// Why the tool cannot be signed as it is, or "" when it can: an X64 PE32+
// image without a signature, a certificate-table entry and sections whose raw
// data follow the headers back to back (every byte before the certificate
// table is then hashed exactly once, the same way by every Authenticode
// verifier).
std::string SigningRefusal (const Bytes &Tool, const PeLayout &Layout);

// Tool (for which SigningRefusal says "") signed by Signer: zero-padded to 8
// bytes, hashed, the certificate table appended and entered in directory 4,
// the checksum set. Throws std::runtime_error when OpenSSL fails.
Bytes SignTool (const Bytes &Tool, const PeLayout &Layout, const SigningKey &Signer);

// "" when File carries an Authenticode signature that the firmware would take
// with Trusted in its db: the certificate table walked and the hash compared
// as DxeImageVerificationLib does, the PKCS#7 verified as CryptoPkg's
// AuthenticodeVerify does. Otherwise the reason.
std::string VerifyTool (const Bytes &File, X509 *Trusted);

}  // namespace vk::image
