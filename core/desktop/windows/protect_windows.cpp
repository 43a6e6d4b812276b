// DPAPI: the blob is bound to the current Windows user account on this machine.
#include <windows.h>

#include <dpapi.h>

#include <cstdint>
#include <memory>
#include <string>

#include "desktop/protect.hpp"

namespace varnik::desktop {
namespace {

// DPAPI takes a 32-bit length.
constexpr std::uint64_t max_input_size = 0xffffffffu;

// Owns the output buffer that DPAPI allocates with LocalAlloc.
struct LocalFreeDeleter {
    void operator()(BYTE* buffer) const { ::LocalFree(buffer); }
};
using LocalBuffer = std::unique_ptr<BYTE, LocalFreeDeleter>;

enum class Direction { Protect, Unprotect };

std::expected<Bytes, ProtectError> run_dpapi(Direction direction, ByteView input) {
    if (input.size() > max_input_size) {
        return std::unexpected(ProtectError{"the data is too large for DPAPI"});
    }
    // An empty span may have no data pointer, and DPAPI refuses a blob without one
    // (ERROR_INVALID_DATA); empty data is then passed as zero bytes at a real address.
    static BYTE no_bytes = 0;
    BYTE* data = input.empty() ? &no_bytes : const_cast<BYTE*>(input.data());
    DATA_BLOB in{static_cast<DWORD>(input.size()), data};
    DATA_BLOB out{};
    // No description, no extra entropy, no reserved value, no prompt; flags 0 binds the blob to
    // the current user and never shows a user interface.
    BOOL ok = direction == Direction::Protect
                  ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out)
                  : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out);
    if (!ok) {
        const char* name =
            direction == Direction::Protect ? "CryptProtectData" : "CryptUnprotectData";
        return std::unexpected(
            ProtectError{std::string(name) + " failed: error " + std::to_string(::GetLastError())});
    }
    LocalBuffer owned(out.pbData);
    return Bytes(owned.get(), owned.get() + out.cbData);
}

}  // namespace

std::expected<Bytes, ProtectError> protect_data(ByteView plain) {
    return run_dpapi(Direction::Protect, plain);
}

std::expected<Bytes, ProtectError> unprotect_data(ByteView blob) {
    return run_dpapi(Direction::Unprotect, blob);
}

}  // namespace varnik::desktop
