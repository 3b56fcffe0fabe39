/*
 * Computes the Authenticode SHA-256 hash of a PE image, signs an image with it, and judges an
 * image against the databases db and dbx. Signing and checking share AuthenticodeDigest, so both
 * must cover the same bytes. To sign, the hash goes into an SpcIndirectDataContent, that into a
 * PKCS#7, and that into a certificate table appended to the file; SigningRefusal should have
 * passed the image first. CheckSecureBoot walks such a table entry by entry, with dbx able to
 * overrule db. OpenSSL's error queue is the only state outside the objects, and OpenSslReason
 * empties it.
 */
#include "Authenticode.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vk::image {

namespace {

constexpr size_t   kDigestSize          = 32;
constexpr uint16_t kWinCertRevision     = 0x0200;
constexpr uint16_t kWinCertPkcsSigned   = 0x0002;
constexpr uint16_t kWinCertEfiGuid      = 0x0EF1;
// As read and written below: the entry's length at 0, its revision at 4 and its type at 6, with
// the data from 8 on.
constexpr size_t   kWinCertHeaderSize   = 8;
constexpr size_t   kWinCertGuidDataAt   = 24;  // WIN_CERTIFICATE_UEFI_GUID: header and CertType
constexpr uint64_t kCertificateAlignment = 8;
// Where DxeImageVerificationLib expects the digest algorithm's OID in the
// DER of a ContentInfo whose lengths take two bytes each.
constexpr size_t   kDigestOidAt         = 32;

// DER contents of the object identifiers (without tag and length).
constexpr uint8_t kSha256Oid[]         = { 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01 };
constexpr uint8_t kSpcIndirectDataOid[] = { 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04 };
constexpr uint8_t kSpcPeImageDataOid[]  = { 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x0F };
// Dotted form for OBJ_txt2obj. It must name the same object as kSpcIndirectDataOid, because
// VerifySignature compares those bytes with the type that SignedData wrote from this text.
constexpr char    kSpcIndirectDataText[] = "1.3.6.1.4.1.311.2.1.4";
// EFI_CERT_TYPE_PKCS7_GUID {4AAFD29D-68DF-49EE-8AA9-347D375665A7} in EFI_GUID byte order.
constexpr uint8_t kCertPkcs7Guid[] = { 0x9D, 0xD2, 0xAF, 0x4A, 0xDF, 0x68, 0xEE, 0x49,
                                       0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7 };

using Pkcs7Ptr   = std::unique_ptr<PKCS7, OpenSslFree<PKCS7_free>>;
using StorePtr   = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE_free>>;
using BioPtr     = std::unique_ptr<BIO, OpenSslFree<BIO_free>>;
using MdCtxPtr   = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX_free>>;
using ObjectPtr  = std::unique_ptr<ASN1_OBJECT, OpenSslFree<ASN1_OBJECT_free>>;
using TypePtr    = std::unique_ptr<ASN1_TYPE, OpenSslFree<ASN1_TYPE_free>>;
using StringPtr  = std::unique_ptr<ASN1_STRING, OpenSslFree<ASN1_STRING_free>>;

// 13 rounded to 8 gives 16, and 16 stays 16. The 64-bit type keeps a 32-bit length from wrapping
// near its top.
uint64_t AlignUp (uint64_t Value, uint64_t Alignment) { return (Value + Alignment - 1) / Alignment * Alignment; }

// Little-endian; the caller makes sure that two bytes are there.
uint16_t Get16 (const uint8_t *Data) { return static_cast<uint16_t>(Data[0] | Data[1] << 8); }

std::string Hex (uint64_t Value)
{
  char Text[24];
  std::snprintf (Text, sizeof (Text), "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The reason OpenSSL gave for its last failure, for a message.
std::string OpenSslReason ()
{
  // Takes the newest error, then empties the queue so that a later message cannot repeat an old
  // reason.
  const unsigned long Code = ERR_peek_last_error ();
  const char *Reason = Code != 0 ? ERR_reason_error_string (Code) : nullptr;
  ERR_clear_error ();
  return Reason != nullptr ? Reason : "no reason given";
}

// One DER object: tag, definite length, contents.
Bytes Der (uint8_t Tag, const Bytes &Contents)
{
  Bytes Out{ Tag };
  const size_t Size = Contents.size ();
  // Below 128 the length is one byte. Above that comes a count of length bytes with the top bit
  // set: 500 bytes are written as 82 01 F4.
  if (Size < 0x80) {
    Out.push_back (static_cast<uint8_t>(Size));
  } else {
    Bytes Length;
    for (size_t Rest = Size; Rest != 0; Rest >>= 8) {
      // Each lower byte comes out first and is pushed back by the next one inserted before it,
      // which leaves the length big-endian as DER needs it.
      Length.insert (Length.begin (), static_cast<uint8_t>(Rest));
    }
    Out.push_back (static_cast<uint8_t>(0x80 | Length.size ()));
    Out.insert (Out.end (), Length.begin (), Length.end ());
  }
  Out.insert (Out.end (), Contents.begin (), Contents.end ());
  return Out;
}

Bytes Join (std::initializer_list<Bytes> Parts)
{
  Bytes Out;
  for (const Bytes &Part : Parts) {
    Out.insert (Out.end (), Part.begin (), Part.end ());
  }
  return Out;
}

template <size_t N>
Bytes Oid (const uint8_t (&Contents)[N]) { return Der (0x06, Bytes (Contents, Contents + N)); }

// SpcIndirectDataContent: SpcAttributeTypeAndOptionalValue { SPC_PE_IMAGE_DATA,
// SpcPeImageData { flags: empty BIT STRING, file: [0] { [2] { [0]
// "<<<Obsolete>>>" as BMPString } } } }, then DigestInfo { sha256, NULL,
// digest }. The digest is the last bytes, where CryptoPkg looks for it.
Bytes SpcIndirectDataContent (const Bytes &Digest)
{
  Bytes Obsolete;
  for (char C : std::string ("<<<Obsolete>>>")) {
    // BMPString characters are two bytes each, high byte first, so the 14 characters take 28
    // bytes.
    Obsolete.push_back (0);
    Obsolete.push_back (static_cast<uint8_t>(C));
  }
  // The objects are built from the inside out, since each length counts everything within it. The
  // BIT STRING is empty but still holds one byte, its count of unused bits.
  const Bytes PeImageData = Der (0x30, Join ({ Der (0x03, { 0x00 }), Der (0xA0, Der (0xA2, Der (0x80, Obsolete))) }));
  const Bytes Attribute   = Der (0x30, Join ({ Oid (kSpcPeImageDataOid), PeImageData }));
  const Bytes Algorithm   = Der (0x30, Join ({ Oid (kSha256Oid), Der (0x05, {}) }));
  const Bytes DigestInfo  = Der (0x30, Join ({ Algorithm, Der (0x04, Digest) }));
  // With a 32-byte digest the contents come to 104 bytes, so the result starts with 30 68 and its
  // head is two bytes long.
  return Der (0x30, Join ({ Attribute, DigestInfo }));
}

// For one hash: construct, call Update for each range in order, then Final once. The context is
// not started again after Final. Any OpenSSL failure throws.
class Sha256 {
public:
  Sha256 () : mCtx (EVP_MD_CTX_new ())
  {
    if (mCtx == nullptr || EVP_DigestInit_ex (mCtx.get (), EVP_sha256 (), nullptr) != 1) {
      throw std::runtime_error ("SHA-256: " + OpenSslReason ());
    }
  }
  void Update (const uint8_t *Data, size_t Size)
  {
    if (Size != 0 && EVP_DigestUpdate (mCtx.get (), Data, Size) != 1) {
      throw std::runtime_error ("SHA-256: " + OpenSslReason ());
    }
  }
  Bytes Final ()
  {
    Bytes Out (kDigestSize);
    unsigned int Size = 0;
    if (EVP_DigestFinal_ex (mCtx.get (), Out.data (), &Size) != 1 || Size != kDigestSize) {
      throw std::runtime_error ("SHA-256: " + OpenSslReason ());
    }
    return Out;
  }

private:
  MdCtxPtr  mCtx;
};

// The PKCS#7 SignedData over Content (an SpcIndirectDataContent): signed
// attributes contentType and messageDigest, the digest over the contents of
// Content's SEQUENCE (not its tag and length), as Authenticode defines it.
Bytes SignedData (const Bytes &Content, const SigningKey &Signer)
{
  Pkcs7Ptr P7 (PKCS7_new ());
  if (P7 == nullptr || PKCS7_set_type (P7.get (), NID_pkcs7_signed) != 1) {
    throw std::runtime_error ("PKCS#7: " + OpenSslReason ());
  }
  // Info belongs to P7 and must not be freed on its own. OpenSSL takes its own references to the
  // key and certificate, so Signer keeps what it holds.
  PKCS7_SIGNER_INFO *Info = PKCS7_add_signature (P7.get (), Signer.cert.get (), Signer.key.get (), EVP_sha256 ());
  if (Info == nullptr || PKCS7_add_certificate (P7.get (), Signer.cert.get ()) != 1) {
    throw std::runtime_error ("PKCS#7 signer: " + OpenSslReason ());
  }
  // The 1 makes OBJ_txt2obj read only the dotted form and look up no names.
  ObjectPtr Type (OBJ_txt2obj (kSpcIndirectDataText, 1));
  if (Type == nullptr || PKCS7_add_signed_attribute (Info, NID_pkcs9_contentType, V_ASN1_OBJECT, Type.get ()) != 1) {
    throw std::runtime_error ("PKCS#7 content type: " + OpenSslReason ());
  }
  (void)Type.release ();  // the attribute owns it now
  // A length byte below 0x80 is the length itself; otherwise its low seven bits count the length
  // bytes that follow. So 30 68 gives a head of 2 and 30 82 01 F4 one of 4.
  const size_t HeadSize = Content[1] < 0x80 ? 2 : 2 + (Content[1] & 0x7F);
  Sha256 Hash;
  Hash.Update (Content.data () + HeadSize, Content.size () - HeadSize);
  const Bytes Digest = Hash.Final ();
  // The signature is made over the signed attributes, so it has to come after the content type and
  // the digest have both been added.
  if (PKCS7_add1_attrib_digest (Info, Digest.data (), static_cast<int>(Digest.size ())) != 1 || PKCS7_SIGNER_INFO_sign (Info) != 1) {
    throw std::runtime_error ("PKCS#7 signature: " + OpenSslReason ());
  }

  // The content is of a type OpenSSL does not know: a ContentInfo whose
  // [0] holds the SEQUENCE as it is.
  Pkcs7Ptr Inner (PKCS7_new ());
  ObjectPtr InnerType (OBJ_txt2obj (kSpcIndirectDataText, 1));
  // Each piece has its own owner until it is handed on, so a failure halfway frees whatever has
  // not yet been passed along.
  TypePtr Value (ASN1_TYPE_new ());
  StringPtr Sequence (ASN1_STRING_new ());
  if (Inner == nullptr || InnerType == nullptr || Value == nullptr || Sequence == nullptr
      || ASN1_STRING_set (Sequence.get (), Content.data (), static_cast<int>(Content.size ())) != 1) {
    throw std::runtime_error ("PKCS#7 content: " + OpenSslReason ());
  }
  // A value of type V_ASN1_SEQUENCE holds the complete encoding, tag and length included, and is
  // written out unchanged. ASN1_TYPE_set takes over the string, hence the release.
  ASN1_TYPE_set (Value.get (), V_ASN1_SEQUENCE, Sequence.release ());
  Inner->type    = InnerType.release ();
  Inner->d.other = Value.release ();
  // P7 owns Inner only once this succeeds. Releasing it earlier would leak it on failure, and not
  // releasing it afterwards would free it twice.
  if (PKCS7_set_content (P7.get (), Inner.get ()) != 1) {
    throw std::runtime_error ("PKCS#7 content: " + OpenSslReason ());
  }
  (void)Inner.release ();

  // The first call only measures. The second writes and moves its pointer forward, which is why it
  // gets Cursor and not the buffer's own pointer.
  const int Size = i2d_PKCS7 (P7.get (), nullptr);
  Bytes Out (Size > 0 ? static_cast<size_t>(Size) : 0);
  uint8_t *Cursor = Out.data ();
  if (Size <= 0 || i2d_PKCS7 (P7.get (), &Cursor) != Size) {
    throw std::runtime_error ("PKCS#7 encoding: " + OpenSslReason ());
  }
  return Out;
}

// DxeImageVerificationLib's HashPeImageByType: the digest algorithm read at
// a fixed offset, which needs two-byte lengths. "" when it finds SHA-256; a
// signature it cannot read this way is passed over.
std::string DigestAlgorithmRefusal (const uint8_t *AuthData, size_t Size)
{
  // The offset 32 adds up as 4 bytes of SEQUENCE head, 11 of the signedData identifier, 4 of the
  // [0] head, 4 of the inner SEQUENCE head, 3 of version, 2 of SET head, 2 of algorithm SEQUENCE
  // head and 2 of OID head. Shorter or longer length forms would move the identifier. The size
  // test comes first so that the reads stay inside the data.
  if (Size < kDigestOidAt + sizeof (kSha256Oid) || (AuthData[1] & 0x82) != 0x82) {
    return "the PKCS#7 data is too short or its lengths are not two bytes long";
  }
  if (std::memcmp (AuthData + kDigestOidAt, kSha256Oid, sizeof (kSha256Oid)) != 0) {
    return "its digest algorithm is not SHA-256";
  }
  return std::string ();
}

// kMalformed means the structure could not be read, kHashMismatch that it holds another image's
// hash, and kNotTrusted that the hash fits but no given certificate vouches for it.
// CheckSecureBoot turns a final kHashMismatch into a refusal of its own.
enum class Outcome { kVerified, kMalformed, kHashMismatch, kNotTrusted };

struct SignatureCheck {
  Outcome      outcome;
  std::string  why;
};

// CryptoPkg's AuthenticodeVerify for one signature (whose digest algorithm
// DigestAlgorithmRefusal took): whether it holds Digest and verifies against
// Trusted (none: only whether it holds Digest).
SignatureCheck VerifySignature (const uint8_t *AuthData, size_t Size, const Bytes &Digest, X509 *Trusted)
{
  // d2i_PKCS7 moves the pointer it is given, so it gets a copy and AuthData stays at the start.
  const uint8_t *Cursor = AuthData;
  Pkcs7Ptr P7 (d2i_PKCS7 (nullptr, &Cursor, static_cast<long>(Size)));
  if (P7 == nullptr) {
    return { Outcome::kMalformed, "the certificate table holds no DER PKCS#7 (" + OpenSslReason () + ")" };
  }
  // The type must be tested first, because d.sign is meaningful only for SignedData. A detached
  // signature carries no content to compare with the image.
  if (!PKCS7_type_is_signed (P7.get ()) || PKCS7_get_detached (P7.get ())) {
    return { Outcome::kMalformed, "the PKCS#7 is not SignedData with its content" };
  }
  const PKCS7 *Contents = P7->d.sign->contents;
  const ASN1_OBJECT *Type = Contents->type;
  // The content is compared by its identifier's bytes, and d.other is looked at only once the type
  // fits and it is not null.
  if (OBJ_length (Type) != sizeof (kSpcIndirectDataOid) || std::memcmp (OBJ_get0_data (Type), kSpcIndirectDataOid, sizeof (kSpcIndirectDataOid)) != 0
      || Contents->d.other == nullptr || Contents->d.other->type != V_ASN1_SEQUENCE) {
    return { Outcome::kMalformed, "the signed content is not an SpcIndirectDataContent" };
  }
  const ASN1_STRING *Sequence = Contents->d.other->value.sequence;
  const uint8_t *Data = ASN1_STRING_get0_data (Sequence);
  const size_t Length = static_cast<size_t>(ASN1_STRING_length (Sequence));
  // The length forms AuthenticodeVerify reads, its bit tests as they are.
  size_t ContentSize = 0, Skip = 0;
  // Data[1] is the first length byte. 30 68 gives 104 bytes after a head of 2, 30 81 C8 gives 200
  // after 3, and 30 82 01 2C gives 300 after 4.
  if (Length >= 2 && (Data[1] & 0x80) == 0) {
    ContentSize = Data[1] & 0x7F, Skip = 2;
  } else if (Length >= 3 && (Data[1] & 0x81) == 0x81) {
    ContentSize = Data[2], Skip = 3;
  } else if (Length >= 4 && (Data[1] & 0x82) == 0x82) {
    ContentSize = static_cast<size_t>(Data[2] << 8 | Data[3]), Skip = 4;
  } else {
    return { Outcome::kMalformed, "the SpcIndirectDataContent's length cannot be read" };
  }
  // The first test keeps the comparison below inside the sequence; the second keeps the digest's
  // start from falling before the contents.
  if (Skip + ContentSize > Length || ContentSize < Digest.size ()) {
    return { Outcome::kMalformed, "the SpcIndirectDataContent is shorter than it says" };
  }
  // Compared before any certificate is used, so a changed image is reported as such even when
  // nothing could verify its signature.
  if (std::memcmp (Data + Skip + ContentSize - Digest.size (), Digest.data (), Digest.size ()) != 0) {
    return { Outcome::kHashMismatch, "the image hash in the signature does not match the image" };
  }
  if (Trusted == nullptr) {
    return { Outcome::kNotTrusted, "db holds no certificate" };
  }
  // CryptoPkg's Pkcs7Verify: the trusted certificate alone in the store,
  // partial chains allowed, no time check, any purpose.
  StorePtr Store (X509_STORE_new ());
  // The buffer holds the contents without tag and length, the same bytes SignedData hashed for
  // messageDigest. It is not copied; P7 owns the memory and, being declared earlier, outlives it.
  BioPtr Content (BIO_new_mem_buf (Data + Skip, static_cast<int>(ContentSize)));
  // The store takes its own reference, so Trusted still belongs to the caller.
  if (Store == nullptr || Content == nullptr || X509_STORE_add_cert (Store.get (), Trusted) != 1) {
    return { Outcome::kNotTrusted, "cannot set up the verification: " + OpenSslReason () };
  }
  // With partial chains allowed, Trusted may be an intermediate or the signer's own certificate
  // and need not be a self-signed root.
  X509_STORE_set_flags (Store.get (), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_set_purpose (Store.get (), X509_PURPOSE_ANY);
  // No further certificates are passed in, so the signer's must be among those the PKCS#7 carries
  // itself.
  if (PKCS7_verify (P7.get (), nullptr, Store.get (), Content.get (), nullptr, PKCS7_BINARY) != 1) {
    return { Outcome::kNotTrusted, "the PKCS#7 signature does not verify against the certificate (" + OpenSslReason () + ")" };
  }
  return { Outcome::kVerified, std::string () };
}

// Whether the PKCS#7 names a signer certificate: with a dbx in place, a
// signature whose certificates Pkcs7GetSigners cannot list is forbidden.
bool ListsSigners (const uint8_t *AuthData, size_t Size)
{
  const uint8_t *Cursor = AuthData;
  Pkcs7Ptr P7 (d2i_PKCS7 (nullptr, &Cursor, static_cast<long>(Size)));
  // A failed parse leaves errors in the queue, which would otherwise turn up in the reason of a
  // later failure.
  ERR_clear_error ();
  // It is enough that the certificate list is not empty; whether one of them matches the signer is
  // not looked at here.
  return P7 != nullptr && PKCS7_type_is_signed (P7.get ()) && P7->d.sign->cert != nullptr && sk_X509_num (P7->d.sign->cert) > 0;
}

std::string SubjectOf (X509 *Cert)
{
  // X509_NAME_oneline cuts a longer subject to fit the buffer and ends it with a null byte.
  char Name[256] = {};
  X509_NAME_oneline (X509_get_subject_name (Cert), Name, sizeof (Name));
  return Name;
}

}  // namespace

// Hashes the headers, the sections in file order, and then any extra data before the certificate
// table. The checksum, the table's directory entry and the table itself are left out, as signing
// changes them. Returns nothing and sets Why when a range does not fit the file.
std::optional<Bytes> AuthenticodeDigest (const Bytes &File, const PeLayout &L, std::string &Why)
{
  // Has to hold before each Take, which does no checks: a From above To would turn into a huge
  // size.
  auto Inside = [&](uint64_t From, uint64_t To) { return From <= To && To <= File.size (); };
  Sha256 Hash;
  auto Take = [&](uint64_t From, uint64_t To) { Hash.Update (File.data () + From, To - From); };
  const uint64_t HeadersEnd = L.sizeOfHeaders;
  if (!Inside (0, L.checksumAt)) {
    Why = "its checksum lies outside the file";
    return std::nullopt;
  }
  Take (0, L.checksumAt);
  if (!L.HasCertificateEntry ()) {
    if (!Inside (L.checksumAt + 4, HeadersEnd)) {
      Why = "its SizeOfHeaders does not reach past the checksum or runs past the file";
      return std::nullopt;
    }
    Take (L.checksumAt + 4, HeadersEnd);
  } else {
    // The directory entry is 8 bytes, an offset and a size. Both are filled in after hashing, so
    // the hash steps over them.
    if (!Inside (L.checksumAt + 4, L.CertificateEntryAt ()) || !Inside (L.CertificateEntryAt () + 8, HeadersEnd)) {
      Why = "its SizeOfHeaders does not reach past the data directories or runs past the file";
      return std::nullopt;
    }
    Take (L.checksumAt + 4, L.CertificateEntryAt ());
    Take (L.CertificateEntryAt () + 8, HeadersEnd);
  }
  // A count of bytes, not a position, though it includes the skipped header fields. When the
  // sections follow the headers without gaps, it equals the end of the last one.
  uint64_t Hashed = HeadersEnd;
  std::vector<PeSection> Sections = L.sections;
  // The section table need not be in file order, so a copy is sorted by raw offset. The sort is
  // stable, which keeps table order between equal offsets and the hash repeatable.
  std::stable_sort (Sections.begin (), Sections.end (), [](const PeSection &A, const PeSection &B) { return A.rawOffset < B.rawOffset; });
  for (const PeSection &S : Sections) {
    // A section without raw data adds nothing, and its offset is not checked either.
    if (S.rawSize == 0) {
      continue;
    }
    // Widened to 64 bits first, so that offset plus size cannot wrap past the check.
    if (!Inside (S.rawOffset, uint64_t{ S.rawOffset } + S.rawSize)) {
      Why = "a section's raw data runs past the file";
      return std::nullopt;
    }
    Take (S.rawOffset, uint64_t{ S.rawOffset } + S.rawSize);
    Hashed += S.rawSize;
  }
  const uint64_t CertSize = L.HasCertificateEntry () ? L.certificateSize : 0;
  // Extra data lies between the sections and the table, which is counted back from the file's end.
  // With 5000 bytes, 4096 hashed and a table of 800, the bytes from 4096 to 4200 are added. When
  // the sums match exactly there is nothing to add.
  if (File.size () > Hashed) {
    if (File.size () > CertSize + Hashed) {
      Take (Hashed, File.size () - CertSize);
    } else if (File.size () < CertSize + Hashed) {
      Why = "its headers, sections and certificate table add up to more than the file";
      return std::nullopt;
    }
  }
  return Hash.Final ();
}

// Returns the first reason not to sign, worded to follow the tool's name, or an empty string when
// the layout suits SignTool. Later tests lean on earlier ones, so their order matters.
std::string SigningRefusal (const Bytes &Tool, const PeLayout &L)
{
  if (L.machine == kMachineIa32) {
    return "is an IA32 image: an X64 firmware's loader refuses it, signed or not";
  }
  if (L.machine != kMachineX64 || L.magic != kMagicPe32Plus) {
    return "is not an X64 PE32+ image (machine " + Hex (L.machine) + ", magic " + Hex (L.magic) + ")";
  }
  if (L.certificateSize != 0) {
    return "is signed already (a certificate table of " + std::to_string (L.certificateSize) + " bytes)";
  }
  // The directory count may promise an entry that the optional header is too short to hold.
  // SignTool writes into these 8 bytes, so they must really belong to the header.
  if (!L.HasCertificateEntry () || L.CertificateEntryAt () + 8 > L.optionalHeaderAt + L.optionalHeaderSize) {
    return "has no certificate-table entry in its data directories (NumberOfRvaAndSizes " + std::to_string (L.directoryCount) + ")";
  }
  // A section header takes 40 bytes. The table has to lie within SizeOfHeaders, or part of it
  // would not be hashed with the headers.
  const uint64_t TableEnd = L.optionalHeaderAt + L.optionalHeaderSize + 40ull * L.sections.size ();
  if (L.sizeOfHeaders < TableEnd || L.sizeOfHeaders > Tool.size ()) {
    return "has a SizeOfHeaders (" + Hex (L.sizeOfHeaders) + ") that does not hold its section table or runs past the file";
  }
  std::vector<PeSection> Sections = L.sections;
  // Sorted the same way as in AuthenticodeDigest, so that the order tested here is the order
  // hashed there.
  std::stable_sort (Sections.begin (), Sections.end (), [](const PeSection &A, const PeSection &B) { return A.rawOffset < B.rawOffset; });
  // Next is where the following raw data must begin. With headers of 0x400 and a first section of
  // 0x200 bytes, the second must start at 0x600.
  uint64_t Next = L.sizeOfHeaders;
  for (const PeSection &S : Sections) {
    if (S.rawSize == 0) {
      continue;
    }
    if (S.rawOffset != Next) {
      return "has sections whose raw data do not follow the headers back to back (raw data at " + Hex (S.rawOffset) + ", expected at "
             + Hex (Next) + "): the Authenticode hash would leave bytes out or count them twice";
    }
    Next += S.rawSize;
  }
  // One test is enough for all the sections, since by now they are known to lie back to back.
  if (Next > Tool.size ()) {
    return "has section raw data that runs past the end of the file";
  }
  // Directory 4 holds the table's file offset and size in 32 bits; a
  // PKCS#7 with two-byte lengths stays under 64 KiB.
  if (AlignUp (Tool.size (), kCertificateAlignment) + 0x10000 > 0xFFFFFFFFull) {
    return "is too large for the 32-bit file offset of a certificate table";
  }
  return std::string ();
}

// Returns a signed copy and leaves Tool as it is. Layout must be that of Tool and have passed
// SigningRefusal, because the directory entry and the checksum are written at its offsets without
// further checks.
Bytes SignTool (const Bytes &Tool, const PeLayout &Layout, const SigningKey &Signer)
{
  // The certificate table starts 8-byte aligned; the padding before it is
  // part of the extra data the hash covers.
  Bytes Out = Tool;
  // 1001 bytes grow to 1008. The padding must be there before hashing, as a checker sees it as
  // part of the file ahead of the table.
  Out.resize (AlignUp (Out.size (), kCertificateAlignment), 0);
  Set32 (Out, Layout.CertificateEntryAt (), 0);
  Set32 (Out, Layout.CertificateEntryAt () + 4, 0);
  std::string Why;
  PeLayout Unsigned = Layout;
  // With no table in the layout the digest runs to the end of Out. Those are the bytes a checker
  // hashes later, once it has taken the appended table off the file's size.
  Unsigned.certificateOffset = Unsigned.certificateSize = 0;
  const std::optional<Bytes> Digest = AuthenticodeDigest (Out, Unsigned, Why);
  if (!Digest) {
    throw std::runtime_error ("cannot hash the tool: " + Why);
  }
  const Bytes Signature = SignedData (SpcIndirectDataContent (*Digest), Signer);
  // DigestAlgorithmRefusal reads the algorithm at a fixed offset, which fits only when the outer
  // length is given as 82 and two bytes. Failing here is better than handing out a tool whose
  // signature would be passed over.
  if (Signature.size () < kDigestOidAt + sizeof (kSha256Oid) || Signature[1] != 0x82) {
    throw std::runtime_error ("the PKCS#7 signature's length is not two bytes long, which the firmware needs");
  }

  // The entry's length counts header and signature but not the padding: a signature of 1500 bytes
  // gives a Length of 1508 in a Table of 1512.
  const uint32_t Length = static_cast<uint32_t>(kWinCertHeaderSize + Signature.size ());
  Bytes Table (AlignUp (Length, kCertificateAlignment), 0);
  Set32 (Table, 0, Length);
  Table[4] = static_cast<uint8_t>(kWinCertRevision), Table[5] = static_cast<uint8_t>(kWinCertRevision >> 8);
  Table[6] = static_cast<uint8_t>(kWinCertPkcsSigned), Table[7] = static_cast<uint8_t>(kWinCertPkcsSigned >> 8);
  std::memcpy (Table.data () + kWinCertHeaderSize, Signature.data (), Signature.size ());
  // Out still ends where the table will begin, so its size is the table's offset. This has to
  // happen before the insert.
  Set32 (Out, Layout.CertificateEntryAt (), static_cast<uint32_t>(Out.size ()));
  // The directory gets the padded size, because the walk in CheckSecureBoot advances by aligned
  // lengths and must land exactly on the table's end.
  Set32 (Out, Layout.CertificateEntryAt () + 4, static_cast<uint32_t>(Table.size ()));
  Out.insert (Out.end (), Table.begin (), Table.end ());
  // Comes last because the checksum is taken over the finished file, table and directory entry
  // included. The signature stays valid, as the hash leaves this field out.
  Set32 (Out, Layout.checksumAt, PeChecksum (Out, Layout.checksumAt));
  return Out;
}

const char *SecureBootRefusalText (SecureBootRefusal Refusal)
{
  // Without a default case a compiler can warn when a new refusal has no text; the "?" below is
  // for values outside the enumeration.
  switch (Refusal) {
    case SecureBootRefusal::kNone: return "accepted";
    case SecureBootRefusal::kUnreadable: return "not readable";
    case SecureBootRefusal::kNoSignature: return "no signature";
    case SecureBootRefusal::kHashMismatch: return "hash mismatch";
    case SecureBootRefusal::kNotSignedByDb: return "not signed by a db certificate";
    case SecureBootRefusal::kForbiddenByDbx: return "forbidden by dbx";
  }
  return "?";
}

SecureBootVerdict CheckSecureBoot (const Bytes &File, const SignatureDatabase &Db, const SignatureDatabase &Dbx)
{
  SecureBootVerdict V;
  // Clears allowedBy because an earlier signature may have been accepted before a later one is
  // refused. imageHash stays, so a refusal after hashing still tells the caller the hash.
  auto Refuse = [&](SecureBootRefusal Refusal, std::string Why) {
    V.refusal = Refusal;
    V.why     = std::move (Why);
    V.allowedBy.clear ();
    return V;
  };
  std::string Why;
  const std::optional<PeLayout> L = ReadPeLayout (File, Why);
  if (!L) {
    return Refuse (SecureBootRefusal::kUnreadable, "the tool " + Why);
  }
  const bool Signed = L->HasCertificateEntry () && L->certificateSize != 0;
  // The sum is made in 64 bits, so an offset and size near the 32-bit limit cannot wrap and pass
  // the test below.
  const uint64_t End = uint64_t{ L->certificateOffset } + L->certificateSize;
  if (Signed && End > File.size ()) {
    return Refuse (SecureBootRefusal::kUnreadable, "the certificate table runs past the end of the file");
  }
  PeLayout Hashed = *L;
  if (!Signed) {
    Hashed.certificateSize = 0;
  }
  std::optional<Bytes> Digest = AuthenticodeDigest (File, Hashed, Why);
  if (!Digest) {
    return Refuse (SecureBootRefusal::kUnreadable, "the firmware cannot hash the tool: " + Why);
  }
  V.imageHash = *Digest;
  if (!Signed) {
    // dbx is asked before db, so a hash found in both is refused.
    if (Dbx.HoldsHash (*Digest)) {
      return Refuse (SecureBootRefusal::kForbiddenByDbx, "dbx holds the image hash of the unsigned tool");
    }
    if (Db.HoldsHash (*Digest)) {
      V.allowedBy = "its image hash in db";
      return V;
    }
    return Refuse (SecureBootRefusal::kNoSignature, "the tool is not signed (its certificate table is empty) and db does not hold its image hash");
  }
  // DxeImageVerificationLib's walk of the certificate table: 8-byte aligned
  // entries that must end exactly where the table does.
  bool Verified = false;
  bool Found = false;
  // Stands as the reason when the table holds only entries of other types, and is replaced as
  // signatures are tried.
  SignatureCheck Failure{ Outcome::kMalformed, "the certificate table holds no PKCS#7 signature" };
  uint64_t Offset = L->certificateOffset;
  while (Offset < End) {
    const uint64_t Left = End - Offset;
    // Leaving the loop early leaves Offset short of End, so each break here ends in a refusal
    // below, even if an earlier signature has verified.
    if (Left <= kWinCertHeaderSize) {
      break;
    }
    const uint32_t Length = Get32 (File, Offset);
    const uint16_t Type   = Get16 (File.data () + Offset + 6);
    // The entry and its padding must both fit. With 15 bytes left and a length of 13, 3 bytes of
    // padding are needed and 2 remain, so the walk stops.
    if (Left < Length || Left - Length < AlignUp (Length, kCertificateAlignment) - Length) {
      break;
    }
    const uint8_t *AuthData = nullptr;
    size_t AuthSize = 0;
    if (Type == kWinCertPkcsSigned) {
      if (Length <= kWinCertHeaderSize) {
        break;
      }
      AuthData = File.data () + Offset + kWinCertHeaderSize;
      AuthSize = Length - kWinCertHeaderSize;
    } else if (Type == kWinCertEfiGuid) {
      if (Length <= kWinCertGuidDataAt) {
        break;
      }
      // An entry with another GUID leaves AuthData null and is stepped over, not refused.
      if (std::memcmp (File.data () + Offset + kWinCertHeaderSize, kCertPkcs7Guid, sizeof (kCertPkcs7Guid)) == 0) {
        AuthData = File.data () + Offset + kWinCertGuidDataAt;
        AuthSize = Length - kWinCertGuidDataAt;
      }
    } else if (Length < kWinCertHeaderSize) {
      break;
    }
    // Length is at least 8 in each branch that gets here, so the walk moves forward every time and
    // must end.
    Offset += AlignUp (Length, kCertificateAlignment);
    if (AuthData == nullptr) {
      continue;
    }
    // Set before the signature is examined, so that a bad signature is not later reported as a
    // missing one.
    Found = true;
    if (std::string Bad = DigestAlgorithmRefusal (AuthData, AuthSize); !Bad.empty ()) {
      // Such a signature neither allows nor forbids the image; another entry may still verify.
      Failure = { Outcome::kMalformed, Bad };
      continue;
    }
    // Runs for every readable signature, even after db has accepted one, so a single signature
    // that verifies against dbx refuses the whole image.
    for (const CertPtr &Cert : Dbx.certs) {
      if (VerifySignature (AuthData, AuthSize, *Digest, Cert.get ()).outcome == Outcome::kVerified) {
        return Refuse (SecureBootRefusal::kForbiddenByDbx, "the signature verifies against the dbx certificate " + SubjectOf (Cert.get ()));
      }
    }
    if (!Dbx.Empty () && !ListsSigners (AuthData, AuthSize)) {
      return Refuse (SecureBootRefusal::kForbiddenByDbx, "dbx is set and the signature lists no signer certificate to check against it");
    }
    if (Db.certs.empty () && Failure.outcome != Outcome::kHashMismatch) {
      // No certificate to verify with; the signature's own hash still tells
      // whether the image was changed after signing.
      Failure = VerifySignature (AuthData, AuthSize, *Digest, nullptr);
    }
    // Stops at the first db certificate that verifies, and is not entered again for later
    // signatures once one has been accepted.
    for (size_t I = 0; I < Db.certs.size () && !Verified; I++) {
      const SignatureCheck Check = VerifySignature (AuthData, AuthSize, *Digest, Db.certs[I].get ());
      if (Check.outcome == Outcome::kVerified) {
        Verified    = true;
        // A hash mismatch is kept as the reason over later failures, since it says the image
        // itself differs from what was signed.
        V.allowedBy = "the db certificate " + SubjectOf (Db.certs[I].get ());
      } else if (Failure.outcome != Outcome::kHashMismatch) {
        Failure = Check;
      }
    }
    // Overrules a db certificate that has just verified.
    if (Dbx.HoldsHash (*Digest)) {
      return Refuse (SecureBootRefusal::kForbiddenByDbx, "dbx holds the image hash");
    }
    // A signed image can also be let in by its hash alone, when none of its signatures verifies
    // against db.
    if (!Verified && Db.HoldsHash (*Digest)) {
      Verified    = true;
      V.allowedBy = "its image hash in db";
    }
  }
  // Comes before the test of Verified, so a table that does not add up is refused whatever its
  // signatures were worth.
  if (Offset != End) {
    return Refuse (SecureBootRefusal::kNotSignedByDb, "the certificate table's entries do not end where the table does");
  }
  if (Verified) {
    return V;
  }
  // AuthenticodeDigest takes the table to be the last bytes of the file. Anything after it shifts
  // the hashed range, so the message mentions those bytes as a likely cause.
  const std::string Trailing = End != File.size ()
                                 ? "; " + std::to_string (File.size () - End) + " bytes follow the certificate table, outside the signature"
                                 : std::string ();
  const SecureBootRefusal Refusal = !Found ? SecureBootRefusal::kNoSignature
                                  : Failure.outcome == Outcome::kHashMismatch ? SecureBootRefusal::kHashMismatch
                                                                              : SecureBootRefusal::kNotSignedByDb;
  return Refuse (Refusal, Failure.why + Trailing);
}

// Runs the full check with Trusted as the only db certificate and an empty dbx, so nothing can be
// forbidden. The result is the refusal's reason.
std::string VerifyTool (const Bytes &File, X509 *Trusted)
{
  SignatureDatabase Db;
  // Db frees its certificates when it goes out of scope. The extra reference is what it gives up
  // then, and the caller's own stays valid.
  if (X509_up_ref (Trusted) != 1) {
    return "cannot hold the certificate: " + OpenSslReason ();
  }
  Db.certs.emplace_back (Trusted);
  return CheckSecureBoot (File, Db, SignatureDatabase ()).why;
}

}  // namespace vk::image
