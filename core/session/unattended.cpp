/*
 * Stores a password as a salted Argon2id hash and checks offered passwords against it. Setting one
 * builds a record with the salt in front of the hash, passes it through protect_data and writes
 * the result to the store's location. Checking goes the other way: the record is read back, the
 * offered password is hashed under the stored salt and the two hashes are compared. PasswordGate
 * wraps that check in a mutex and a failure count that leads to a timed lock-out. Without a
 * location, reading finds nothing, setting fails and clearing succeeds.
 */
#include "session/unattended.hpp"

#include <argon2.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/bytes.hpp"
#include "common/crypto.hpp"
#include "common/error_code.hpp"
#include "common/file_io.hpp"
#include "desktop/paths.hpp"
#include "desktop/protect.hpp"

namespace varnik::session {
namespace {

constexpr std::size_t salt_size = 16;
constexpr std::size_t hash_size = 32;
// Bytes 0 to 15 are the salt and bytes 16 to 47 the hash. Stored data of another length counts as
// no record, so changing either size disables the passwords already saved.
constexpr std::size_t record_size = salt_size + hash_size;

// Argon2id, version 0x13, 19 456 KiB, 2 passes, 1 lane: binding for stored records.
constexpr std::uint32_t argon2_time_cost = 2;
constexpr std::uint32_t argon2_memory_kib = 19456;
constexpr std::uint32_t argon2_lanes = 1;

}  // namespace

UnattendedStore UnattendedStore::default_store() {
    return UnattendedStore{desktop::unattended_record_path()};
}

std::string_view to_code(PasswordError error) {
    return error == PasswordError::TooShort ? password_too_short_code
                                            : password_storage_failed_code;
}

std::optional<std::array<std::uint8_t, 32>> hash_password(std::string_view password,
                                                          std::span<const std::uint8_t, 16> salt) {
    std::array<std::uint8_t, hash_size> hash{};
    int rc = argon2id_hash_raw(argon2_time_cost, argon2_memory_kib, argon2_lanes, password.data(),
                               password.size(), salt.data(), salt.size(), hash.data(), hash.size());
    if (rc != ARGON2_OK) {
        return std::nullopt;
    }
    return hash;
}

namespace {

std::optional<std::array<std::uint8_t, record_size>> load_record(const UnattendedStore& store) {
    if (!store.location) {
        return std::nullopt;
    }
    auto blob = read_whole_file(*store.location);
    if (!blob) {
        return std::nullopt;
    }
    auto plain = desktop::unprotect_data(*blob);
    // The length must be checked before the copy below, which would run past the array on longer
    // data.
    if (!plain || plain->size() != record_size) {
        return std::nullopt;
    }
    std::array<std::uint8_t, record_size> record{};
    std::copy(plain->begin(), plain->end(), record.begin());
    return record;
}

bool matches(const UnattendedStore& store, std::string_view password) {
    auto record = load_record(store);
    if (!record) {
        return false;
    }
    auto hash = hash_password(password, std::span(*record).first<salt_size>());
    return hash && crypto::constant_time_equal(*hash, std::span(*record).subspan(salt_size));
}

}  // namespace

Verdict PasswordGate::verify(const UnattendedStore& store, std::optional<std::string_view> password,
                             std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (unusable_) {
        return Verdict::Refuse;
    }
    // Neither case changes the failure count, and both come before the lock-out test: a viewer
    // without a password gets Ask even while the gate is locked.
    if (!password || !is_enabled(store)) {
        return Verdict::Ask;
    }
    if (locked_until_) {
        if (now < *locked_until_) {
            return Verdict::Refuse;
        }
        // Without this reset the count would still stand at 5, and the next wrong password would
        // lock the gate again at once.
        locked_until_.reset();
        failures_ = 0;
    }
    // Marks the state unusable if the check below ends by an exception.
    unusable_ = true;
    bool match = matches(store, *password);
    unusable_ = false;
    if (match) {
        failures_ = 0;
        return Verdict::Accept;
    }
    if (++failures_ >= lockout_failures) {
        locked_until_ = now + lockout_duration;
    }
    return Verdict::Refuse;
}

Verdict verify(const UnattendedStore& store, std::optional<std::string_view> password) {
    // One gate for all callers, so failures add up across sessions whichever store is passed.
    static PasswordGate gate;
    return gate.verify(store, password, std::chrono::steady_clock::now());
}

// For the bytes C3 A9 (one accented letter), C3 & C0 is C0 and counts, A9 & C0 is 80 and does not:
// the result is 1.
std::size_t count_scalar_values(std::string_view utf8) {
    std::size_t count = 0;
    for (unsigned char c : utf8) {
        // Every byte that is not a continuation byte starts a scalar value.
        if ((c & 0xC0) != 0x80) {
            ++count;
        }
    }
    return count;
}

std::expected<void, PasswordError> set_password(const UnattendedStore& store,
                                                std::string_view password) {
    if (count_scalar_values(password) < unattended_min_password_length) {
        return std::unexpected(PasswordError::TooShort);
    }
    if (!store.location) {
        return std::unexpected(PasswordError::StorageFailed);
    }
    std::array<std::uint8_t, record_size> record{};
    if (!crypto::random_bytes(std::span(record).first(salt_size))) {
        return std::unexpected(PasswordError::StorageFailed);
    }
    auto hash = hash_password(password, std::span(record).first<salt_size>());
    if (!hash) {
        return std::unexpected(PasswordError::StorageFailed);
    }
    std::copy(hash->begin(), hash->end(), record.begin() + salt_size);
    auto blob = desktop::protect_data(record);
    // The file is touched only here, after each other step has succeeded, so an earlier failure
    // leaves the previous password in force.
    if (!blob || !replace_file(*store.location, *blob)) {
        return std::unexpected(PasswordError::StorageFailed);
    }
    return {};
}

std::expected<void, PasswordError> clear_password(const UnattendedStore& store) {
    if (!store.location) {
        return {};
    }
    std::error_code ec;
    std::filesystem::remove(*store.location, ec);  // false without error when it is absent
    if (ec) {
        return std::unexpected(PasswordError::StorageFailed);
    }
    return {};
}

bool is_enabled(const UnattendedStore& store) {
    if (!store.location) {
        return false;
    }
    auto blob = read_whole_file(*store.location);
    if (!blob) {
        return false;
    }
    // Keep this test equal to the one in load_record: if it accepted more, the gate would count a
    // failure where it should answer Ask.
    auto record = desktop::unprotect_data(*blob);
    return record && record->size() == record_size;
}

}  // namespace varnik::session
