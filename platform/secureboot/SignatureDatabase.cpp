/*
 * Fills a SignatureDatabase from entries given as text and answers whether it holds a hash.
 * AddSignatureEntry takes an entry either as the hash itself or as the name of a file, whose
 * content is tried as a raw hash, then a certificate, then a hexadecimal hash. Whatever matches
 * first is appended without a check for duplicates, and Why is written only on failure.
 */
#include "SignatureDatabase.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "InputFile.h"

namespace vk::image {

namespace {

constexpr size_t   kHashSize       = 32;
constexpr uint64_t kLargestEntry   = 1 << 20;

// The image hash that Text spells in hexadecimal (surrounding white space
// and a `sha256sum`-style file name after it ignored), or nothing.
std::optional<Bytes> ParseHexHash (std::string Text)
{
  const size_t Start = Text.find_first_not_of (" \t\r\n");
  Text = Start == std::string::npos ? std::string () : Text.substr (Start);
  const size_t End = Text.find_first_of (" \t\r\n");
  Text = Text.substr (0, End);
  // Checking length and digits first means std::stoul below cannot throw.
  if (Text.size () != 2 * kHashSize || !std::all_of (Text.begin (), Text.end (), [](unsigned char C) { return std::isxdigit (C) != 0; })) {
    return std::nullopt;
  }
  Bytes Hash (kHashSize);
  for (size_t I = 0; I < kHashSize; I++) {
    Hash[I] = static_cast<uint8_t>(std::stoul (Text.substr (2 * I, 2), nullptr, 16));
  }
  return Hash;
}

// Tries PEM first, then DER. The BIO reads Data in place, so Data must outlive it.
CertPtr ParseCertificate (const Bytes &Data)
{
  using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
  BioPtr Bio (BIO_new_mem_buf (Data.data (), static_cast<int>(Data.size ())));
  if (Bio != nullptr) {
    if (CertPtr Cert (PEM_read_bio_X509 (Bio.get (), nullptr, nullptr, nullptr)); Cert != nullptr) {
      return Cert;
    }
  }
  // d2i_X509 moves Cursor past what it parsed, which lets the return below reject trailing bytes.
  const uint8_t *Cursor = Data.data ();
  CertPtr Cert (d2i_X509 (nullptr, &Cursor, static_cast<long>(Data.size ())));
  // A DER certificate is the whole file, as a db entry holds it.
  return Cert != nullptr && Cursor == Data.data () + Data.size () ? std::move (Cert) : nullptr;
}

}  // namespace

bool SignatureDatabase::HoldsHash (const Bytes &Hash) const
{
  return std::find (hashes.begin (), hashes.end (), Hash) != hashes.end ();
}

bool AddSignatureEntry (const std::string &Entry, SignatureDatabase &Into, std::string &Why)
{
  // The size test accepts only 64 bare digits, so an entry with white space or more text around
  // the hash is taken as a file name.
  if (std::optional<Bytes> Hash = ParseHexHash (Entry); Hash && Entry.size () == 2 * kHashSize) {
    Into.hashes.push_back (std::move (*Hash));
    return true;
  }
  const vk::tools::InputFile Input = vk::tools::ReadInputFile (Entry, kLargestEntry);
  if (Input.outcome != vk::tools::InputRead::kRead) {
    Why = Entry + " " + Input.why;
    return false;
  }
  // Exactly 32 bytes count as a raw hash, before any parsing.
  if (Input.bytes.size () == kHashSize) {
    Into.hashes.push_back (Input.bytes);
    return true;
  }
  if (CertPtr Cert = ParseCertificate (Input.bytes); Cert != nullptr) {
    Into.certs.push_back (std::move (Cert));
    return true;
  }
  // Only the first word counts, so a hash followed by a file name is accepted.
  if (std::optional<Bytes> Hash = ParseHexHash (std::string (Input.bytes.begin (), Input.bytes.end ())); Hash) {
    Into.hashes.push_back (std::move (*Hash));
    return true;
  }
  Why = Entry + ": neither a PEM or DER certificate nor a SHA-256 image hash (32 bytes, or 64 hexadecimal digits)";
  return false;
}

std::string HexDigits (const Bytes &Hash)
{
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string Text;
  for (uint8_t Byte : Hash) {
    // High nibble first, as ParseHexHash reads it: 0x1F gives "1f".
    Text += kDigits[Byte >> 4];
    Text += kDigits[Byte & 0xF];
  }
  return Text;
}

}  // namespace vk::image
