#pragma once

#include <optional>
#include <string>
#include <string_view>

// Web addresses read the way a browser reads them, so what the app compares or opens is the
// site the browser would show, never a lookalike hidden in a query, a fragment or user info.
namespace url {

struct Address {
    std::string scheme;  // lower case
    std::string host;    // ASCII (IDN as punycode), lower case, IP literals in canonical form
    bool ip = false;     // an IPv4 or bracketed IPv6 literal
    std::string written_host;     // percent escapes decoded, letter case and script as written
    bool implied_scheme = false;  // no scheme in the text: read as http
};

// Scheme and host of `text`: leading and trailing blanks and controls dropped, tabs and line
// breaks ignored, user info, port, path, query and fragment set aside, percent escapes in the
// host decoded, international names converted, numeric IPv4 forms normalised. A text with no
// scheme is read as an http address typed without one ("example.com:8443/login"). Nothing
// when the text names no host or the host is not valid.
std::optional<Address> parse(std::string_view text);

// "%" and two hex digits as the byte they name; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// True for an http or https address with a valid host: the only kind handed to the system's
// opener.
bool is_web_address(std::string_view text);

}  // namespace url
