/*
 * Reduces an address to its scheme and a host in the normal form browsers use, or returns nothing
 * when it names no usable host. `parse` drives the rest: it cleans the text, settles the scheme,
 * cuts out the authority, drops credentials and splits host from port. A bracketed host goes to
 * `parse_ipv6`; any other is percent-decoded, converted by `domain_to_ascii`, and passed to
 * `parse_ipv4` if its last label is a number. The port is checked but not kept. Only the ICU
 * handle in `uts46` lasts between calls.
 */
#include "common/url.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace url {

namespace {

// Compared exactly, so a scheme must be lowered before it is looked up here.
constexpr std::array<std::string_view, 6> SPECIAL_SCHEMES = {"http", "https", "ws", "wss", "ftp", "file"};
// A domain may hold none of these once decoded and converted (besides controls and DEL).
constexpr std::string_view FORBIDDEN_IN_DOMAIN = " #%/:<>?@[\\]^|";
// Hyphen placement and DNS lengths are not checked by browsers, so neither are they here.
constexpr std::uint32_t IGNORED_IDNA_ERRORS = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                              UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                              UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), ascii_lower);
    return out;
}

// Meaningful only for characters `is_hex` accepts: F is lowered to f and gives 15.
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    return ascii_lower(c) - 'a' + 10;
}

bool is_special(std::string_view scheme) { return std::ranges::find(SPECIAL_SCHEMES, scheme) != SPECIAL_SCHEMES.end(); }

// Blanks and controls around the text go, tabs and line breaks inside it are ignored.
std::string clean(std::string_view text) {
    // The cast matters where char is signed: bytes of non-ASCII characters would otherwise be
    // negative and be stripped as controls.
    auto control_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && control_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && control_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    }
    return out;
}

// Opened on first use and kept for the life of the process. A failed open is kept as well, as
// null; hosts that need conversion are then refused, while plain ASCII names still work.
const UIDNA* uts46() {
    static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return std::unique_ptr<UIDNA, decltype(&uidna_close)>(U_SUCCESS(status) ? opened : nullptr, &uidna_close);
    }();
    return idna.get();
}

// The host's ASCII form: case folded, international labels as punycode (and punycode labels
// checked), as the browser's domain-to-ASCII step does.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    const bool plain_ascii = std::ranges::all_of(domain, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Plain ASCII names need only lower case. One holding "xn--" goes through ICU all the same, so
    // that its punycode is checked.
    if (plain_ascii && lower(domain).find("xn--") == std::string::npos) return lower(domain);
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                                       out.data(), static_cast<std::int32_t>(out.size()), &info, &status);
    // Both tests are needed: `status` reports failures of the call itself, including an output
    // buffer that is too small, while problems with the name appear only in `info.errors`.
    if (U_FAILURE(status) || (info.errors & ~IGNORED_IDNA_ERRORS) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// The parts are views into `host` and empty ones are kept, so "a..b" gives three. At least one
// part always comes back, even for an empty host, which lets callers use back() unchecked.
std::vector<std::string_view> split_labels(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is the root, not a part.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// Wider than what `ipv4_number` can read: "09" counts as a number here but is bad octal there, so
// such a host is refused instead of passing as a name.
bool is_numeric_part(std::string_view part) {
    if (!part.empty() && std::ranges::all_of(part, is_digit)) return true;
    return part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X') &&
           std::ranges::all_of(part.substr(2), is_hex);
}

// A host whose last label is a number is an IPv4 address, or invalid; never a name.
bool ends_in_number(std::string_view host) { return is_numeric_part(split_labels(host).back()); }

// Reads one part in the base its prefix selects: "10" is 10, "010" is 8 and "0x10" is 16. A bare
// "0x" is 0, and a digit outside the base refuses the part.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = base == 16 ? (is_hex(c) ? hex_value(c) : -1) : (is_digit(c) ? c - '0' : -1);
        if (digit < 0 || digit >= base) return std::nullopt;
        // Anything past 32 bits is refused below; stop growing before the type overflows.
        value = std::min<std::uint64_t>(value * base + digit, std::uint64_t{1} << 40);
    }
    return value;
}

// Accepts the short forms browsers do, with one to four parts. Every part but the last is one
// byte, and the last fills all the bytes that remain.
std::optional<std::string> parse_ipv4(std::string_view host) {
    const std::vector<std::string_view> parts = split_labels(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = ipv4_number(part);
        if (!number) return std::nullopt;
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    // With two parts the last may take three bytes, so the limit is 1 << 24; with four it is 256.
    const std::uint64_t last_limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= last_limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    // For "127.1" the sum is 1 + (127 << 24), which is written out as 127.0.0.1.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xff) + '.' + std::to_string((address >> 16) & 0xff) + '.' +
           std::to_string((address >> 8) & 0xff) + '.' + std::to_string(address & 0xff);
}

// Serialised as browsers do: lower-case hex pieces, the first longest run of two or more
// zero pieces as "::", never a dotted IPv4 tail.
std::optional<std::string> parse_ipv6(std::string_view bracketed) {
    // Copied because inet_pton needs a terminated string. The caller guarantees both brackets.
    const std::string inner(bracketed.substr(1, bracketed.size() - 2));
    in6_addr address{};
    if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < pieces.size(); ++i) pieces[i] = address.s6_addr[2 * i] << 8 | address.s6_addr[2 * i + 1];
    // One past the end means no run was found. Starting `best_length` at 1 leaves a lone zero
    // piece written out, and the strict comparison below lets the first of two equal runs win.
    std::size_t best_start = pieces.size();
    std::size_t best_length = 1;
    for (std::size_t i = 0; i < pieces.size();) {
        std::size_t end = i;
        while (end < pieces.size() && pieces[end] == 0) ++end;
        if (end - i > best_length) {
            best_start = i;
            best_length = end - i;
        }
        i = end == i ? i + 1 : end;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i == best_start) {
            // The piece before has already written one colon, so only a run at the very start
            // needs both. 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i + 1 < pieces.size()) out += ':';
    }
    return out + ']';
}

// An empty port passes, so "host:" is accepted. Leading zeros do not count towards the length, and
// the limit of five digits keeps std::stoul from throwing on a long number.
bool valid_port(std::string_view port) {
    if (!std::ranges::all_of(port, is_digit)) return false;
    const std::size_t first = port.find_first_not_of('0');
    return first == std::string_view::npos ||
           (port.size() - first <= 5 && std::stoul(std::string(port.substr(first))) <= 65535);
}

}  // namespace

std::optional<Address> parse(std::string_view text) {
    const std::string input = clean(text);
    std::string_view rest = input;
    Address address;

    // Only the first colon can end a scheme. Without one, `candidate` is the whole text and the
    // address falls through to the implied http.
    const std::size_t colon = rest.find(':');
    const std::string_view candidate = rest.substr(0, colon);
    const bool scheme_shaped = colon != std::string_view::npos && !candidate.empty() && is_alpha(candidate[0]) &&
                               std::ranges::all_of(candidate, [](char c) {
                                   return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
                               });
    const std::string_view after = scheme_shaped ? rest.substr(colon + 1) : std::string_view();
    // The order of these tests decides the odd cases: "http:8080" has a known scheme, so 8080 is
    // its host, while "localhost:8080" has none and a digit after the colon, so it is a host with
    // a port.
    if (scheme_shaped && (after.starts_with("//") || is_special(lower(candidate)))) {
        address.scheme = lower(candidate);
        rest = after;
    } else if (scheme_shaped && (after.empty() || !is_digit(after[0]))) {
        // mailto:, javascript:, data: and their kind name no host.
        return std::nullopt;
    } else {
        // "host:port/path" as typed into an address bar.
        address.scheme = "http";
        address.implied_scheme = true;
    }

    // A file address names a path on this machine, never a site.
    if (address.scheme == "file") return std::nullopt;
    std::string_view authority;
    // Special schemes take any number of slashes of either kind, so "https:example.com" and
    // "https:\\example.com" name the same host. Other schemes need exactly the "//" form, and a
    // backslash does not end their authority.
    if (is_special(address.scheme)) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
        authority = rest.substr(0, rest.find_first_of("/\\?#"));
    } else {
        if (!rest.starts_with("//")) return std::nullopt;
        rest.remove_prefix(2);
        authority = rest.substr(0, rest.find_first_of("/?#"));
    }
    // The last @ ends the credentials, so "a@b@host" names host. This must come before the search
    // for the port, as a password may hold a colon.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view port;
    // An IPv6 address is full of colons, so the port is looked for only after the closing bracket.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty() && tail.front() != ':') return std::nullopt;
        if (!tail.empty()) port = tail.substr(1);
    } else {
        const std::size_t port_colon = authority.find(':');
        host = authority.substr(0, port_colon);
        if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    }
    if (host.empty() || !valid_port(port)) return std::nullopt;

    if (host.starts_with('[')) {
        auto ipv6 = parse_ipv6(host);
        if (!ipv6) return std::nullopt;
        address.written_host = std::string(host);
        address.host = std::move(*ipv6);
        address.ip = true;
        return address;
    }
    // Decoded before conversion, so that "%65xample.com" and "example.com" give the same host.
    // `written_host` keeps the decoded form, before any case folding or punycode.
    address.written_host = percent_decode(host);
    auto ascii = domain_to_ascii(address.written_host);
    if (!ascii || ascii->empty()) return std::nullopt;
    // Tested on the converted name, since decoding can bring in separators: "a%2Fb.com" becomes
    // "a/b.com" and is refused.
    const bool forbidden = std::ranges::any_of(*ascii, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || FORBIDDEN_IN_DOMAIN.find(c) != std::string_view::npos;
    });
    if (forbidden) return std::nullopt;
    if (ends_in_number(*ascii)) {
        auto ipv4 = parse_ipv4(*ascii);
        if (!ipv4) return std::nullopt;
        address.host = std::move(*ipv4);
        address.ip = true;
        return address;
    }
    address.host = std::move(*ascii);
    return address;
}

// Makes a single pass and does not look again at what it produced, so "%2541" gives "%41". A
// percent sign without two hex digits after it is kept as written. The resulting bytes need not be
// valid UTF-8.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_web_address(std::string_view text) {
    const auto address = parse(text);
    return address && !address->implied_scheme && (address->scheme == "http" || address->scheme == "https");
}

}  // namespace url
