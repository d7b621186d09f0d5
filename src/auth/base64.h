// Text forms of bytes the accounts code needs: Base64 in two alphabets, standard with padding
// (transported passwords) and URL-safe without padding (token parts), and lower-case hex
// (stored password hashes, stand-in passwords).
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::auth {

// Standard alphabet, '=' padding, length a multiple of four.
std::string Base64Encode(std::string_view bytes);
// Strict decoding of the standard form: every character from the alphabet, padding only at the
// end and only as needed, unused trailing bits zero. Returns nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ('-' and '_'), no padding.
std::string Base64UrlEncode(std::string_view bytes);
// Strict decoding of the unpadded URL-safe form; '=' is refused. Returns nullopt on bad input.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Two lower-case hex digits per byte.
std::string HexLower(const unsigned char* data, size_t len);

}  // namespace tw::auth
