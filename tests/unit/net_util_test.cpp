// Address ranges of trusted proxies and the client address behind them.
#include "http/net_util.h"

#include <gtest/gtest.h>

#include "http/context.h"
#include "http_test_util.h"

namespace tw::http {
namespace {

AddressRanges Ranges(const std::vector<std::string>& entries) {
  AddressRanges r;
  // Parse failures are reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value; the caller then gets whatever r holds.
  Status s = AddressRanges::Parse(entries, &r);
  EXPECT_TRUE(s.ok()) << s.message();
  return r;
}

bool In(const AddressRanges& r, const std::string& ip) {
  IPAddress a;
  EXPECT_TRUE(ParseIP(ip, &a)) << ip;
  return r.Contains(a);
}

TEST(NetUtilTest, AddressRangesMatchByPrefix) {
  const AddressRanges r = Ranges({"127.0.0.0/8", "::1", "10.20.0.0/16", "192.168.1.7", "fd00::/8",
                                  "172.16.5.9/12", "2001:db8::/127", "::ffff:100.64.0.0/106"});
  struct Case {
    const char* ip;
    bool in;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"128.0.0.1", false},
      {"::1", true},
      {"::2", false},
      {"::ffff:127.0.0.1", true},  // a mapped peer is its IPv4 address
      {"::ffff:7f00:1", true},
      {"::127.0.0.1", false},      // IPv4-compatible form is plain IPv6
      {"10.20.255.1", true},
      {"10.21.0.1", false},
      {"192.168.1.7", true},       // a single address is a /32
      {"192.168.1.8", false},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"172.31.255.255", true},    // host bits of an entry are ignored: 172.16.0.0/12
      {"172.32.0.0", false},
      {"2001:db8::1", true},
      {"2001:db8::2", false},
      {"100.64.0.1", true},        // a mapped range is the IPv4 range /10
      {"100.128.0.1", false},
      {"0.0.0.0", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(In(r, tc.ip), tc.in) << tc.ip;

  const AddressRanges everyone = Ranges({"0.0.0.0/0", "::/0"});
  for (const char* ip : {"1.2.3.4", "255.255.255.255", "2001:db8::1", "::"}) EXPECT_TRUE(In(everyone, ip)) << ip;
  // The families stay apart even at prefix 0: the IPv4 range takes in a mapped address but no true
  // IPv6 one.
  const AddressRanges v4_only = Ranges({"0.0.0.0/0"});
  EXPECT_FALSE(In(v4_only, "2001:db8::1"));
  EXPECT_TRUE(In(v4_only, "::ffff:8.8.8.8"));
  EXPECT_FALSE(In(Ranges({}), "127.0.0.1"));
}

TEST(NetUtilTest, BadRangesAreRefusedByName) {
  // IPv4 prefixes end at 32 and IPv6 ones at 128. A mapped entry needs at least 96, since a /95
  // would reach beyond the mapped block. Signs, blanks, ports, brackets and zone names are refused
  // rather than skipped over.
  for (const char* entry : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8/8", "10.0.0.0/+8",
                            "10.0.0.0/ 8", "10.0.0/8", "1.2.3.4:80", "[::1]", "fe80::1%eth0", "::ffff:10.0.0.0/95",
                            "10.0.0.0/0008"}) {
    AddressRanges r = Ranges({"127.0.0.1"});
    // The good entry stands before the bad one, so a parser that filled r as it went would leave
    // ::1 in it. The checks below require all or nothing.
    Status s = AddressRanges::Parse({"::1", entry}, &r);
    ASSERT_FALSE(s.ok()) << entry;
    EXPECT_NE(s.message().find("trusted_proxies: \"" + std::string(entry) + "\""), std::string::npos) << s.message();
    EXPECT_TRUE(In(r, "127.0.0.1")) << "left as it was";
    EXPECT_FALSE(In(r, "::1"));
  }
}

TEST(NetUtilTest, ClientAddressBehindTrustedProxies) {
  const AddressRanges trusted = Ranges({"127.0.0.0/8", "::1", "10.0.0.0/8"});
  struct Case {
    const char* what;
    const char* peer;
    const char* forwarded_for;
    const char* real_ip;
    const char* client;
  };
  const Case cases[] = {
      {"untrusted peer: headers ignored", "203.0.113.9", "1.2.3.4", "5.6.7.8", "203.0.113.9"},
      {"untrusted IPv6 peer", "2001:db8::9", "1.2.3.4", "", "2001:db8::9"},
      {"trusted peer, one hop", "127.0.0.1", "198.51.100.7", "", "198.51.100.7"},
      {"the rightmost untrusted entry wins", "127.0.0.1", "6.6.6.6, 198.51.100.7", "", "198.51.100.7"},
      {"trusted entries skipped from the right", "127.0.0.1", "6.6.6.6, 198.51.100.7, 10.1.1.1, 10.2.2.2", "",
       "198.51.100.7"},
      {"every entry trusted: the leftmost", "127.0.0.1", "10.1.1.1, 127.0.0.2", "", "10.1.1.1"},
      {"blanks and tabs around entries", "::1", " \t198.51.100.7\t,10.0.0.1 ", "", "198.51.100.7"},
      {"IPv6 client", "::1", "2001:DB8:0:0::7", "", "2001:db8::7"},
      {"mapped client entry", "::1", "::ffff:198.51.100.7", "", "198.51.100.7"},
      {"mapped trusted peer", "::ffff:127.0.0.1", "198.51.100.7", "", "198.51.100.7"},
      {"entry with a port: not believed", "127.0.0.1", "198.51.100.7:5000", "", "127.0.0.1"},
      {"name in the list: not believed", "127.0.0.1", "unknown, 198.51.100.7", "", "127.0.0.1"},
      {"empty entry: not believed", "127.0.0.1", "198.51.100.7,,10.0.0.1", "", "127.0.0.1"},
      {"bracketed IPv6: not believed", "127.0.0.1", "[2001:db8::7]", "", "127.0.0.1"},
      {"malformed list does not fall back to X-Real-IP", "127.0.0.1", "x", "198.51.100.8", "127.0.0.1"},
      {"X-Real-IP without X-Forwarded-For", "127.0.0.1", "", " 198.51.100.8 ", "198.51.100.8"},
      {"blank X-Forwarded-For counts as none", "127.0.0.1", "  ", "198.51.100.8", "198.51.100.8"},
      {"X-Real-IP that is no address", "127.0.0.1", "", "proxy.local", "127.0.0.1"},
      {"no headers", "10.9.9.9", "", "", "10.9.9.9"},
      {"peer that is no address, as given", "unix-socket", "198.51.100.7", "", "unix-socket"},
  };
  for (const Case& tc : cases) {
    // Compared as text, so the spelling counts too: 2001:DB8:0:0::7 must come out as 2001:db8::7,
    // and a mapped address as plain IPv4.
    EXPECT_EQ(ResolveClientIP(tc.peer, tc.forwarded_for, tc.real_ip, trusted), tc.client) << tc.what;
  }
  // Trusting no one: always the peer.
  EXPECT_EQ(ResolveClientIP("127.0.0.1", "198.51.100.7", "198.51.100.8", AddressRanges()), "127.0.0.1");
}

TEST(NetUtilTest, ContextBelievesOnlyItsTrustedProxies) {
  // Passed to the contexts by address, so it is declared before them and outlives both.
  const AddressRanges trusted = Ranges({"127.0.0.0/8"});
  testing::FakeRequest fr("POST", "/api/v1/chat/qa");
  // A proxy that adds a line of its own: the lines are read as one list, in order.
  fr.Header("X-Forwarded-For", "6.6.6.6").Header("X-Forwarded-For", "198.51.100.7").Header("X-Real-IP", "5.5.5.5");
  Context c(fr.req);
  EXPECT_EQ(c.ClientIP(), "127.0.0.1");  // no trusted proxies set
  c.SetTrustedProxies(&trusted);
  EXPECT_EQ(c.ClientIP(), "198.51.100.7");

  fr.req.remote_addr = "::ffff:203.0.113.5";
  Context stranger(fr.req);
  stranger.SetTrustedProxies(&trusted);
  EXPECT_EQ(stranger.ClientIP(), "203.0.113.5");
}

}  // namespace
}  // namespace tw::http
