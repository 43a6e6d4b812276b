#include "identity/identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/crypto.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "desktop/paths.hpp"
#include "desktop/protect.hpp"

namespace varnik::identity {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t raw_key_size = 32;

// The two DER shapes of an Ed25519 PKCS#8 document (RFC 8410). Both are of fixed length, so
// matching the bytes around the key material against these templates is a complete parser.
//   SEQUENCE { INTEGER version, SEQUENCE { OID 1.3.101.112 }, OCTET STRING { OCTET STRING priv }
//              [, [1] IMPLICIT BIT STRING pub] }
constexpr std::array<std::uint8_t, 16> v1_head = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 16> v2_head = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                  0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> v2_public_head = {0x81, 0x21, 0x00};
constexpr std::size_t v1_size = v1_head.size() + raw_key_size;
constexpr std::size_t v2_size = v1_size + v2_public_head.size() + raw_key_size;
static_assert(v1_size == 48 && v2_size == 83);

// The peer never looks at the name; it only has to be the same in subject and issuer.
constexpr std::string_view common_name = "Varnik Device";
constexpr std::string_view dns_name = "varnik";

constexpr std::int64_t seconds_since_epoch(std::chrono::year_month_day day) {
    return std::chrono::sys_days(day).time_since_epoch() / std::chrono::seconds(1);
}
constexpr std::int64_t not_before = seconds_since_epoch(std::chrono::year(1975) / 1 / 1);
constexpr std::int64_t not_after = seconds_since_epoch(std::chrono::year(4096) / 1 / 1);
static_assert(sizeof(time_t) >= 8, "the certificate runs until the year 4096");

using RawKey = std::array<std::uint8_t, raw_key_size>;

// Private key material is wiped when it goes out of scope.
template <typename Container>
struct Wiped {
    Container data{};
    Wiped() = default;
    explicit Wiped(Container value) : data(std::move(value)) {}
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;
    ~Wiped() { gnutls_memset(data.data(), 0, data.size()); }
};

struct ParsedKey {
    Wiped<RawKey> private_key;
    std::optional<RawKey> public_key;  // only in the v2 form
};

bool starts_with(ByteView data, ByteView head) {
    return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
}

std::unique_ptr<ParsedKey> parse_pkcs8(ByteView der) {
    auto parsed = std::make_unique<ParsedKey>();
    if (der.size() == v1_size && starts_with(der, v1_head)) {
        std::copy_n(der.begin() + v1_head.size(), raw_key_size, parsed->private_key.data.begin());
        return parsed;
    }
    if (der.size() == v2_size && starts_with(der, v2_head) &&
        starts_with(der.subspan(v1_size), v2_public_head)) {
        std::copy_n(der.begin() + v2_head.size(), raw_key_size, parsed->private_key.data.begin());
        RawKey public_key{};
        std::copy_n(der.end() - raw_key_size, raw_key_size, public_key.begin());
        parsed->public_key = public_key;
        return parsed;
    }
    return nullptr;
}

Bytes encode_v1(const RawKey& private_key) {
    Bytes der(v1_head.begin(), v1_head.end());
    der.insert(der.end(), private_key.begin(), private_key.end());
    return der;
}

Bytes encode_v2(const RawKey& private_key, const RawKey& public_key) {
    Bytes der(v2_head.begin(), v2_head.end());
    der.insert(der.end(), private_key.begin(), private_key.end());
    der.insert(der.end(), v2_public_head.begin(), v2_public_head.end());
    der.insert(der.end(), public_key.begin(), public_key.end());
    return der;
}

// ---- GnuTLS handles ----

template <typename Handle, void (*Release)(Handle)>
struct Releaser {
    void operator()(Handle handle) const { Release(handle); }
};
template <typename Handle, void (*Release)(Handle)>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, Releaser<Handle, Release>>;

using PrivateKey = Owned<gnutls_privkey_t, gnutls_privkey_deinit>;
using PublicKey = Owned<gnutls_pubkey_t, gnutls_pubkey_deinit>;
using Certificate = Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;

// A buffer that GnuTLS allocated and the caller must release.
class Datum {
  public:
    Datum() = default;
    Datum(const Datum&) = delete;
    Datum& operator=(const Datum&) = delete;
    ~Datum() { gnutls_free(datum_.data); }

    gnutls_datum_t* out() { return &datum_; }
    ByteView view() const { return {datum_.data, datum_.size}; }

  private:
    gnutls_datum_t datum_{nullptr, 0};
};

gnutls_datum_t datum_of(ByteView bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::expected<PrivateKey, IdentityError> import_private_key(const RawKey& private_key) {
    gnutls_privkey_t raw = nullptr;
    if (gnutls_privkey_init(&raw) < 0) {
        return std::unexpected(IdentityError{});
    }
    PrivateKey key(raw);
    // GnuTLS 3.7 reads only the v1 form and derives the public key from the private one.
    Wiped<Bytes> der(encode_v1(private_key));
    gnutls_datum_t datum = datum_of(der.data);
    if (gnutls_privkey_import_x509_raw(key.get(), &datum, GNUTLS_X509_FMT_DER, nullptr, 0) < 0 ||
        gnutls_privkey_get_pk_algorithm(key.get(), nullptr) != GNUTLS_PK_EDDSA_ED25519) {
        return std::unexpected(IdentityError{});
    }
    return key;
}

std::optional<RawKey> public_key_of(gnutls_privkey_t key) {
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    Datum x;
    if (gnutls_privkey_export_ecc_raw2(key, &curve, x.out(), nullptr, nullptr,
                                       GNUTLS_EXPORT_FLAG_NO_LZ) < 0 ||
        curve != GNUTLS_ECC_CURVE_ED25519 || x.view().size() != raw_key_size) {
        return std::nullopt;
    }
    RawKey public_key{};
    std::copy_n(x.view().begin(), raw_key_size, public_key.begin());
    return public_key;
}

// Every field is a function of the key: fixed dates, a serial derived from the public key and
// Ed25519's deterministic signature make the same key always give the same bytes.
std::optional<Bytes> build_certificate(gnutls_privkey_t key, const RawKey& public_key) {
    gnutls_pubkey_t raw_public = nullptr;
    if (gnutls_pubkey_init(&raw_public) < 0) {
        return std::nullopt;
    }
    PublicKey pub(raw_public);
    gnutls_x509_crt_t raw_crt = nullptr;
    if (gnutls_x509_crt_init(&raw_crt) < 0) {
        return std::nullopt;
    }
    Certificate crt(raw_crt);

    auto digest = crypto::sha256(public_key);
    digest[0] &= 0x7f;
    Bytes serial = der_integer_content(ByteView(digest).first(20));

    bool built =
        gnutls_pubkey_import_privkey(pub.get(), key, 0, 0) >= 0 &&
        gnutls_x509_crt_set_version(crt.get(), 3) >= 0 &&
        gnutls_x509_crt_set_pubkey(crt.get(), pub.get()) >= 0 &&
        gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size()) >= 0 &&
        gnutls_x509_crt_set_activation_time(crt.get(), static_cast<time_t>(not_before)) >= 0 &&
        gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<time_t>(not_after)) >= 0 &&
        gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                      common_name.size()) >= 0 &&
        gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, dns_name.data(),
                                             dns_name.size(), GNUTLS_FSAN_SET) >= 0 &&
        // Self-signed: the issuer name is copied from the certificate's own subject.
        gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), key, GNUTLS_DIG_SHA512, 0) >= 0;
    if (!built) {
        return std::nullopt;
    }
    Datum der;
    if (gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, der.out()) < 0) {
        return std::nullopt;
    }
    return Bytes(der.view().begin(), der.view().end());
}

}  // namespace

Bytes der_integer_content(ByteView magnitude) {
    auto first = std::find_if(magnitude.begin(), magnitude.end(), [](auto b) { return b != 0; });
    Bytes content;
    if (first == magnitude.end() || (*first & 0x80) != 0) {
        content.push_back(0);  // zero itself, or the sign octet in front of a set top bit
    }
    content.insert(content.end(), first, magnitude.end());
    return content;
}

Fingerprint fingerprint_of(ByteView cert_der) {
    return crypto::sha256(cert_der);
}

std::expected<IdentityPtr, IdentityError> identity_from_key(ByteView key_der) {
    auto parsed = parse_pkcs8(key_der);
    if (!parsed) {
        return std::unexpected(IdentityError{});
    }
    auto key = import_private_key(parsed->private_key.data);
    if (!key) {
        return std::unexpected(key.error());
    }
    auto public_key = public_key_of(key->get());
    if (!public_key) {
        return std::unexpected(IdentityError{});
    }
    // A v2 document whose public half belongs to another key is not a key pair.
    if (parsed->public_key && !crypto::constant_time_equal(*parsed->public_key, *public_key)) {
        return std::unexpected(IdentityError{});
    }
    auto cert = build_certificate(key->get(), *public_key);
    if (!cert) {
        return std::unexpected(IdentityError{});
    }
    auto identity = std::make_shared<DeviceIdentity>();
    identity->key_der = encode_v2(parsed->private_key.data, *public_key);
    identity->fingerprint = fingerprint_of(*cert);
    identity->cert_der = std::move(*cert);
    return identity;
}

std::expected<IdentityPtr, IdentityError> create_identity() {
    // An Ed25519 private key is 32 bytes from the cryptographic random source (RFC 8032).
    Wiped<RawKey> private_key;
    if (!crypto::random_bytes(private_key.data)) {
        return std::unexpected(IdentityError{});
    }
    Wiped<Bytes> der(encode_v1(private_key.data));
    return identity_from_key(der.data);
}

Bytes private_key_der_v1(const DeviceIdentity& identity) {
    if (identity.key_der.size() != v2_size) {
        return {};
    }
    Bytes der(v1_head.begin(), v1_head.end());
    auto key = ByteView(identity.key_der).subspan(v2_head.size(), raw_key_size);
    der.insert(der.end(), key.begin(), key.end());
    return der;
}

const char* identity_file_name(Role role) {
    return role == Role::Host ? "identity-host.bin" : "identity-viewer.bin";
}

std::expected<IdentityPtr, IdentityError> load_or_create_identity(Role role,
                                                                  bool persist_identity) {
    if (!persist_identity) {
        return create_identity();
    }
    auto folder = desktop::data_folder();
    if (!folder) {
        return create_identity();
    }
    fs::path path = *folder / identity_file_name(role);

    // Anything that stops the stored key from loading means: make a new one and replace the file.
    if (auto stored = read_whole_file(path)) {
        if (auto key_der = desktop::unprotect_data(*stored)) {
            Wiped<Bytes> plain(std::move(*key_der));
            if (auto identity = identity_from_key(plain.data)) {
                return identity;
            }
        }
    }

    auto identity = create_identity();
    if (!identity) {
        return identity;
    }
    // Without protection the key is not stored at all; the device simply gets a new identity
    // next time.
    if (auto blob = desktop::protect_data((*identity)->key_der)) {
        if (!replace_file(path, *blob)) {
            spdlog::warn("device identity could not be saved path={}", path.string());
        }
    }
    return identity;
}

}  // namespace varnik::identity
