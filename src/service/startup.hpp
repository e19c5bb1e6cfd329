#pragma once
// What a role's start asks of the services before the role is hired: the parse of its settings
// (settings/config.hpp) makes no call and writes nothing. Each step awaits its calls on the blocking
// pool and never blocks the I/O thread it runs on; a failure is the step's result.
#include <boost/asio/awaitable.hpp>

#include "settings/config.hpp"
#include "util/error.hpp"

namespace bn::util {
class Runtime;
}

namespace bn::service {

// The start-up token of a client or server role whose -dur asked for one; "token invalid" when
// the provider gives none. Nothing to do without -dur.
boost::asio::awaitable<Result<>> AutoRefresh(util::Runtime& rt, const settings::Config& c);

// A gateway role serves only once its first usage report was answered or has failed (the call has
// logged why; start-up goes on). logReady: the fuse roles say so.
boost::asio::awaitable<Result<>> SendInitialUsage(util::Runtime& rt, const settings::Config& c, bool logReady);

// The token-secured roles store their passphrase again, sealed with the current time.
boost::asio::awaitable<Result<>> StorePassphrase(util::Runtime& rt, const settings::Config& c);

}  // namespace bn::service
