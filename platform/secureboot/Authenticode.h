// Authenticode for the flash tool, as UEFI Secure Boot checks it: the image
// hash that EDK II's DxeImageVerificationLib (HashPeImage) computes, a
// PKCS#7 SignedData over an SpcIndirectDataContent that holds it, and the
// certificate table (one WIN_CERTIFICATE of type PKCS_SIGNED_DATA) as the
// last bytes of the file.
#pragma once

#include <optional>
#include <string>

#include "PeLayout.h"
#include "SignatureDatabase.h"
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

// Why Secure Boot refuses an image, in the order the answer names them.
enum class SecureBootRefusal {
  kNone,
  kUnreadable,      // the firmware cannot read or hash the image
  kNoSignature,     // no certificate table (and its hash not in db) or no PKCS#7 in it
  kHashMismatch,    // the hash in the signature is not the image's hash
  kNotSignedByDb,   // no db certificate verifies the signature (or the table is corrupt)
  kForbiddenByDbx,  // a dbx certificate verifies the signature, or dbx holds the image hash
};

const char *SecureBootRefusalText (SecureBootRefusal Refusal);

struct SecureBootVerdict {
  SecureBootRefusal  refusal = SecureBootRefusal::kNone;
  std::string        why;        // the detail, "" when accepted
  std::string        allowedBy;  // what in db allowed it
  Bytes              imageHash;  // SHA-256 Authenticode hash; empty when it cannot be computed
};

// What DxeImageVerificationHandler decides for File under Secure Boot with
// these databases: an unsigned image only by its hash (refused when dbx
// holds it, allowed when db does); a signed one by the entries of its
// certificate table, walked as the handler walks them, each PKCS#7 verified
// as CryptoPkg's AuthenticodeVerify does against each dbx certificate (one
// that verifies forbids the image) and then each db certificate (one that
// verifies allows it), the image hash then looked up in dbx (forbidden) and
// db (allowed); a table whose entries do not end where it does is refused.
SecureBootVerdict CheckSecureBoot (const Bytes &File, const SignatureDatabase &Db, const SignatureDatabase &Dbx);

// "" when File carries an Authenticode signature that the firmware would take
// with Trusted alone in its db and an empty dbx (CheckSecureBoot). Otherwise
// the reason.
std::string VerifyTool (const Bytes &File, X509 *Trusted);

}  // namespace vk::image
