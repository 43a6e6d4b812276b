/*
 * Exercises the path from an Ed25519 key through its DER document, certificate and fingerprint to
 * the protected file on disk. Table tests feed integers and spoiled key documents to the encoder
 * and the parser. The certificate tests hand the bytes to certtool through the shell as an
 * independent reader, and are skipped where it is not installed. The storage tests run in a
 * temporary home with a captured log, so a load is judged by the identity it returns, the files it
 * leaves and what it logs. Keys are generated afresh, so expected values are mostly relations
 * between results, not fixed bytes.
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/crypto.hpp"
#include "desktop/paths.hpp"
#include "desktop/protect.hpp"
#include "identity/identity.hpp"
#include "support/temp_home.hpp"

namespace varnik::identity {
namespace {

namespace fs = std::filesystem;

// Gives two lowercase digits for each byte, high half first and without separators, so 0x0a
// becomes "0a". The comparisons with certtool's output depend on the lowercase letters.
std::string hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

// A file that cannot be opened reads as empty bytes, with no error. A test that compares two reads
// therefore needs another check that the content is real.
Bytes read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole content of the file. The parent folder must already exist, since the stream
// does not create it, and a failed write is not reported. The stream closes on return, so a
// command started afterwards sees the full content.
void write_bytes(const fs::path& path, ByteView data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Unwraps a result inside a test. An ASSERT macro cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and null is returned; it takes an ASSERT_TRUE on the
// pointer in the caller to end the test there.
IdentityPtr must(std::expected<IdentityPtr, IdentityError> result) {
    EXPECT_TRUE(result.has_value());
    return result ? *result : nullptr;
}

// The raw public key is the tail of the v2 document.
ByteView public_key_of(const DeviceIdentity& identity) {
    // The result is a view into key_der, so the identity must outlive it. In the 83-byte v2
    // document it covers bytes 51 to 82.
    return ByteView(identity.key_der).last(32);
}

// Runs a command through the shell; its standard output and error, or nothing if it failed.
std::optional<std::string> run(const std::string& command) {
    // popen delivers one stream, so standard error is merged into standard output; otherwise
    // certtool's messages would be missing from the text printed with a failed expectation.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    std::array<char, 4096> chunk{};
    // fread returns 0 both at the end and on an error, and either ends the loop. The chunk has no
    // terminating zero, so it is appended by its length.
    while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) {
        output.append(chunk.data(), n);
    }
    // pclose waits for the command and returns its wait status. WEXITSTATUS means something only
    // after WIFEXITED has confirmed a normal exit, hence the order of the checks. A program the
    // shell cannot find also ends with a non-zero status and gives nothing, which is what the
    // probes for certtool rely on.
    int status = ::pclose(pipe);
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

// A private temporary home for the length of one test (only HOME is set); log output is captured
// too.
class IdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        root_ = home_.root();
        data_ = home_.data_folder();

        // The default logger belongs to the whole process, so it is kept here and put back in
        // TearDown.
        previous_logger_ = spdlog::default_logger();
        // The sink refers to log_ without owning it, so this logger must be out of use before the
        // fixture is destroyed; TearDown runs early enough for that.
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        auto logger = std::make_shared<spdlog::logger>("capture", sink);
        // With the lowest level let through, an empty log_text() means that nothing was logged at
        // all, not merely nothing important.
        logger->set_level(spdlog::level::trace);
        // Level and message without a time make the text predictable, for example "warning device
        // identity could not be saved".
        logger->set_pattern("%l %v");
        spdlog::set_default_logger(logger);
    }

    void TearDown() override { spdlog::set_default_logger(previous_logger_); }

    // The path that load_or_create_identity reads and writes for the role. The tests use it to
    // inspect the file or to damage it between two loads.
    fs::path file(Role role) const { return data_ / identity_file_name(role); }
    // Returns everything logged since SetUp, including what earlier loads in the same test logged.
    std::string log_text() const { return log_.str(); }

    fs::path root_;
    fs::path data_;  // the data folder that HOME selects

  private:
    varnik::testing::TempHome home_;
    std::shared_ptr<spdlog::logger> previous_logger_;
    std::ostringstream log_;
};

// ---- DER integers ----

struct IntegerCase {
    // Unsigned number, most significant byte first; it may be empty or start with zeros.
    Bytes magnitude;
    // The expected content octets alone, without the tag and length of the INTEGER.
    Bytes content;
    friend void PrintTo(const IntegerCase& c, std::ostream* os) { *os << hex(c.magnitude); }
};

class DerIntegerTest : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(DerIntegerTest, IsMinimalAndPositive) {
    // Compared as hex text so that a failure shows readable digits.
    EXPECT_EQ(hex(der_integer_content(GetParam().magnitude)), hex(GetParam().content));
}

// The pairs lie on both sides of the sign bit: 7f stays one octet, while 80 would read as a
// negative number and gets a zero in front. An empty magnitude counts as zero and still yields one
// octet, because an INTEGER cannot have empty content.
INSTANTIATE_TEST_SUITE_P(
    Table, DerIntegerTest,
    ::testing::Values(IntegerCase{{0x01, 0x02}, {0x01, 0x02}},
                      IntegerCase{{0x00, 0x00, 0x01}, {0x01}},  // leading zeros dropped
                      IntegerCase{{0x00, 0x7f, 0xff}, {0x7f, 0xff}},
                      IntegerCase{{0x80}, {0x00, 0x80}},  // sign octet added
                      IntegerCase{{0x00, 0x00, 0x80, 0x01}, {0x00, 0x80, 0x01}},  // one kept
                      IntegerCase{{0x00, 0x00}, {0x00}},  // zero is one octet
                      IntegerCase{{}, {0x00}}, IntegerCase{{0x7f}, {0x7f}}));

// ---- key documents ----

TEST(KeyDocument, CreatedKeyIsPkcs8V2WithPublicKey) {
    auto identity = must(create_identity());
    ASSERT_TRUE(identity);
    const Bytes& der = identity->key_der;
    // The size is the sum of 16 leading bytes, the 32-byte private key, 3 bytes in front of the
    // public key and the 32-byte public key: 16 + 32 + 3 + 32 = 83. It is asserted first because
    // the slices below need that length.
    ASSERT_EQ(der.size(), 83u);
    EXPECT_EQ(hex(ByteView(der).first(16)), "3051020101300506032b657004220420");
    EXPECT_EQ(hex(ByteView(der).subspan(48, 3)), "812100");
}

// The v1 form is what GnuTLS and OpenSSL read; certtool derives the public key from it, and that
// must be the public key this module embedded in the v2 document.
TEST(KeyDocument, V1FormAgreesWithCerttool) {
    if (!run("command -v certtool")) {
        GTEST_SKIP() << "certtool is not installed";
    }
    auto identity = must(create_identity());
    ASSERT_TRUE(identity);
    Bytes v1 = private_key_der_v1(*identity);
    // The v1 form ends after the private key: 16 + 32 = 48 bytes, which is 35 fewer than the v2
    // document.
    ASSERT_EQ(v1.size(), 48u);
    // The fingerprint of a new key makes the file name unique, so test runs that share the
    // temporary folder do not overwrite each other's file.
    fs::path path = fs::temp_directory_path() / ("varnik-key-" + hex(identity->fingerprint));
    write_bytes(path, v1);
    auto output = run("certtool -k --inder --infile " + path.string());
    // Removed before the assertions, since a failing ASSERT leaves the test at once and the key
    // file would remain.
    fs::remove(path);
    ASSERT_TRUE(output.has_value());
    EXPECT_NE(output->find("Ed25519"), std::string::npos) << *output;
    std::string x;
    // Collects the hex digits after "x:" and passes over colons and white space. It has to stop at
    // the P, because the b and c of "Public" would otherwise count as digits. If "x:" is missing
    // the loop does not run, x stays empty and the comparison below fails.
    for (std::size_t at = output->find("x:"); at != std::string::npos && at < output->size();
         ++at) {
        char c = (*output)[at];
        if (std::isxdigit(static_cast<unsigned char>(c)) && c != 'x') {
            x += c;
        } else if (c == 'P') {  // "Public Key PIN" ends the block
            break;
        }
    }
    EXPECT_EQ(x, hex(public_key_of(*identity))) << *output;
}

TEST(KeyDocument, V1AndV2OfOneKeyGiveTheSameIdentity) {
    auto identity = must(create_identity());
    ASSERT_TRUE(identity);
    // The v1 document holds no public key, so equal results show that it is derived from the
    // private key and that the v2 document is rebuilt from it.
    auto from_v1 = must(identity_from_key(private_key_der_v1(*identity)));
    auto from_v2 = must(identity_from_key(identity->key_der));
    ASSERT_TRUE(from_v1 && from_v2);
    EXPECT_EQ(from_v1->cert_der, identity->cert_der);
    EXPECT_EQ(from_v2->cert_der, identity->cert_der);
    EXPECT_EQ(from_v1->key_der, identity->key_der);  // always kept in the v2 form
    EXPECT_EQ(from_v1->fingerprint, identity->fingerprint);
}

struct BadKeyCase {
    // Also becomes part of the test's name, so it must be unique and made of characters that gtest
    // allows there.
    const char* name;
    std::function<void(Bytes&)> spoil;  // applied to a valid v2 document
    friend void PrintTo(const BadKeyCase& c, std::ostream* os) { *os << c.name; }
};

class BadKeyDocumentTest : public ::testing::TestWithParam<BadKeyCase> {};

TEST_P(BadKeyDocumentTest, IsRejected) {
    auto identity = must(create_identity());
    ASSERT_TRUE(identity);
    // The spoiling works on a copy, which leaves the identity's own document whole.
    Bytes der = identity->key_der;
    GetParam().spoil(der);
    EXPECT_FALSE(identity_from_key(der).has_value());
}

// The offsets follow the 83-byte layout checked in CreatedKeyIsPkcs8V2WithPublicKey: 1 is the
// outer length, 4 the version, 11 the last byte of the algorithm identifier, 48 the tag in front
// of the public key, and the last byte belongs to that key. The 47 bytes of TruncatedV1 are one
// short of a v1 document.
INSTANTIATE_TEST_SUITE_P(
    Spoiled, BadKeyDocumentTest,
    ::testing::Values(BadKeyCase{"Empty", [](Bytes& d) { d.clear(); }},
                      BadKeyCase{"TruncatedV2", [](Bytes& d) { d.pop_back(); }},
                      BadKeyCase{"TrailingByte", [](Bytes& d) { d.push_back(0); }},
                      BadKeyCase{"TruncatedV1", [](Bytes& d) { d.resize(47); }},
                      BadKeyCase{"V2WithoutPublicKeyButV2Length",
                                 [](Bytes& d) {
                                     // Cutting at 48 leaves exactly the part up to the end of the
                                     // private key. The length becomes 0x2e = 46, the bytes after
                                     // the two-byte outer header, so the lengths agree and the
                                     // version is the one thing left to object to.
                                     d.resize(48);
                                     d[1] = 0x2e;  // v1 length but still version 1
                                 }},
                      BadKeyCase{"Ed448Oid", [](Bytes& d) { d[11] = 0x71; }},
                      BadKeyCase{"VersionZeroWithPublicKey", [](Bytes& d) { d[4] = 0x00; }},
                      BadKeyCase{"WrongPublicKeyTag", [](Bytes& d) { d[48] = 0xa1; }},
                      BadKeyCase{"PublicKeyOfAnotherKey", [](Bytes& d) { d.back() ^= 0x01; }},
                      BadKeyCase{"PublicKeyReplacedWholesale",
                                 [](Bytes& d) {
                                     auto other = create_identity();
                                     // A failure here returns from the lambda, not from the test,
                                     // but it is still recorded.
                                     ASSERT_TRUE(other.has_value());
                                     // The document stays well formed and holds a genuine public
                                     // key, just not the one of its private key. It can be refused
                                     // only by deriving the public key and comparing.
                                     std::copy_n((*other)->key_der.end() - 32, 32, d.end() - 32);
                                 }}),
    [](const auto& info) { return info.param.name; });

// ---- certificate ----

TEST(Certificate, IsAPureFunctionOfTheKey) {
    auto identity = must(create_identity());
    ASSERT_TRUE(identity);
    // The stored file holds the key document and no certificate, so the certificate is rebuilt on
    // loading. Anything in it that came from the clock or from random data would change the
    // fingerprint from one load to the next.
    auto again = must(identity_from_key(identity->key_der));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->cert_der, identity->cert_der);
    EXPECT_EQ(again->fingerprint, identity->fingerprint);
    // The hash covers the whole DER certificate, signature included, not just the public key.
    EXPECT_EQ(fingerprint_of(identity->cert_der), crypto::sha256(identity->cert_der));
    EXPECT_EQ(identity->fingerprint, fingerprint_of(identity->cert_der));

    // Without a second key, a certificate that ignored its key altogether would pass the checks
    // above.
    auto other = must(create_identity());
    ASSERT_TRUE(other);
    EXPECT_NE(other->fingerprint, identity->fingerprint);
}

// Gives each test its own scratch folder, or skips the test where certtool is not installed. The
// helpers build on each other: describe leaves cert.der in the folder, and self_signature_verifies
// takes the PEM text from describe's output and writes it to cert.pem for the chain check.
class CerttoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!run("command -v certtool")) {
            GTEST_SKIP() << "certtool is not installed";
        }
        std::string pattern = (fs::temp_directory_path() / "varnik-cert-XXXXXX").string();
        // mkdtemp replaces the X characters in place and creates the folder, so it needs the
        // writable buffer of the string; afterwards pattern holds the real path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when dir_ has not been set. The overload with
        // an error code keeps remove_all from throwing.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Returns certtool's text for the certificate. If certtool fails, the failure is recorded and
    // the text is empty, so searches in it find nothing. Each call overwrites cert.der.
    std::string describe(ByteView cert_der) {
        write_bytes(dir_ / "cert.der", cert_der);
        auto output = run("certtool -i --inder --infile " + (dir_ / "cert.der").string());
        EXPECT_TRUE(output.has_value());
        return output.value_or("");
    }

    // certtool checks chains only from PEM; its -i output ends with the PEM form.
    bool self_signature_verifies(ByteView cert_der) {
        std::string info = describe(cert_der);
        auto begin = info.find("-----BEGIN CERTIFICATE-----");
        EXPECT_NE(begin, std::string::npos);
        // The temporary stream is destroyed at the end of this statement, so the file is complete
        // before certtool opens it.
        std::ofstream(dir_ / "cert.pem") << info.substr(begin);
        auto output = run("certtool --verify-chain --infile " + (dir_ / "cert.pem").string());
        // False stands for two cases: certtool exited with an error, or it ran but did not report
        // the chain as verified.
        return output && output->find("Chain verification output: Verified.") != std::string::npos;
    }

    fs::path dir_;
};

TEST_F(CerttoolTest, ReadsEveryFieldAsIntended) {
    auto identity = must(create_identity());
    ASSERT_TRUE(identity);
    std::string info = describe(identity->cert_der);
    // The searched texts end with a line break, so a value followed by anything more, such as a
    // longer common name, does not match.
    auto has = [&](const std::string& text) { return info.find(text) != std::string::npos; };

    EXPECT_TRUE(has("\tVersion: 3\n")) << info;
    EXPECT_TRUE(has("Not Before: Wed Jan 01 00:00:00 UTC 1975\n")) << info;
    EXPECT_TRUE(has("Not After: Sun Jan 01 00:00:00 UTC 4096\n")) << info;
    EXPECT_TRUE(has("Issuer: CN=Varnik Device\n")) << info;
    EXPECT_TRUE(has("Subject: CN=Varnik Device\n")) << info;
    EXPECT_TRUE(has("Subject Public Key Algorithm: EdDSA (Ed25519)\n")) << info;
    EXPECT_TRUE(has("Signature Algorithm: EdDSA-Ed25519\n")) << info;
    EXPECT_TRUE(has("sha256:" + hex(identity->fingerprint) + "\n")) << info;

    // Serial: the first 20 bytes of SHA-256 over the raw public key, top bit cleared.
    auto digest = crypto::sha256(public_key_of(*identity));
    // With the top bit cleared, the 20 bytes can be written as a positive INTEGER without a 21st
    // octet for the sign.
    digest[0] &= 0x7f;
    EXPECT_TRUE(
        has("Serial Number (hex): " + hex(der_integer_content(ByteView(digest).first(20))) + "\n"))
        << info;

    // The certificate's key is the key of the identity.
    std::string x;
    auto x_at = info.find("X:\n");
    ASSERT_NE(x_at, std::string::npos);
    // Starts after the three characters of "X:" and its line break and stops at the E of
    // "Extensions". The digits are lowercase, so a capital E cannot be one of them.
    for (std::size_t at = x_at + 3; at < info.size() && info[at] != 'E'; ++at) {
        if (std::isxdigit(static_cast<unsigned char>(info[at]))) {
            x += info[at];
        }
    }
    EXPECT_EQ(x, hex(public_key_of(*identity)));

    // Exactly one extension, the subject alternative name with the one DNS name.
    auto extensions = info.substr(info.find("Extensions:"));
    // The section is cut out and compared as a whole, so a second extension, a second name or a
    // critical mark would show up as a difference.
    extensions = extensions.substr(0, extensions.find("Signature Algorithm:"));
    EXPECT_EQ(
        extensions,
        "Extensions:\n\t\tSubject Alternative Name (not critical):\n\t\t\tDNSname: varnik\n\t");
}

TEST_F(CerttoolTest, SelfSignatureVerifies) {
    auto identity = must(create_identity());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(self_signature_verifies(identity->cert_der));
    // The check can fail: a flipped bit in the signature is caught.
    Bytes tampered = identity->cert_der;
    // An Ed25519 signature is the last 64 bytes of the certificate, so the fifth byte from the end
    // lies inside it. The DER structure stays intact, and describe can still read the certificate
    // and produce the PEM form.
    tampered[tampered.size() - 5] ^= 0x01;
    EXPECT_FALSE(self_signature_verifies(tampered));
}

// About one key in 128 has a hash whose first serial byte becomes zero; the serial must then be
// encoded shorter (or with a sign octet), exactly as a DER INTEGER requires.
TEST_F(CerttoolTest, SerialWithLeadingZeroIsMinimal) {
    IdentityPtr found;
    // At one hit in 128 keys, the chance that 3000 tries find none is about 6 in 100 billion.
    for (int attempt = 0; attempt < 3000 && !found; ++attempt) {
        auto identity = must(create_identity());
        ASSERT_TRUE(identity);
        // The top bit is masked as it is for the serial, so a hash starting with 0x00 or 0x80
        // qualifies: 2 of 256 values.
        if ((crypto::sha256(public_key_of(*identity))[0] & 0x7f) == 0) {
            found = identity;
        }
    }
    ASSERT_TRUE(found) << "no key with a leading zero serial byte in 3000 tries";
    auto digest = crypto::sha256(public_key_of(*found));
    digest[0] &= 0x7f;
    Bytes serial = der_integer_content(ByteView(digest).first(20));
    // At most 19 octets without a leading zero, or 20 with one. A hash starting 00 12 gives 19
    // octets, and 19 + 1 = 20 passes; one starting 00 90 keeps its zero and has 20 octets, which
    // passes as well.
    EXPECT_LT(serial.size() + (serial[0] == 0 ? 0 : 1), 21u);
    // A leading zero is allowed only where the next octet has its top bit set; otherwise the
    // encoding would not be minimal.
    EXPECT_TRUE(serial[0] != 0 || (serial.size() > 1 && serial[1] >= 0x80));
    std::string info = describe(found->cert_der);
    EXPECT_NE(info.find("Serial Number (hex): " + hex(serial) + "\n"), std::string::npos) << info;
}

// ---- loading and saving ----

TEST_F(IdentityTest, SavedIdentityLoadsByteIdentical) {
    auto first = must(load_or_create_identity(Role::Host, true));
    ASSERT_TRUE(first);
    Bytes stored = read_bytes(file(Role::Host));
    // The file is exactly the protected key document, nothing around it.
    EXPECT_EQ(desktop::unprotect_data(stored), first->key_der);

    // The first call found no file and created one; this call has to take its identity from that
    // file.
    auto second = must(load_or_create_identity(Role::Host, true));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->cert_der, first->cert_der);
    EXPECT_EQ(second->fingerprint, first->fingerprint);
    // Loading does not rewrite the file (a new protection would give other bytes).
    EXPECT_EQ(read_bytes(file(Role::Host)), stored);
    EXPECT_EQ(log_text(), "");
}

TEST_F(IdentityTest, RolesHaveTheirOwnFiles) {
    // The new home has no data folder yet, and write_bytes does not create one.
    fs::create_directories(data_);
    const Bytes viewer_content = {'n', 'o', 't', ' ', 'a', ' ', 'k', 'e', 'y'};
    write_bytes(file(Role::Viewer), viewer_content);

    auto host = must(load_or_create_identity(Role::Host, true));
    auto host_again = must(load_or_create_identity(Role::Host, true));
    ASSERT_TRUE(host && host_again);
    EXPECT_EQ(host_again->fingerprint, host->fingerprint);
    // A viewer load would have replaced this broken file; the host loads left it alone.
    EXPECT_EQ(read_bytes(file(Role::Viewer)), viewer_content);

    auto viewer = must(load_or_create_identity(Role::Viewer, true));
    ASSERT_TRUE(viewer);
    EXPECT_NE(viewer->fingerprint, host->fingerprint);
    // Loading both roles once more shows that saving the viewer's key did not touch the host's
    // file, and that the replacement was stored.
    EXPECT_EQ(must(load_or_create_identity(Role::Host, true))->fingerprint, host->fingerprint);
    EXPECT_EQ(must(load_or_create_identity(Role::Viewer, true))->fingerprint, viewer->fingerprint);
}

struct DamageCase {
    const char* name;
    // Gets the path of a valid stored identity and changes that file, or the protection key beside
    // it.
    std::function<void(const fs::path&)> damage;
    friend void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }
};

// TestWithParam would bring in a second Test base next to the one from IdentityTest, so only the
// parameter interface is added.
class DamagedFileTest : public IdentityTest, public ::testing::WithParamInterface<DamageCase> {};

// Takes three loads: the first stores an identity, the second meets the damage and must replace
// it, and the third shows that the replacement was really saved and not just returned.
TEST_P(DamagedFileTest, IsReplacedSilently) {
    auto original = must(load_or_create_identity(Role::Viewer, true));
    ASSERT_TRUE(original);
    GetParam().damage(file(Role::Viewer));

    auto replacement = must(load_or_create_identity(Role::Viewer, true));
    ASSERT_TRUE(replacement);
    EXPECT_NE(replacement->fingerprint, original->fingerprint);
    EXPECT_EQ(desktop::unprotect_data(read_bytes(file(Role::Viewer))), replacement->key_der);

    auto next = must(load_or_create_identity(Role::Viewer, true));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->cert_der, replacement->cert_der);
    EXPECT_EQ(log_text(), "");
}

// Two cases wrap their content in a valid protection, so opening succeeds and the key parser has
// to refuse it. The others change the stored blob or remove the key that opens it.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedFileTest,
    ::testing::Values(DamageCase{"TruncatedToFewBytes",
                                 [](const fs::path& f) { fs::resize_file(f, 5); }},
                      DamageCase{"Empty", [](const fs::path& f) { fs::resize_file(f, 0); }},
                      DamageCase{"OneByteFlipped",
                                 [](const fs::path& f) {
                                     Bytes data = read_bytes(f);
                                     // XOR with a non-zero value changes the byte whatever it was,
                                     // so the case cannot turn into a no-op.
                                     data[data.size() / 2] ^= 0x40;
                                     write_bytes(f, data);
                                 }},
                      DamageCase{"ProtectedButNotAKey",
                                 [](const fs::path& f) {
                                     auto blob = desktop::protect_data(as_bytes("hello"));
                                     ASSERT_TRUE(blob.has_value());
                                     write_bytes(f, *blob);
                                 }},
                      DamageCase{"ProtectedKeyWithForeignPublicKey",
                                 [](const fs::path& f) {
                                     auto key = desktop::unprotect_data(read_bytes(f));
                                     ASSERT_TRUE(key.has_value());
                                     // The last byte belongs to the public key, so the private key
                                     // is still the original one. A loader that ignored the
                                     // mismatch would bring back the old identity, and the check
                                     // for a new fingerprint would fail.
                                     key->back() ^= 0x01;
                                     auto blob = desktop::protect_data(*key);
                                     ASSERT_TRUE(blob.has_value());
                                     write_bytes(f, *blob);
                                 }},
                      DamageCase{"ProtectedUnderAnotherKey",
                                 [](const fs::path& f) {
                                     // The protection key changes; the old blob no longer opens.
                                     fs::remove(f.parent_path() / "protect.key");
                                 }}),
    [](const auto& info) { return info.param.name; });

TEST_F(IdentityTest, StoredV1DocumentIsAccepted) {
    auto made = must(create_identity());
    ASSERT_TRUE(made);
    fs::create_directories(data_);
    // Protected in this test's own home, so the load below opens it with the same protection key.
    auto blob = desktop::protect_data(private_key_der_v1(*made));
    ASSERT_TRUE(blob.has_value());
    write_bytes(file(Role::Host), *blob);

    auto loaded = must(load_or_create_identity(Role::Host, true));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->fingerprint, made->fingerprint);
    EXPECT_EQ(read_bytes(file(Role::Host)), *blob);  // not rewritten
}

TEST_F(IdentityTest, WithoutPersistenceNothingIsStored) {
    // Neither call may leave anything for the other to find, which shows in the two different
    // fingerprints.
    auto a = must(load_or_create_identity(Role::Host, false));
    auto b = must(load_or_create_identity(Role::Host, false));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    EXPECT_FALSE(fs::exists(root_ / "home"));  // not even the data folder was made
}

TEST_F(IdentityTest, WithoutDataFolderEachLoadIsFresh) {
    ::unsetenv("HOME");
    // Saving is requested, but without HOME there is no place for it. Each call still returns a
    // usable identity, and the missing folder is not treated as worth a warning.
    auto a = must(load_or_create_identity(Role::Viewer, true));
    auto b = must(load_or_create_identity(Role::Viewer, true));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    EXPECT_TRUE(fs::is_empty(root_));
    EXPECT_EQ(log_text(), "");
}

TEST_F(IdentityTest, FailedWriteIsLoggedAndTheIdentityStillUsed) {
    // A folder in the file's place: it can be neither read as a key nor replaced.
    fs::create_directories(file(Role::Host) / "occupied");
    // A failed save costs only the persistence: the new identity is returned all the same, and the
    // log carries a warning.
    auto identity = must(load_or_create_identity(Role::Host, true));
    ASSERT_TRUE(identity);
    EXPECT_NE(log_text().find("warning device identity could not be saved"), std::string::npos)
        << log_text();
    EXPECT_TRUE(fs::is_directory(file(Role::Host)));
    // No temporary file is left behind.
    std::set<fs::path> entries(fs::directory_iterator(data_), {});
    // A set is compared because a directory iterator gives no fixed order. protect.key is
    // expected, since protecting the key succeeded before the write failed.
    EXPECT_EQ(entries, (std::set<fs::path>{data_ / "protect.key", file(Role::Host)}));
}

TEST_F(IdentityTest, FailedProtectionSkipsSavingSilently) {
    // A key file that others may read is refused, so nothing can be protected.
    fs::create_directories(data_);
    // The umask has a say in the mode of a new file, so the mode is set explicitly after writing.
    write_bytes(data_ / "protect.key", Bytes(32, 0x11));
    ::chmod((data_ / "protect.key").c_str(), 0644);
    // Confirms that the setup really prevents protection; otherwise the expectations below would
    // test an ordinary load.
    ASSERT_FALSE(desktop::protect_data(Bytes{1}).has_value());

    auto a = must(load_or_create_identity(Role::Host, true));
    auto b = must(load_or_create_identity(Role::Host, true));
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    // An unprotected key must not be written as a substitute, so both loads start without a file
    // and their fingerprints differ.
    EXPECT_FALSE(fs::exists(file(Role::Host)));
    EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace varnik::identity
