// Who may change the folder the service is installed from: access lists written out as a Windows
// folder would carry them, judged by the rule the Windows back-end applies to the lists it reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "folder_access.hpp"

namespace varnik::service {
namespace {

constexpr const char* system_sid = "S-1-5-18";
constexpr const char* administrators = "S-1-5-32-544";
constexpr const char* users = "S-1-5-32-545";
constexpr const char* authenticated_users = "S-1-5-11";
constexpr const char* everyone = "S-1-1-0";
constexpr const char* interactive = "S-1-5-4";
constexpr const char* creator_owner = "S-1-3-0";
constexpr const char* trusted_installer =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
constexpr const char* app_packages = "S-1-15-2-1";
// Both accounts share everything but the last number, 500 against 1001, so the case that grants
// rights to both passes only if whole SIDs are compared.
constexpr const char* installer = "S-1-5-21-1004336348-1177238915-682003330-500";
constexpr const char* someone = "S-1-5-21-1004336348-1177238915-682003330-1001";

// modify is full_control without 0x000c0040, which the rights table below calls write access list
// (0x00040000), write owner (0x00080000) and delete child (0x00000040). It keeps 0x2, 0x4 and
// 0x00010000, so it still counts as a right to change.
constexpr std::uint32_t full_control = 0x001f01ff;
constexpr std::uint32_t modify = 0x001301bf;
constexpr std::uint32_t read_execute = 0x001200a9;
// These are the bits 0x80000000 and 0x20000000. Neither is among the generic bits the test counts
// as a change, 0x40000000 and 0x10000000.
constexpr std::uint32_t generic_read_execute = 0xa0000000;

// An inherit-only entry gives no right to the folder itself; it is only passed on to what is
// created inside.
AccessEntry allow(const char* sid, std::uint32_t mask, bool inherit_only = false) {
    return {sid, mask, AccessEntry::Kind::allow, inherit_only};
}
AccessEntry deny(const char* sid, std::uint32_t mask) {
    return {sid, mask, AccessEntry::Kind::deny, false};
}

// What Program Files carries: changed by the system, the administrators and TrustedInstaller
// alone; read by the rest; CREATOR OWNER for what is made inside.
std::vector<AccessEntry> program_files() {
    // The inherit-only entries matter here: CREATOR OWNER holds 0x10000000, the generic all of the
    // rights table, so this list passes only if such entries are skipped.
    return {allow(trusted_installer, full_control),
            allow(trusted_installer, 0x10000000, true),
            allow(system_sid, modify),
            allow(system_sid, 0x10000000, true),
            allow(administrators, modify),
            allow(administrators, 0x10000000, true),
            allow(users, read_execute),
            allow(users, generic_read_execute, true),
            allow(creator_owner, 0x10000000, true),
            allow(app_packages, read_execute)};
}

TEST(InstallFolderAccess, ProgramFilesIsSafeAndEveryStrangersChangeRightIsNot) {
    EXPECT_FALSE(untrusted_changer(program_files(), {}));
    // In Windows an empty list grants nothing, unlike the absence of a list, which grants
    // everything to everyone.
    EXPECT_FALSE(untrusted_changer({}, {})) << "an empty list lets nobody in";

    struct Right {
        const char* name;
        std::uint32_t mask;
    };
    // The single bits come first, so a bit the rule overlooks shows up under its own name; modify
    // and full control then mix change bits with reading bits.
    const Right rights[] = {
        {"write data / add file", 0x00000002},  {"append data / add folder", 0x00000004},
        {"delete child", 0x00000040},           {"delete", 0x00010000},
        {"write access list", 0x00040000},      {"write owner", 0x00080000},
        {"generic write", 0x40000000},          {"generic all", 0x10000000},
        {"modify", modify},                     {"full control", full_control},
    };
    // Five strangers with ten rights each make 50 lists, and users is among them although the base
    // list already grants it reading.
    for (const char* stranger : {users, authenticated_users, everyone, interactive, someone}) {
        for (const Right& right : rights) {
            SCOPED_TRACE(std::string(stranger) + " with " + right.name);
            auto entries = program_files();
            // The added entry stands after the ten accepted ones, so the search has to pass all of
            // those before it finds the stranger.
            entries.push_back(allow(stranger, right.mask));
            const auto changer = untrusted_changer(entries, installer);
            ASSERT_TRUE(changer);
            EXPECT_EQ(changer->sid, stranger);
            // The mask comes back as the entry holds it, not cut down to the bits that allow a
            // change: modify is reported as 0x001301bf, reading bits included.
            EXPECT_EQ(changer->mask, right.mask);
        }
    }
}

TEST(InstallFolderAccess, OnlyAllowingEntriesForTheObjectItselfCount) {
    struct Case {
        const char* what;
        std::vector<AccessEntry> extra;
        const char* installing;
        // An empty string is not the same as nullptr: it expects a changer to be reported whose
        // SID is empty, as for the unknown account.
        const char* changer;  // nullptr: safe
    };
    // The rule is stricter than Windows' own access check, where an earlier denial would win: with
    // modify denied and then allowed to users, users is still reported.
    const Case cases[] = {
        {"reading, executing and synchronising", {allow(everyone, read_execute)}, installer,
         nullptr},
        {"a denial of writing", {deny(users, modify)}, installer, nullptr},
        {"a denial does not undo a grant", {deny(users, modify), allow(users, modify)}, installer,
         users},
        {"rights only for what is made inside", {allow(users, modify, true)}, installer, nullptr},
        {"an audit or other entry", {{everyone, full_control, AccessEntry::Kind::other, false}},
         installer, nullptr},
        {"the installing administrator's own account", {allow(installer, full_control)},
         installer, nullptr},
        {"that account when the installer is not an administrator",
         {allow(installer, full_control)}, "", installer},
        {"another account beside the installer's", {allow(installer, full_control),
         allow(someone, 0x2)}, installer, someone},
        {"an entry whose account is unknown", {allow("", modify)}, installer, ""},
        {"the first of two strangers", {allow(interactive, 0x4), allow(everyone, modify)},
         installer, interactive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto entries = program_files();
        // The extra entries keep their order behind the base list, which is what makes interactive
        // the first stranger in the last case.
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        const auto changer = untrusted_changer(entries, c.installing);
        if (c.changer == nullptr) {
            // The message is evaluated only when the expectation fails, that is, when changer
            // holds a value to read.
            EXPECT_FALSE(changer) << changer->sid;
        } else {
            ASSERT_TRUE(changer);
            EXPECT_EQ(changer->sid, c.changer);
        }
    }
}

}  // namespace
}  // namespace varnik::service
