#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace varnik::session {

inline constexpr std::size_t unattended_min_password_length = 8;

// Where the unattended-access record lives: `unattended.bin` in the data folder, or nowhere when
// no data folder can be determined. The file holds the protected 48-byte record (16-byte salt,
// 32-byte Argon2id hash); the password itself is never stored.
struct UnattendedStore {
    std::optional<std::filesystem::path> location;

    static UnattendedStore default_store();
};

enum class PasswordError { TooShort, StorageFailed };

std::string_view to_code(PasswordError error);

// Too short (fewer than 8 Unicode scalar values) is checked before anything else.
std::expected<void, PasswordError> set_password(const UnattendedStore& store,
                                                std::string_view password);
// Removing a record that does not exist succeeds.
std::expected<void, PasswordError> clear_password(const UnattendedStore& store);
// True exactly when the file exists, can be unprotected and holds 48 bytes.
bool is_enabled(const UnattendedStore& store);

enum class Verdict { Ask, Accept, Refuse };

// Wrong passwords in a row that lock unattended access, and for how long.
inline constexpr unsigned lockout_failures = 5;
inline constexpr std::chrono::seconds lockout_duration{60};

// The lock-out state of password checks. Checks run one at a time under its mutex, hashing
// included, so that concurrent viewers see one consistent failure count.
class PasswordGate {
  public:
    // "Ask" without a password or without a stored record; "Refuse" while locked out (the
    // password is not looked at) or on a mismatch; "Accept" on a match, which resets the count.
    Verdict verify(const UnattendedStore& store, std::optional<std::string_view> password,
                   std::chrono::steady_clock::time_point now);

  private:
    std::mutex mutex_;
    unsigned failures_ = 0;
    std::optional<std::chrono::steady_clock::time_point> locked_until_;
    bool unusable_ = false;  // a check ended abnormally while holding the mutex
};

// The process-wide gate, shared by every host session; a restart lifts a lock-out.
Verdict verify(const UnattendedStore& store, std::optional<std::string_view> password);

// Argon2id (version 0x13, 19 456 KiB, 2 passes, 1 lane, 32 bytes) of the password's UTF-8 bytes
// under a 16-byte salt; nothing when hashing fails.
std::optional<std::array<std::uint8_t, 32>> hash_password(std::string_view password,
                                                          std::span<const std::uint8_t, 16> salt);

// Number of Unicode scalar values in UTF-8 text; invalid sequences count one per byte.
std::size_t count_scalar_values(std::string_view utf8);

}  // namespace varnik::session
