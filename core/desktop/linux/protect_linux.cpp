// Per-user protection without an operating-system vault: AES-256-GCM under a random key that only
// the user can read, kept beside the protected files in the data folder. Anyone who can read the
// user's files can read the key, which is the same trust boundary as DPAPI's user key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "common/crypto.hpp"
#include "desktop/paths.hpp"
#include "desktop/protect.hpp"

namespace varnik::desktop {
namespace {

namespace fs = std::filesystem;

// Blob layout: version (1 byte) | nonce (12) | ciphertext | GCM tag (16).
constexpr std::uint8_t blob_version = 1;
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;
constexpr std::size_t header_size = 1 + nonce_size;
constexpr std::uint64_t max_input_size = 0xffffffffu;
// Bound into every tag so that a GCM blob made for another purpose under the same key is refused.
constexpr std::string_view associated_label = "varnik protected data v1";
constexpr std::string_view key_file_name = "protect.key";

ProtectError system_error(std::string_view what, int error) {
    return ProtectError{std::string(what) + ": " + std::system_category().message(error)};
}

ProtectError gnutls_error(std::string_view what, int code) {
    return ProtectError{std::string(what) + ": " + gnutls_strerror(code)};
}

class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now so that a failed close (a lost write on some file systems) can be reported.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Wiped when it goes out of scope, so no copy of the key outlives its use.
struct Key {
    std::array<std::uint8_t, key_size> bytes{};

    Key() = default;
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    ~Key() { gnutls_memset(bytes.data(), 0, bytes.size()); }
};

bool read_exact(int fd, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, ByteView data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Nothing when the key file does not exist yet. A key file that another user could have written
// or could read is refused rather than trusted or repaired.
std::expected<std::optional<Key>, ProtectError> read_key(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        return std::unexpected(system_error("the protection key cannot be opened", errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return std::unexpected(system_error("the protection key cannot be examined", errno));
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0 ||
        info.st_size != static_cast<off_t>(key_size)) {
        return std::unexpected(
            ProtectError{"the protection key is not a private 32-byte file of this user"});
    }
    Key key;
    if (!read_exact(fd.get(), key.bytes)) {
        return std::unexpected(ProtectError{"the protection key cannot be read"});
    }
    return key;
}

// Writes a fresh key to a private temporary file and links it into place. link() fails when the
// name exists, so of two processes racing here exactly one key wins and both then read that one.
std::expected<void, ProtectError> create_key_file(const fs::path& folder, const fs::path& path) {
    Key key;
    std::array<std::uint8_t, 8> tag{};
    if (!crypto::random_bytes(key.bytes) || !crypto::random_bytes(tag)) {
        return std::unexpected(ProtectError{"the random source failed"});
    }
    std::string temp_name(key_file_name);
    temp_name += ".tmp-";
    for (std::uint8_t byte : tag) {
        constexpr std::string_view digits = "0123456789abcdef";
        temp_name += digits[byte >> 4];
        temp_name += digits[byte & 0x0f];
    }
    fs::path temp = folder / temp_name;

    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             S_IRUSR | S_IWUSR));
    if (!fd) {
        return std::unexpected(system_error("the protection key cannot be created", errno));
    }
    // The umask may have taken away the owner's bits; the mode must be exactly 0600.
    bool written = ::fchmod(fd.get(), S_IRUSR | S_IWUSR) == 0 && write_all(fd.get(), key.bytes) &&
                   ::fsync(fd.get()) == 0;
    int write_errno = errno;
    if (!fd.close() && written) {
        written = false;
        write_errno = errno;
    }
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(system_error("the protection key cannot be written", write_errno));
    }

    int linked = ::link(temp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && link_errno != EEXIST) {
        return std::unexpected(system_error("the protection key cannot be stored", link_errno));
    }
    if (linked == 0) {
        // Make the new directory entry durable too; a lost key makes every blob unreadable.
        FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) {
            ::fsync(dir.get());
        }
    }
    return {};
}

std::expected<Key, ProtectError> user_key() {
    auto folder = data_folder();
    if (!folder) {
        return std::unexpected(ProtectError{"there is no data folder for the protection key"});
    }
    fs::path path = *folder / key_file_name;
    auto existing = read_key(path);
    if (!existing) {
        return std::unexpected(existing.error());
    }
    if (*existing) {
        return **existing;
    }
    if (auto created = create_key_file(*folder, path); !created) {
        return std::unexpected(created.error());
    }
    // Read back whatever won the race to create it.
    auto stored = read_key(path);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!*stored) {
        return std::unexpected(ProtectError{"the protection key disappeared"});
    }
    return **stored;
}

struct AeadDeleter {
    void operator()(gnutls_aead_cipher_hd_t handle) const { gnutls_aead_cipher_deinit(handle); }
};
using Aead = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, AeadDeleter>;

std::expected<Aead, ProtectError> open_cipher() {
    auto key = user_key();
    if (!key) {
        return std::unexpected(key.error());
    }
    gnutls_datum_t datum{key->bytes.data(), static_cast<unsigned>(key->bytes.size())};
    gnutls_aead_cipher_hd_t handle = nullptr;
    if (int rc = gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_256_GCM, &datum); rc < 0) {
        return std::unexpected(gnutls_error("the cipher cannot be set up", rc));
    }
    return Aead(handle);
}

}  // namespace

std::expected<Bytes, ProtectError> protect_data(ByteView plain) {
    if (plain.size() > max_input_size) {
        return std::unexpected(ProtectError{"the data is too large to protect"});
    }
    auto cipher = open_cipher();
    if (!cipher) {
        return std::unexpected(cipher.error());
    }
    Bytes blob(header_size + plain.size() + tag_size);
    blob[0] = blob_version;
    std::span<std::uint8_t> nonce(blob.data() + 1, nonce_size);
    if (!crypto::random_bytes(nonce)) {
        return std::unexpected(ProtectError{"the random source failed"});
    }
    std::size_t sealed_size = plain.size() + tag_size;
    int rc = gnutls_aead_cipher_encrypt(
        cipher->get(), nonce.data(), nonce.size(), associated_label.data(), associated_label.size(),
        tag_size, plain.data(), plain.size(), blob.data() + header_size, &sealed_size);
    if (rc < 0 || sealed_size != plain.size() + tag_size) {
        return std::unexpected(gnutls_error("encryption failed", rc));
    }
    return blob;
}

std::expected<Bytes, ProtectError> unprotect_data(ByteView blob) {
    if (blob.size() > max_input_size) {
        return std::unexpected(ProtectError{"the data is too large to unprotect"});
    }
    if (blob.size() < header_size + tag_size) {
        return std::unexpected(ProtectError{"the protected data is truncated"});
    }
    if (blob[0] != blob_version) {
        return std::unexpected(ProtectError{"the protected data has an unknown version"});
    }
    auto cipher = open_cipher();
    if (!cipher) {
        return std::unexpected(cipher.error());
    }
    ByteView nonce = blob.subspan(1, nonce_size);
    ByteView sealed = blob.subspan(header_size);
    Bytes plain(sealed.size() - tag_size);
    std::size_t plain_size = plain.size();
    int rc = gnutls_aead_cipher_decrypt(cipher->get(), nonce.data(), nonce.size(),
                                        associated_label.data(), associated_label.size(), tag_size,
                                        sealed.data(), sealed.size(), plain.data(), &plain_size);
    if (rc < 0 || plain_size != plain.size()) {
        return std::unexpected(gnutls_error("the protected data cannot be decrypted", rc));
    }
    return plain;
}

}  // namespace varnik::desktop
