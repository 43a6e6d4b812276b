#pragma once

#include <string>

#include "common/error_code.hpp"

namespace varnik::net {

// The error set of the network layer; `detail` carries the framing error of MalformedMessage and
// the system error of Socket.
struct NetError {
    enum class Kind {
        MalformedMessage,
        Identity,
        Tls,
        Socket,
        StunNoAnswer,
        DirectFailed,
        ConnectFailed,
        IdentityMismatch,
        Timeout,
        Closed,
    };

    Kind kind;
    std::string detail;

    std::string text() const;
    ErrorCode code() const;
};

}  // namespace varnik::net
