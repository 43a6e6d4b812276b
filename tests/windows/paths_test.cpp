// The data and download folders from the environment, with the Windows C run time's environment
// and wide paths.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "desktop/paths.hpp"

namespace varnik::desktop {
namespace {

namespace fs = std::filesystem;

// The variables a case controls. ScopedVariables removes those a case leaves out, so the settings
// of the user running the tests cannot change a result.
const wchar_t* const variables[] = {L"APPDATA", L"XDG_DATA_HOME", L"HOME", L"USERPROFILE"};

// Sets the four variables for one case and puts the old values back afterwards.
class ScopedVariables {
  public:
    explicit ScopedVariables(const std::map<std::wstring, std::wstring>& values) {
        for (const wchar_t* name : variables) {
            const wchar_t* old = _wgetenv(name);
            // Copied before the variable is changed, because the pointer from _wgetenv refers to
            // the run time's own storage. nullopt stands for a variable that was not set, which
            // the destructor turns into a removal.
            saved_[name] = old != nullptr ? std::optional<std::wstring>(old) : std::nullopt;
            const auto value = values.find(name);
            // An empty value removes the variable from the environment.
            _wputenv_s(name, value != values.end() ? value->second.c_str() : L"");
        }
    }
    // Runs at the end of each loop pass and also when a failed ASSERT returns early, so no case
    // leaves its values to the next one.
    ~ScopedVariables() {
        for (const auto& [name, value] : saved_) {
            _wputenv_s(name.c_str(), value ? value->c_str() : L"");
        }
    }

  private:
    std::map<std::wstring, std::optional<std::wstring>> saved_;
};

class Folders : public ::testing::Test {
  protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH + 1];
        ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
        // A Persian folder name: the value must be read as a wide string to survive.
        root_ = fs::path(temp) / (L"varnik-paths-" + std::to_wstring(::GetCurrentProcessId())) /
                L"\u0645\u06cc\u0632";
        fs::create_directories(root_);
    }
    void TearDown() override {
        std::error_code ignored;
        // root_ is the inner folder, so its parent, the folder named after the process, has to go
        // to take both away.
        fs::remove_all(root_.parent_path(), ignored);
    }
    fs::path root_;
};

TEST_F(Folders, DataFolderFollowsTheOrderOfTheVariables) {
    // None of these three exists yet, so the is_directory check below holds only if data_folder
    // creates the whole path, parents included.
    const fs::path appdata = root_ / L"Roaming";
    const fs::path xdg = root_ / L"xdg";
    const fs::path home = root_ / L"home";
    struct Case {
        const char* what;
        std::map<std::wstring, std::wstring> values;
        std::optional<fs::path> expected;
    };
    // Each case drops the variable that won the one before. With all three set the answer is
    // Roaming/Varnik, without APPDATA it is xdg/Varnik, and HOME alone puts .local/share in
    // between. The last case has no value to build on and expects no folder.
    const Case cases[] = {
        {"APPDATA first",
         {{L"APPDATA", appdata}, {L"XDG_DATA_HOME", xdg}, {L"HOME", home}},
         appdata / L"Varnik"},
        {"then XDG_DATA_HOME", {{L"XDG_DATA_HOME", xdg}, {L"HOME", home}}, xdg / L"Varnik"},
        {"then HOME", {{L"HOME", home}}, home / L".local" / L"share" / L"Varnik"},
        {"none of them", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedVariables scoped(c.values);
        const auto folder = data_folder();
        // Comparing presence first makes it valid to dereference folder whenever the case expects
        // one.
        ASSERT_EQ(folder.has_value(), c.expected.has_value());
        if (c.expected) {
            // Compared as wide strings, which needs no narrow conversion and notices a different
            // separator, where comparing paths goes by their elements.
            EXPECT_EQ(folder->wstring(), c.expected->wstring());
            EXPECT_TRUE(fs::is_directory(*c.expected));
            const auto record = unattended_record_path();
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ(record->wstring(), (*c.expected / L"unattended.bin").wstring());
        } else {
            // Without a data folder there must be no record path either, rather than one relative
            // to the current folder.
            EXPECT_FALSE(unattended_record_path().has_value());
        }
    }
}

TEST_F(Folders, DownloadsFolderFollowsTheOrderOfTheVariables) {
    const fs::path profile = root_ / L"profile";
    const fs::path home = root_ / L"home";
    struct Case {
        const char* what;
        std::map<std::wstring, std::wstring> values;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"USERPROFILE first", {{L"USERPROFILE", profile}, {L"HOME", home}}, profile / L"Downloads"},
        {"then HOME", {{L"HOME", home}}, home / L"Downloads"},
        {"none of them", {{L"APPDATA", root_}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedVariables scoped(c.values);
        const auto folder = downloads_folder();
        ASSERT_EQ(folder.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(folder->wstring(), c.expected->wstring());
            EXPECT_TRUE(fs::is_directory(*c.expected));
        }
    }
}

TEST_F(Folders, AFileInTheWayMeansNoFolder) {
    const fs::path appdata = root_ / L"Roaming";
    fs::create_directories(appdata);
    // A regular file takes the name the folder needs, while its parent exists. The other variables
    // are removed by ScopedVariables, so the result comes from APPDATA alone, and it must be no
    // folder rather than a path nothing can be stored under.
    std::ofstream(appdata / L"Varnik") << "not a folder";
    const ScopedVariables scoped({{L"APPDATA", appdata}});
    EXPECT_FALSE(data_folder().has_value());
}

}  // namespace
}  // namespace varnik::desktop
