#pragma once
// Which service URLs may carry a credential: HTTPS anywhere, plain HTTP only
// to this machine (a local service or a test fake). Tokens and keys must
// never cross a network in the clear.

#include <string>
#include <string_view>

#include "basics/result.hpp"

namespace velmora {

// True for localhost, 127.0.0.0/8 and ::1 (with or without brackets).
bool is_loopback_host(std::string_view host);

// Succeeds for an https URL, or an http URL whose host is a loopback host.
// Otherwise the error says why: "invalid URL", "unsupported URL scheme
// `ftp`", or "plain http is only allowed to a loopback host". The URL itself
// is never part of the text.
Status check_credential_url(std::string_view url);

// check_credential_url for the URL that `setting` names (an option or an
// environment variable), its error saying what would have been exposed:
// "{setting} cannot receive {credential}: {why}". Checked before the first
// request, so a refused URL never sees the credential.
Status check_setting_url(std::string_view setting, std::string_view url, std::string_view credential);

// Fails when the text of `setting` is no URL with a host, the way
// "127.0.0.1:8080" is not: "{setting} is not a URL: it needs http:// or
// https:// in front, as in http://127.0.0.1:8080". The text itself, which
// may hold a password, is never part of the message.
Status check_setting_is_url(std::string_view setting, std::string_view url);

}  // namespace velmora
