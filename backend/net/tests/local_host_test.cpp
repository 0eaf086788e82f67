#include <string>

#include <gtest/gtest.h>

#include "backend/net/local_host.hpp"

namespace {

struct host_case {
  std::string host;
  bool local;
};

class LocalHostRule : public testing::TestWithParam<host_case> {};

TEST_P(LocalHostRule, DecidesLikeTheTable) {
  const auto& c = GetParam();
  EXPECT_EQ(quillora::net::is_local_host(c.host), c.local) << "host: \"" << c.host << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, LocalHostRule,
    testing::Values(
        // The name, in any letter case.
        host_case{"localhost", true}, host_case{"LOCALHOST", true}, host_case{"LocalHost", true},
        // Anything that only resembles it.
        host_case{"localhost.", false}, host_case{"localhost.example.com", false},
        host_case{"mylocalhost", false}, host_case{"localhos", false},
        host_case{" localhost", false}, host_case{"localhost:8080", false}, host_case{"", false},
        // The whole 127.0.0.0/8 block and nothing next to it.
        host_case{"127.0.0.1", true}, host_case{"127.0.0.5", true}, host_case{"127.0.0.9", true},
        host_case{"127.255.255.255", true}, host_case{"127.0.0.0", true},
        host_case{"126.255.255.255", false}, host_case{"128.0.0.1", false},
        // Private-network and other addresses are remote.
        host_case{"192.168.1.5", false}, host_case{"10.0.0.1", false},
        host_case{"172.16.0.1", false}, host_case{"0.0.0.0", false},
        // Spellings that a resolver might map to loopback but that are not IPv4 literals in a URL.
        host_case{"127.1", false}, host_case{"0x7f.0.0.1", false},
        host_case{"127.000.000.001", false}, host_case{"127.0.0.1.nip.io", false},
        host_case{"127.0.0.256", false},
        // One trailing dot after a dotted quad is the root, as a WHATWG parser reads it: the
        // address itself. A second dot, or a dot before, is no address.
        host_case{"127.0.0.1.", true}, host_case{"127.255.255.255.", true},
        host_case{"128.0.0.1.", false}, host_case{"10.0.0.1.", false},
        host_case{"127.0.0.1..", false}, host_case{".127.0.0.1", false}, host_case{"127.1.", false},
        host_case{"127.0.0.1.nip.io.", false},
        // IPv6 loopback, bare or as a URL writes it, and its look-alikes.
        host_case{"::1", true}, host_case{"[::1]", true}, host_case{"0:0:0:0:0:0:0:1", true},
        host_case{"[0000::0001]", true}, host_case{"::", false}, host_case{"[::]", false},
        host_case{"::2", false}, host_case{"::ffff:127.0.0.1", false},
        host_case{"[::ffff:127.0.0.1]", false}, host_case{"[::1", false}, host_case{"::1]", false},
        host_case{"[[::1]]", false}, host_case{"fe80::1", false}));

TEST(DottedQuadHost, IsTheAddressWithOrWithoutOneTrailingDot) {
  using quillora::net::dotted_quad_host;
  EXPECT_EQ(dotted_quad_host("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(dotted_quad_host("127.0.0.1."), "127.0.0.1");
  EXPECT_EQ(dotted_quad_host("10.20.30.40."), "10.20.30.40");
  for (const char* host : {"127.0.0.1..", "", ".", "localhost.", "127.1.", "1.2.3.4.5.",
                           "01.2.3.4.", "[::1].", "::1."})
    EXPECT_EQ(dotted_quad_host(host), std::nullopt) << host;
}

}  // namespace
