#include "common/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

// Expected hosts are what a browser's address parser makes of the same text.
TEST(Url, HostAsABrowserReadsIt) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> host;  // nullopt: no valid host
        std::string_view scheme = "https";
    };
    const Case cases[] = {
        {"https://evil.example?x.bank.com", "evil.example"},
        {"https://evil.example#x.bank.com", "evil.example"},
        {"https://evil.example\\@bank.com", "evil.example"},
        {"https:\\\\evil.example", "evil.example"},
        {"https:evil.example", "evil.example"},
        {"https://bank.com:x@evil.example/", "evil.example"},
        {"https://a@b@evil.example:1/", "evil.example"},
        {"https://bank.com%2eevil.example/", "bank.com.evil.example"},
        {"https://evil.example%23.bank.com", std::nullopt},
        {"https://evil.example%2F.bank.com", std::nullopt},
        {"https://bank.com%00.evil", std::nullopt},
        {"https://ba nk.com", std::nullopt},
        {"https://ba\tnk.com", "bank.com"},
        {" \n https://bank.com \x01", "bank.com"},
        {"HTTPS://WWW.Example.COM", "www.example.com"},
        {"https://ÉCOLE.fr", "xn--cole-9oa.fr"},
        {"https://b%C3%BCcher.example", "xn--bcher-kva.example"},
        {"https://xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"https://xn--a.com", std::nullopt},
        {"https://b\xd0\xb0nk.com", "xn--bnk-6cd.com"},  // a Cyrillic "а"
        {"https://bank\xe3\x80\x82" "com", "bank.com"},   // an ideographic full stop
        {"https://bank.com./", "bank.com."},
        {"https://0x7f.1/", "127.0.0.1"},
        {"http://0300.0250.1.1", "192.168.1.1", "http"},
        {"http://1.2.3.4.5", std::nullopt, "http"},
        {"http://4294967296", std::nullopt, "http"},
        {"https://[::1]:8/", "[::1]"},
        {"https://[0:0::FFFF:7f00:1]/", "[::ffff:7f00:1]"},
        {"https://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
        {"https://[::1", std::nullopt},
        {"http://bank.com:99999", std::nullopt, "http"},
        {"http://bank.com:08080/", "bank.com", "http"},
        {"http://bank.com:/", "bank.com", "http"},
        {"ftp://Example.COM:8443/login", "example.com", "ftp"},
        {"a://b://c/", "b", "a"},
        {"Example.COM:8443/login", "example.com", "http"},
        {"example.com?x=1", "example.com", "http"},
        {"localhost", "localhost", "http"},
        {"javascript:alert(1)", std::nullopt},
        {"mailto:x@bank.com", std::nullopt},
        {"data:text/html,bank.com", std::nullopt},
        {"custom:bank.com", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https://", std::nullopt},
        {"://", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto address = url::parse(c.text);
        ASSERT_EQ(address.has_value(), c.host.has_value()) << c.text;
        if (!address) continue;
        EXPECT_EQ(address->host, *c.host) << c.text;
        EXPECT_EQ(address->scheme, c.scheme) << c.text;
    }
}

TEST(Url, OnlyWebAddressesAreForTheOpener) {
    struct Case {
        std::string_view text;
        bool web;
    };
    const Case cases[] = {
        {"https://example.com/login", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://Example.com", true},
        {"javascript:alert(1)", false},
        {"JavaScript://example.com/%0aalert(1)", false},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"mailto:ana@example.com", false},
        {"tel:+34600000000", false},
        {"data:text/html,<script>alert(1)</script>", false},
        {"smb://server/share", false},
        {"ftp://example.com/", false},
        {"example.com", false},
        {"https://", false},
        {"https://exa mple.com", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(url::is_web_address(c.text), c.web) << c.text;
}

}  // namespace
