/*
 * Walks an access list in order and compares identifiers as exact strings, so the entries, the
 * fixed list and the installer must all use the same form.
 */
#include "folder_access.hpp"

#include <array>

namespace varnik::service {

bool trusted_to_change(std::string_view sid) {
    static constexpr std::array<std::string_view, 4> trusted = {
        "S-1-5-18",      // the system account
        "S-1-5-32-544",  // Administrators
        // TrustedInstaller
        "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
        "S-1-3-0",  // CREATOR OWNER
    };
    for (const std::string_view known : trusted) {
        if (sid == known) {
            return true;
        }
    }
    return false;
}

std::optional<AccessEntry> untrusted_changer(std::span<const AccessEntry> entries,
                                             std::string_view installer) {
    for (const AccessEntry& entry : entries) {
        // One shared bit is enough: 0x00000006 goes on to the identifier check, while 0x00000001
        // leaves zero and is skipped.
        if (entry.kind != AccessEntry::Kind::allow || entry.inherit_only ||
            (entry.mask & change_rights) == 0) {
            continue;
        }
        // An empty `installer` must match nobody, not even an entry whose sid is empty.
        if (trusted_to_change(entry.sid) || (!installer.empty() && entry.sid == installer)) {
            continue;
        }
        return entry;
    }
    return std::nullopt;
}

}  // namespace varnik::service
