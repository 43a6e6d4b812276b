#pragma once

// Ownership of what XCB hands out, for the X11 back-ends: replies, errors and events are
// malloc'ed and belong to the caller; a connection is closed with xcb_disconnect.

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace varnik::x11 {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

struct ConnectionDeleter {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

}  // namespace varnik::x11
