// The C interface as a user interface sees it: only the shared library and its header.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/scoped_env.hpp"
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

    // Without a display to ask, the list is empty rather than a failure.
    varnik::testing::ScopedEnv no_display("DISPLAY", "");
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
    // A host runs until it is closed: it publishes an invite and waits for a viewer.
    UpdateRecorder host;
    varnik_host_start(str("Pc"), nullptr, 0, record, &host);
    ASSERT_TRUE(host.wait_for_count(3));
    EXPECT_EQ(host.kinds()[2], VARNIK_UPDATE_INVITE_READY);
    {
        VarnikInputEvent unknown{str("pinch"), 0.5F, 0.5F, 0, false, 0, 0, 0};
        CompletionWaiter queued;
        varnik_session_send_input_event(&unknown, CompletionWaiter::callback, &queued);
        EXPECT_EQ(queued.wait(), std::nullopt);  // queued; a waiting host drops it
    }
    CompletionWaiter closing;
    varnik_session_close(CompletionWaiter::callback, &closing);
    EXPECT_EQ(closing.wait(), std::nullopt);
    ASSERT_TRUE(host.wait_for_end());
    auto got = host.updates();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].kind, VARNIK_UPDATE_PREPARING);
    EXPECT_EQ(got.back().kind, VARNIK_UPDATE_CLOSED);
    EXPECT_FALSE(got.back().reason.has_value());  // absent, not empty
    EXPECT_EQ(host.ends(), 1);
    CompletionWaiter second_close;
    varnik_session_close(CompletionWaiter::callback, &second_close);
    EXPECT_EQ(second_close.wait(), "CONN_LOST");

    // A viewer with a bad code ends at once; it stays current until closed, but has ended.
    UpdateRecorder viewer;
    varnik_viewer_start(str("Pc"), nullptr, 0, str("HD1-00000"), str(""), VARNIK_PERMISSION_ALL,
                        record, &viewer);
    ASSERT_TRUE(viewer.wait_for_end());
    ASSERT_EQ(viewer.updates().size(), 2u);
    EXPECT_EQ(viewer.updates()[1].reason, "CONN_CODE_INVALID");
    CompletionWaiter late;
    varnik_session_send_text(str("late"), CompletionWaiter::callback, &late);
    EXPECT_EQ(late.wait(), "CONN_LOST");
    CompletionWaiter last;
    varnik_session_close(CompletionWaiter::callback, &last);
    EXPECT_EQ(last.wait(), "CONN_LOST");
}

TEST(Ffi, NullCallbacksAreAllowed) {
    varnik_session_reject(nullptr, nullptr);
    varnik_host_start(str("Pc"), nullptr, 0, nullptr, nullptr);
    CompletionWaiter waiter;
    varnik_session_close(CompletionWaiter::callback, &waiter);
    EXPECT_EQ(waiter.wait(), std::nullopt);
}

// Arguments a careless caller may pass: NULL callbacks are skipped, a NULL list with a count and
// a NULL input event are refused with INTERNAL_ERROR instead of being read.
TEST(Ffi, NullArgumentsAreCheckedBeforeUse) {
    varnik_default_stun_servers(nullptr, nullptr);
    varnik::testing::ScopedEnv no_display("DISPLAY", "");
    varnik_list_monitors(nullptr, nullptr);

    // A waiting host is the current session; the refused starts must leave it current.
    UpdateRecorder host;
    varnik_host_start(str("Pc"), nullptr, 0, record, &host);
    ASSERT_TRUE(host.wait_for_count(3));

    UpdateRecorder refused_host;
    varnik_host_start(str("Pc"), nullptr, 2, record, &refused_host);
    UpdateRecorder refused_viewer;
    varnik_viewer_start(str("Pc"), nullptr, 1, str("HD1-00000"), str(""), VARNIK_PERMISSION_ALL,
                        record, &refused_viewer);
    for (auto* refused : {&refused_host, &refused_viewer}) {
        ASSERT_TRUE(refused->wait_for_end());
        ASSERT_EQ(refused->updates().size(), 1u);
        EXPECT_EQ(refused->updates()[0].kind, VARNIK_UPDATE_CLOSED);
        EXPECT_EQ(refused->updates()[0].reason, "INTERNAL_ERROR");
        EXPECT_EQ(refused->ends(), 1);
    }

    CompletionWaiter no_event;
    varnik_session_send_input_event(nullptr, CompletionWaiter::callback, &no_event);
    EXPECT_EQ(no_event.wait(), "INTERNAL_ERROR");

    CompletionWaiter closing;
    varnik_session_close(CompletionWaiter::callback, &closing);
    EXPECT_EQ(closing.wait(), std::nullopt);
    ASSERT_TRUE(host.wait_for_end());
    EXPECT_EQ(host.updates().back().kind, VARNIK_UPDATE_CLOSED);
    EXPECT_FALSE(host.updates().back().reason.has_value());
}

}  // namespace
