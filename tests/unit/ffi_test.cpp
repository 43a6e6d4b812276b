// The C interface as a user interface sees it: only the shared library and its header.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "support/update_recorder.hpp"
#include "varnik/varnik_api_fingerprint.h"
#include "varnik/varnik_ffi.h"

namespace {

using varnik::testing::CompletionWaiter;
using varnik::testing::UpdateRecorder;

VarnikStr str(const char* text) {
    return VarnikStr{text, std::strlen(text)};
}

int record(void* user, const VarnikSessionUpdate* update) {
    return static_cast<UpdateRecorder*>(user)->on_update(update) ? 0 : 1;
}

TEST(Ffi, InformationOperations) {
    EXPECT_EQ(varnik_api_fingerprint(), VARNIK_API_FINGERPRINT);
    auto version = varnik_core_version();
    EXPECT_EQ(std::string(version.ptr, version.len), "0.1.0+proto");

    std::vector<std::string> servers;
    varnik_default_stun_servers(
        [](void* user, const VarnikStr* items, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                static_cast<std::vector<std::string>*>(user)->emplace_back(items[i].ptr,
                                                                           items[i].len);
            }
        },
        &servers);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_TRUE(servers[0].ends_with(":19302"));
    EXPECT_TRUE(servers[1].ends_with(":19302"));
    EXPECT_TRUE(servers[2].ends_with(":3478"));

    auto bits = varnik_permission_bits();
    EXPECT_EQ(bits.view, 1);
    EXPECT_EQ(bits.control, 2);
    EXPECT_EQ(bits.clipboard, 4);
    EXPECT_EQ(bits.files, 8);
    EXPECT_EQ(varnik_unattended_min_password_length(), 8u);

    size_t monitors = 99;
    varnik_list_monitors(
        [](void* user, const VarnikMonitor*, size_t count) { *static_cast<size_t*>(user) = count; },
        &monitors);
    EXPECT_EQ(monitors, 0u);
}

TEST(Ffi, UnattendedPasswordOperations) {
    varnik::testing::TempHome home;
    ASSERT_TRUE(home.ok());
    EXPECT_FALSE(varnik_unattended_is_enabled());
    EXPECT_STREQ(varnik_unattended_set_password(str("1234567")), "PASSWORD_TOO_SHORT");
    EXPECT_STREQ(varnik_unattended_set_password(VarnikStr{nullptr, 0}), "PASSWORD_TOO_SHORT");
    EXPECT_EQ(varnik_unattended_set_password(str("12345678")), nullptr);
    EXPECT_TRUE(varnik_unattended_is_enabled());
    EXPECT_EQ(varnik_unattended_clear_password(), nullptr);
    EXPECT_FALSE(varnik_unattended_is_enabled());
    EXPECT_EQ(varnik_unattended_clear_password(), nullptr);
}

TEST(Ffi, SessionLifecycleThroughTheCInterface) {
    // Before any session, and after a close, session operations fail with CONN_LOST.
    {
        CompletionWaiter waiter;
        varnik_session_send_text(str("hi"), CompletionWaiter::callback, &waiter);
        EXPECT_EQ(waiter.wait(), "CONN_LOST");
    }
    UpdateRecorder updates;
    VarnikStr stun[] = {str("127.0.0.1:3478")};
    varnik_host_start(str("Pc"), stun, 1, record, &updates);
    ASSERT_TRUE(updates.wait_for_end());
    auto got = updates.updates();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].kind, VARNIK_UPDATE_PREPARING);
    EXPECT_EQ(got[1].kind, VARNIK_UPDATE_CLOSED);
    EXPECT_EQ(got[1].reason, "INTERNAL_ERROR");
    EXPECT_EQ(updates.ends(), 1);

    VarnikInputEvent unknown{str("pinch"), 0.5F, 0.5F, 0, false, 0, 0, 0};
    CompletionWaiter input;
    varnik_session_send_input_event(&unknown, CompletionWaiter::callback, &input);
    EXPECT_EQ(input.wait(), "CONN_LOST");  // the session has ended but is still current

    CompletionWaiter first_close;
    varnik_session_close(CompletionWaiter::callback, &first_close);
    EXPECT_EQ(first_close.wait(), "CONN_LOST");
    CompletionWaiter second_close;
    varnik_session_close(CompletionWaiter::callback, &second_close);
    EXPECT_EQ(second_close.wait(), "CONN_LOST");

    // A viewer with an empty password starts like one without.
    UpdateRecorder viewer;
    varnik_viewer_start(str("Pc"), nullptr, 0, str("HD1-00000"), str(""), record, &viewer);
    ASSERT_TRUE(viewer.wait_for_end());
    EXPECT_EQ(viewer.kinds().front(), VARNIK_UPDATE_PREPARING);
    CompletionWaiter last;
    varnik_session_close(CompletionWaiter::callback, &last);
    EXPECT_EQ(last.wait(), "CONN_LOST");
}

TEST(Ffi, NullCallbacksAreAllowed) {
    varnik_session_reject(nullptr, nullptr);
    varnik_host_start(str("Pc"), nullptr, 0, nullptr, nullptr);
    CompletionWaiter waiter;
    varnik_session_close(CompletionWaiter::callback, &waiter);
    auto outcome = waiter.wait();
    EXPECT_TRUE(!outcome.has_value() || *outcome == "CONN_LOST");
}

}  // namespace
