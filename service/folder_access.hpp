#pragma once
// Who may change the folder the service is installed from. The service runs as the system
// account and starts the programs of its own folder, so anyone who may change that folder, the
// service's program or the app's program can run code as the system. The check is a pure function
// over the entries of an object's access list, so that it runs and is tested anywhere; the
// Windows back-end reads the lists.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnik::service {

// One entry of a file's or folder's access list, with its security identifier in string form
// ("S-1-5-18").
struct AccessEntry {
    enum class Kind { allow, deny, other };
    std::string sid;
    std::uint32_t mask = 0;
    Kind kind = Kind::other;
    // Applies only to what is made inside the folder later, not to the folder itself.
    bool inherit_only = false;
};

// Rights that change an object or what it holds: write or append data (for a folder: add files
// or folders), delete it or what is in it, change its access list or its owner, and the generic
// write and all rights.
inline constexpr std::uint32_t change_rights = 0x00000002    // write data / add file
                                               | 0x00000004  // append data / add folder
                                               | 0x00000040  // delete child
                                               | 0x00010000  // delete
                                               | 0x00040000  // write access list
                                               | 0x00080000  // write owner
                                               | 0x40000000  // generic write
                                               | 0x10000000;  // generic all

// The identifiers that may hold change rights: the system account, the Administrators group,
// TrustedInstaller and CREATOR OWNER (which stands for whoever later creates something inside
// and is replaced on that object).
bool trusted_to_change(std::string_view sid);

// The first entry that lets someone else change the object: an allowing entry with any of the
// change rights for an identifier that is neither trusted nor `installer` (the account of the
// administrator who installs, whose own entries only that administrator can use; empty when the
// installer is not one). Denying entries make nothing safe here; entries that apply only to
// what is made inside are skipped.
std::optional<AccessEntry> untrusted_changer(std::span<const AccessEntry> entries,
                                             std::string_view installer);

}  // namespace varnik::service
