// The error categories of the proxy handshakes, each the outcome of its handshake's Start:
// "http" (http.h), "socks4" (socks4.h) and "socks5" (socks5.h).
#pragma once

#include <system_error>
#include <type_traits>

#include "error_category.h"

namespace update::proxy::http::error {

// ok is 0, so make_error_code(Code::ok) tests false like a cleared std::error_code; each other
// value is the int the code carries within this category.
enum class Code { ok = 0, bad_status = 1, auth_failed = 2 };

// The text of each code.
inline constexpr update::error::Message kMessages[] = {
    {Code::ok, "ok"},
    {Code::bad_status, "HTTP bad status"},
    {Code::auth_failed, "HTTP proxy authentication failed"},
};

// One category object for the http codes: error codes compare equal only when their category
// objects are the same object, and an inline variable stays a single object across translation
// units.
inline const update::error::NamedCategory kCategory("http", kMessages);

// Hands out that same object, so codes made here and codes compared elsewhere share it.
inline const std::error_category& http_category() { return kCategory; }

// Found by argument-dependent lookup when a Code converts to std::error_code, given the trait
// below.
inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::proxy::http::error

// Lets a Code convert implicitly to std::error_code and compare with one; the specialization has
// to sit in namespace std, outside the codes' own namespace.
template <>
struct std::is_error_code_enum<update::proxy::http::error::Code> : std::true_type {};

namespace update::proxy::socks4::error {

// Numbered from 0 like the other enums, but a value counts only with its own category, so socks4's
// 1 never equals socks5's 1.
enum class Code {
  ok = 0,
  failed_to_resolve_target = 1,
  invalid_reply_version = 2,
  rejected_or_failed = 3,
  identd_unreachable = 4,
  identd_user_mismatch = 5,
  unexpected = 6,
};

// The text of each code.
inline constexpr update::error::Message kMessages[] = {
    {Code::ok, "ok"},
    {Code::failed_to_resolve_target, "SOCKS4 failed to resolve target host"},
    {Code::invalid_reply_version, "SOCKS4 invalid reply version"},
    {Code::rejected_or_failed, "SOCKS4 rejected or failed"},
    {Code::identd_unreachable, "SOCKS4 unreachable (client not running identd)"},
    {Code::identd_user_mismatch, "SOCKS4 identd could not confirm user ID"},
    {Code::unexpected, "SOCKS4 unexpected error"},
};

// The socks4 counterpart of the http category: one object shared by every socks4 code.
inline const update::error::NamedCategory kCategory("socks4", kMessages);

inline const std::error_category& socks4_category() { return kCategory; }

inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::proxy::socks4::error

template <>
struct std::is_error_code_enum<update::proxy::socks4::error::Code> : std::true_type {};

namespace update::proxy::socks5::error {

// These numbers belong to this category alone, not to the reply field's bytes: ttl_expired is 8,
// while its text answers reply 6.
enum class Code {
  ok = 0,
  invalid_reply_version = 1,
  disallowed = 2,
  no_accepted_method = 3,
  authentication_failed = 4,
  network_unreachable = 5,
  host_unreachable = 6,
  connection_refused = 7,
  ttl_expired = 8,
  command_not_supported = 9,
  address_type_not_supported = 10,
  unknown = 11,
  general_failure = 12,
};

// The text of each code.
inline constexpr update::error::Message kMessages[] = {
    {Code::ok, "ok"},
    {Code::invalid_reply_version, "SOCKS5 invalid reply version"},
    {Code::disallowed, "SOCKS5 disallowed"},
    {Code::no_accepted_method, "SOCKS5 no accepted authentication method"},
    {Code::authentication_failed, "SOCKS5 authentication failed"},
    {Code::network_unreachable, "SOCKS5 network unreachable"},
    {Code::host_unreachable, "SOCKS5 host unreachable"},
    {Code::connection_refused, "SOCKS5 connection refused"},
    // "TTLS" is the suite's own wording for reply 6, pinned by its tests: not a typo to fix.
    {Code::ttl_expired, "SOCKS5 TTLS expired"},
    {Code::command_not_supported, "SOCKS5 command not supported"},
    {Code::address_type_not_supported, "SOCKS5 address type not supported"},
    {Code::unknown, "unknown error"},
    {Code::general_failure, "SOCKS5 general SOCKS server failure"},
};

// The single socks5 category object, which socks5_category returns.
inline const update::error::NamedCategory kCategory("socks5", kMessages);

inline const std::error_category& socks5_category() { return kCategory; }

inline std::error_code make_error_code(Code code) { return {static_cast<int>(code), kCategory}; }

}  // namespace update::proxy::socks5::error

// Gives socks5 codes the same implicit conversion as the http and socks4 codes.
template <>
struct std::is_error_code_enum<update::proxy::socks5::error::Code> : std::true_type {};
