#pragma once
// The cell cipher (AES-128-CBC under the deployment's cell key, as hexadecimal text), the
// timestamp cipher built on it, the token text, and the passphrase digest.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace bn::crypto {

// How long a timestamp cipher stays valid.
inline constexpr std::int64_t TOKEN_LIFETIME_SEC = 1200;
inline constexpr std::string_view OAEP_LABEL = "volib";

// Lower-case hex of a random IV and the CBC ciphertext of the text padded with blanks to whole blocks.
Result<std::string> cellEnc(std::string_view plain);
// Raw bytes, IV first; the plaintext comes back trimmed of white space at both ends.
Result<std::string> cellDec(std::string_view raw);

struct TimeStamp {
  std::int64_t created = 0;  // Unix seconds
  std::string id;
};

// The cell cipher of "<id>.<seconds as %11d with a leading blank>", stamped now. An id with a full
// stop could never be read back, so it is refused.
Result<std::string> timeStampEnc(std::string_view id);
Result<TimeStamp> timeStampDec(std::string_view raw);
Result<TimeStamp> timeStampDecHex(std::string_view hex);
// The id, when the stamp lies within the last TOKEN_LIFETIME_SEC seconds.
Result<std::string> verifyExpOfTimeStampDec(std::string_view hex);

// For a 36-character id (a UUID text): id + "." + its timestamp cipher; otherwise the cipher alone.
Result<std::string> cellToken(std::string_view id);
// The id inside a bearer token's payload (base64), with its time window checked; the signature is not.
Result<std::string> ValidateTokenExp(std::string_view payload);

// PBKDF2-HMAC-SHA-256, 4096 rounds, salted with the cell key: 32 bytes.
Result<std::string> pbkdf2Hash(std::string_view passphrase);

// n characters drawn uniformly from the 62 letters and digits with the system's secure random
// source, for values that must not be guessed (authorization codes).
std::string SecureRandRunes(int n);

// Local time like "Mon Jan 2 15:04:05 MST 2006".
std::string UnixDate(std::int64_t seconds);

}  // namespace bn::crypto
