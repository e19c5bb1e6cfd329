#include "tunnel/bearer.hpp"

#include <boost/asio/this_coro.hpp>

#include "crypto/cipher.hpp"
#include "service/service.hpp"
#include "util/clock.hpp"
#include "util/helpers.hpp"
#include "util/log.hpp"

namespace bn::tunnel {
namespace asio = boost::asio;

namespace {
std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(util::Now().time_since_epoch()).count();
}
// Expiries below this cannot be times (2001-09-09): they are lifetimes.
constexpr std::int64_t kEarliestExpiry = 1000000000;
}  // namespace

Result<std::string> BearerToken(std::string_view header) {
  const std::vector<std::string> parts = util::Split(header, ' ');
  if (parts.size() != 2) {
    return err("authorization header is missing.");
  }
  std::string scheme = parts[0];
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != "bearer") {
    return err("authorization header is invalid.");
  }
  return parts[1];
}

std::int64_t TokenExpiry(const schema::Token& t, std::int64_t receivedAt) {
  return t.ExpiresIn >= kEarliestExpiry ? t.ExpiresIn : receivedAt + t.ExpiresIn;
}

TokenSource::TokenSource(util::Runtime& rt, std::string clientId, std::string clientSecret, schema::Url provider)
    : rt_(rt), clientId_(std::move(clientId)), clientSecret_(std::move(clientSecret)), provider_(std::move(provider)) {}

Task<std::string> TokenSource::get() {
  const auto ex = co_await asio::this_coro::executor;
  Waiter wait;
  {
    std::unique_lock lk(mu_);
    if (!token_.empty() && nowSeconds() < expiry_ - TOKEN_RENEW_AHEAD.count()) {
      co_return token_;
    }
    if (renewing_) {
      wait = std::make_shared<util::OneSlot<std::string>>(ex);
      waiters_.push_back(wait);
    } else {
      renewing_ = true;
    }
  }
  // (named, not temporaries of the co_await expression: g++ 12 may destroy those twice)
  if (wait) {
    auto receive = wait->receive();
    std::optional<std::string> token = co_await std::move(receive);
    co_return token ? *token : std::string();
  }
  auto call = renew();
  std::string token = co_await std::move(call);
  co_return token;
}

// Makes the provider call for everyone who asks meanwhile; however it ends (a cancellation
// included), the waiters get its answer and the next caller may renew.
Task<std::string> TokenSource::renew() {
  struct Finish {
    TokenSource& s;
    std::string token;
    ~Finish() { s.finish(token); }
  } done{*this, {}};
  if (clientSecret_.empty()) {
    util::ErrLog("client secret unavailable. relaunch agent to reset.");
    co_return std::string();
  }
  {
    std::unique_lock lk(mu_);
    if (!token_.empty()) {
      util::InfoLog("token expired on ", crypto::UnixDate(expiry_), ". renewing token..");
    }
  }
  schema::Url provider = provider_;
  const std::int64_t asked = nowSeconds();
  // Named, not a temporary of the co_await expression (g++ 12 may destroy those twice).
  auto call = service::TokenRefresh(rt_, clientId_, clientSecret_, provider);
  std::optional<schema::Token> tok = co_await std::move(call);
  if (!tok || tok->AccessToken.empty()) {
    // The provider is away: the token in hand serves until it really expires.
    std::unique_lock lk(mu_);
    if (nowSeconds() < expiry_) {
      done.token = token_;
    }
    co_return done.token;
  }
  {
    std::unique_lock lk(mu_);
    token_ = tok->AccessToken;
    expiry_ = TokenExpiry(*tok, asked);
  }
  done.token = tok->AccessToken;
  co_return done.token;
}

void TokenSource::finish(const std::string& token) {
  std::vector<Waiter> waiting;
  {
    std::unique_lock lk(mu_);
    renewing_ = false;
    waiting.swap(waiters_);
  }
  for (const Waiter& w : waiting) {
    w->trySend(token);
  }
}

}  // namespace bn::tunnel
