// The feedback tab's server box: hosts, ports, smtp:// and smtps:// addresses, and what is refused.
#include "app/smtp_server_address.h"

#include <gtest/gtest.h>

namespace kelvo {
namespace {

struct Accepted {
    const char* text;
    const char* host;
    int32_t port;
    TSmtpSecurity security;
    const char* user;
};

class AcceptedAddress : public ::testing::TestWithParam<Accepted> {};

TEST_P(AcceptedAddress, GivesHostPortSecurityAndUser) {
    const Accepted& a = GetParam();
    QString error;
    const auto parsed = ParseSmtpServerAddress(QString::fromUtf8(a.text), error);
    ASSERT_TRUE(parsed.has_value()) << error.toStdString();
    EXPECT_EQ(parsed->host, a.host);
    EXPECT_EQ(parsed->port, a.port);
    EXPECT_EQ(parsed->security, a.security);
    EXPECT_EQ(parsed->user, a.user);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedAddress,
    ::testing::Values(
        Accepted{"smtp.example.com", "smtp.example.com", 0, ssNone, ""},
        // A plain name goes through untouched, as it always did.
        Accepted{" odd name ", " odd name ", 0, ssNone, ""}, Accepted{"127.0.0.1:2525", "127.0.0.1", 2525, ssNone, ""},
        Accepted{"smtp://mail.example.com", "mail.example.com", 587, ssStartTlsWhenOffered, ""},
        Accepted{"SMTP://ann@mail.example.com:25", "mail.example.com", 25, ssStartTlsWhenOffered, "ann"},
        Accepted{"smtps://mail.example.com/", "mail.example.com", 465, ssImplicitTls, ""},
        Accepted{"smtps://ann%40example.org@mail.example.com:4650", "mail.example.com", 4650, ssImplicitTls,
                 "ann@example.org"},
        Accepted{"smtp://ann@example.org@127.0.0.1:587", "127.0.0.1", 587, ssStartTlsWhenOffered, "ann@example.org"},
        Accepted{"smtp://J\xC3\xBCrgen@127.0.0.1", "127.0.0.1", 587, ssStartTlsWhenOffered, "J\xC3\xBCrgen"}));

struct Refused {
    const char* text;
    const char* error;
};

class RefusedAddress : public ::testing::TestWithParam<Refused> {};

TEST_P(RefusedAddress, SaysWhy) {
    QString error;
    EXPECT_FALSE(ParseSmtpServerAddress(QString::fromUtf8(GetParam().text), error).has_value());
    EXPECT_EQ(error.toStdString(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedAddress,
    ::testing::Values(Refused{"host:0", "\"0\" is not a port number (1 to 65535)"},
                      Refused{"host:65536", "\"65536\" is not a port number (1 to 65535)"},
                      Refused{"host:", "\"\" is not a port number (1 to 65535)"},
                      Refused{"host:25x", "\"25x\" is not a port number (1 to 65535)"},
                      Refused{"smtp://host:99999999999", "\"99999999999\" is not a port number (1 to 65535)"},
                      Refused{":25", "No server name in \":25\""}, Refused{"smtp://", "No server name in \"\""},
                      Refused{"http://host", "Unknown kind of server address \"http://\": use smtp:// or smtps://"},
                      Refused{"smtp://host/path", "A server address has no path: smtp://host/path"},
                      Refused{"smtp://ann:s3cret@host",
                              "Leave the password out of the server address; it is asked for when sending"},
                      Refused{"smtp://@host", "No usable user name before \"@\" in the server address"},
                      Refused{"smtp://a%0D%0Ab@host", "No usable user name before \"@\" in the server address"},
                      Refused{"smtp://[::1]:25", "IPv6 addresses are not supported: [::1]:25"},
                      Refused{"smtp://bad host", "\"bad host\" is not a server name"}));

} // namespace
} // namespace kelvo
