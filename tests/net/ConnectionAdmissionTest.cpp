/*
 * Tests the table that caps open connections, both in total and per address group. Untrusted
 * connections are counted per group: an IPv4 address, or an IPv6 /64 prefix, with IPv4-mapped
 * addresses counted as IPv4. At a cap, the close callback of the oldest untrusted connection is
 * called to make room, and the newcomer is admitted. Admit returns a Ticket that tests true when
 * the connection got in. MarkTrusted removes a connection from the per-group count and from
 * eviction. Leave or move-assignment returns its slot once. Each eviction and refusal is logged
 * with the server name.
 */
#include "net/ConnectionAdmission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace flk::net {
namespace {

TEST(AddressGroupTest, CountsIpv6ByPrefixAndMappedAddressesAsIpv4) {
  struct Case {
    const char* address;
    const char* group;
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  // A text that does not parse as an address is its own group.
  for (const Case& c : cases) EXPECT_EQ(AddressGroupOf(c.address), c.group) << c.address;
}

TEST(AddressGroupTest, LoopbackAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},      {"::1", true},
      {"::ffff:127.0.0.2", true}, {"128.0.0.1", false},       {"126.255.255.255", false},
      {"192.0.2.7", false},       {"::ffff:192.0.2.7", false}, {"::", false},
      {"::2", false},             {"2001:db8::1", false},      {"::127.0.0.1", false},
      {"localhost", false},       {"", false},
  };
  for (const auto& [address, loopback] : cases) EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
}

// Records which connections were closed to make room.
struct Closes {
  std::vector<int> closed;
  std::function<void()> closer(int id) {
    // The callback captures this, so the Closes object must outlive the table's use of its
    // callbacks.
    return [this, id] { closed.push_back(id); };
  }
};

TEST(ConnectionAdmissionTest, AddressAtItsCapLosesItsOldestUntrustedConnection) {
  // At most two untrusted connections per group; the total cap is far out of reach.
  ConnectionAdmission table({.maxConnections = 100, .maxUntrustedPerAddress = 2});
  Closes closes;
  auto first = table.Admit("2001:db8::1", closes.closer(1));
  // Same /64 as the first, so both count toward one group.
  auto second = table.Admit("2001:db8::2", closes.closer(2));  // same /64
  auto other = table.Admit("192.0.2.1", closes.closer(9));
  // The group already holds two untrusted connections, so the oldest (id 1) is closed. The
  // connection from the other address is left alone.
  auto third = table.Admit("2001:db8::3", closes.closer(3));

  EXPECT_EQ(closes.closed, std::vector<int>{1});
  EXPECT_TRUE(third);
  EXPECT_EQ(table.Count(), 3u);
  // The count is asked for through any address in the group.
  EXPECT_EQ(table.UntrustedCount("2001:db8::9"), 2u);
  // The slot of the first was freed when it was closed, so Leave on it frees no other.
  first.Leave();  // already gone: nothing changes
  EXPECT_EQ(table.Count(), 3u);
}

TEST(ConnectionAdmissionTest, TrustedConnectionsAreNeverClosedToMakeRoom) {
  // The total cap of 3 is the only one that can be reached here.
  ConnectionAdmission table({.maxConnections = 3, .maxUntrustedPerAddress = 64});
  Closes closes;
  auto trusted = table.Admit("192.0.2.1", closes.closer(1));
  trusted.MarkTrusted();
  // A second MarkTrusted changes nothing. The counts below still show one trusted connection.
  trusted.MarkTrusted();
  auto silentA = table.Admit("192.0.2.2", closes.closer(2));
  auto silentB = table.Admit("192.0.2.3", closes.closer(3));
  // The table is full, and of the two untrusted connections silentA is older, so it is the one
  // closed.
  auto newcomer = table.Admit("192.0.2.4", closes.closer(4));

  EXPECT_EQ(closes.closed, std::vector<int>{2});
  EXPECT_TRUE(newcomer);
  EXPECT_EQ(table.UntrustedCount("192.0.2.1"), 0u);

  silentB.MarkTrusted();
  newcomer.MarkTrusted();
  // All three open connections are trusted, leaving nothing to evict. The newcomer is refused and
  // adds no count.
  auto refused = table.Admit("192.0.2.5", closes.closer(5));
  EXPECT_FALSE(refused);
  EXPECT_EQ(table.Count(), 3u);
  EXPECT_EQ(table.UntrustedCount("192.0.2.5"), 0u);

  trusted.Leave();
  // Leaving frees a slot, so the same address now gets in.
  EXPECT_TRUE(table.Admit("192.0.2.5", closes.closer(6)));
}

TEST(ConnectionAdmissionTest, MovedTicketsLeaveOnce) {
  ConnectionAdmission table({.maxConnections = 2, .maxUntrustedPerAddress = 2});
  Closes closes;
  // A default-constructed ticket holds no slot.
  ConnectionAdmission::Ticket kept;
  {
    auto ticket = table.Admit("192.0.2.1", closes.closer(1));
    // The moved-from ticket goes out of scope without freeing the slot, so the count stays 1.
    kept = std::move(ticket);
  }
  EXPECT_EQ(table.Count(), 1u);
  // Admit runs first and finds room (2 allowed, 1 held), so nothing is closed. The assignment then
  // frees the old slot.
  kept = table.Admit("192.0.2.1", closes.closer(2));  // the first leaves on assignment
  EXPECT_EQ(table.Count(), 1u);
  EXPECT_TRUE(closes.closed.empty());
}

// Every connection closed to make room, and every refused one, leaves a
// line naming the server and the address.
TEST(ConnectionAdmissionTest, ClosedAndRefusedConnectionsAreLogged) {
  test::LogCapture log;
  // One untrusted connection per address, so a second one from the same address closes the first.
  ConnectionAdmission table({.maxConnections = 2, .maxUntrustedPerAddress = 1, .serverName = "test server"});
  Closes closes;
  auto first = table.Admit("192.0.2.1", closes.closer(1));
  auto second = table.Admit("192.0.2.1", closes.closer(2));
  ASSERT_EQ(closes.closed, std::vector<int>{1});
  const auto evicted = log.Matching("test server: closed the oldest untrusted connection from 192.0.2.1");
  ASSERT_EQ(evicted.size(), 1u) << log.Text();
  EXPECT_EQ(evicted[0].level, LogLevel::Warning);

  second.MarkTrusted();
  auto other = table.Admit("192.0.2.2", closes.closer(3));
  other.MarkTrusted();
  // Both open connections are trusted and the total cap is 2, so the third is refused.
  EXPECT_FALSE(table.Admit("192.0.2.3", closes.closer(4)));
  EXPECT_EQ(log.Matching("test server: refused a connection from 192.0.2.3").size(), 1u) << log.Text();
}

}  // namespace
}  // namespace flk::net
