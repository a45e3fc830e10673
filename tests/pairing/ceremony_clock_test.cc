#include "pairing/ceremony_clock.h"

#include <gtest/gtest.h>

#include <limits>

#include "broker/stderr_capture.h"
#include "common/temp_dir.h"
#include "pairing/doubles/udp_double.h"
#include "pairing/pairing_test_util.h"

namespace qev::pairing::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the seconds from byte 40, where an SNTP packet holds its transmit time. Bytes that would
// fall past `len` are dropped, so a length of 43 loses the last of the four.
Bytes reply_with_seconds(std::initializer_list<std::uint8_t> secs, std::size_t len) {
  Bytes r(len, 0);
  std::size_t i = 40;
  for (auto b : secs) {
    if (i < len) r[i] = b;
    ++i;
  }
  return r;
}

TEST(CeremonyClock, RepliesStepsAndOffsets) {
  // The seconds end at index 43, so 44 bytes are the shortest reply that can be parsed.
  EXPECT_FALSE(parse_sntp_reply(reply_with_seconds({0x83, 0xAA, 0x7E, 0x80}, 43)));
  EXPECT_EQ(parse_sntp_reply(reply_with_seconds({0x83, 0xAA, 0x7E, 0x80}, 44)), 0u);
  // 0x83AA7E80 is 1970-01-01 in NTP seconds and maps to Unix 0; one second less must give no value
  // instead of wrapping to a huge one.
  EXPECT_FALSE(parse_sntp_reply(reply_with_seconds({0x83, 0xAA, 0x7E, 0x7F}, 48)));
  EXPECT_EQ(parse_sntp_reply(reply_with_seconds({0xE9, 0x0E, 0x6F, 0x12}, 48)), 0xE90E6F12u - kNtpUnixDelta);
  auto request = sntp_request();
  // 0x23 is leap indicator 0, version 4, mode 3 (client); the other 47 bytes stay zero.
  EXPECT_EQ(request[0], 0x23);
  EXPECT_EQ(std::count(request.begin() + 1, request.end(), 0), 47);

  // Steps last 30 s and round down: 59 / 30 is 1, 60 / 30 is 2.
  EXPECT_EQ(totp_step(29), 0u);
  EXPECT_EQ(totp_step(59), 1u);
  EXPECT_EQ(totp_step(60), 2u);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(add_offset(50, -100), 0u);
  EXPECT_EQ(add_offset(100, 90), 190u);
  EXPECT_EQ(add_offset(100, -90), 10u);
  EXPECT_EQ(add_offset(kMax - 1, 5), kMax);
  // The smallest int64 has no positive counterpart in its type, so its magnitude, 2^63, has to be
  // formed without a signed negation.
  EXPECT_EQ(add_offset(kMax, std::numeric_limits<std::int64_t>::min()), kMax - (std::uint64_t{1} << 63));
  EXPECT_EQ(add_offset(5, std::numeric_limits<std::int64_t>::min()), 0u);
}

class ClockTest : public PairingTest {
 protected:
  // Declared before stderr_, whose path is built from it; members are destroyed in reverse, so the
  // directory outlasts the capture.
  qev::testing::TempDir scratch;
  broker::testing::StderrCapture stderr_{scratch.path() / "stderr"};
};

TEST_F(ClockTest, ASkewedClockIsCorrectedOnceAndTheOffsetCached) {
  UdpScript ahead;
  ahead.unix_time = [] { return kFixedNow + 90; };
  UdpDouble server(peers, ahead);
  ntp.set(server.server());
  CeremonyClock c(fixed_clock_options());
  EXPECT_EQ(run(c.now()), kFixedNow + 90);
  EXPECT_EQ(run(c.offset()), 90);
  EXPECT_EQ(run(c.now()), kFixedNow + 90);
  EXPECT_EQ(server.received(), 1u);
  auto request = server.datagrams().at(0);
  ASSERT_EQ(request.size(), 48u);
  EXPECT_EQ(request[0], 0x23);
  // Comparing the whole text also proves that three calls announced the correction just once.
  EXPECT_EQ(stderr_.text(),
            "NTP_TOTP_OFFSET: ceremony clock corrected by 90s (system clock skewed; OS clock untouched)\n");

  // Behind by 100 s, near 1970: never below 0.
  UdpScript behind;
  // Reporting 0 to a clock that stands at 100 gives the offset 0 - 100 = -100.
  behind.unix_time = [] { return std::uint64_t{0}; };
  UdpDouble early(peers, behind);
  ntp.set(early.server());
  CeremonyClock c2(fixed_clock_options(100));
  EXPECT_EQ(run(c2.offset()), -100);
  ClockOptions at50 = fixed_clock_options(50);
  at50.cache_for = std::chrono::seconds(0);
  CeremonyClock c3(at50);
  EXPECT_EQ(run(c3.now()), 0u);
  EXPECT_TRUE(stderr_.has("corrected by -100s"));
}

TEST_F(ClockTest, OffSendsNothingAndDefaultsAreUsedOnlyWhenUnset) {
  UdpScript fine;
  fine.unix_time = [] { return kFixedNow + 30; };
  UdpDouble defaults(peers, fine);
  ClockOptions options = fixed_clock_options();
  // Stands in for the defaults, so a packet counted here shows that they were asked.
  options.default_servers = {defaults.server()};
  options.cache_for = std::chrono::seconds(0);  // every call queries
  CeremonyClock c(options);

  ntp.set("off");
  EXPECT_EQ(run(c.now()), kFixedNow);
  EXPECT_EQ(defaults.received(), 0u);
  EXPECT_EQ(stderr_.text(), "");

  // The variable is read at each refresh: unset, the defaults are asked.
  ntp.set(std::nullopt);
  EXPECT_EQ(run(c.now()), kFixedNow + 30);
  EXPECT_EQ(defaults.received(), 1u);
}

// A reply longer than the 48 bytes read (here with an authenticator) is cut
// there and still gives the time. Each query is a fresh socket whose reply
// is often queued before the receive starts: that receive must not fail at
// once for the length, since Windows then also queues a completion for it.
TEST_F(ClockTest, AReplyLongerThanAnSntpPacketStillGivesTheTime) {
  UdpScript with_mac;
  with_mac.unix_time = [] { return kFixedNow + 40; };
  with_mac.reply_len = 68;
  UdpDouble server(peers, with_mac);
  ntp.set(server.server());
  ClockOptions options = fixed_clock_options();
  options.cache_for = std::chrono::seconds(0);  // every call queries
  CeremonyClock c(options);
  // Repeated because whether the reply is queued before the receive starts varies from one query
  // to the next.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(run(c.now()), kFixedNow + 40) << "query " << i;
  EXPECT_EQ(server.received(), 20u);
}

// A server named in the variable is the only one asked: when it fails, the offset is 0 and the
// defaults must not be tried.
TEST_F(ClockTest, AServerThatGivesNoTimeLeavesTheClockAloneAndIsCachedToo) {
  UdpScript recording;
  recording.answer = false;
  UdpDouble defaults(peers, recording);

  UdpScript short_reply;
  short_reply.reply_len = 43;
  UdpScript before_1970;
  before_1970.raw_seconds = 0x83AA7E7F;
  UdpScript other_port;
  // The 500 s would show up in now() if a reply from the wrong port were accepted.
  other_port.unix_time = [] { return kFixedNow + 500; };
  other_port.from_other_port = true;
  UdpScript silent;
  silent.answer = false;
  struct Case {
    const char* name;
    UdpScript script;
    bool host_only = false;
  } cases[] = {{"short reply", short_reply}, {"before 1970", before_1970}, {"reply from another port", other_port},
               {"silent", silent}, {"no port", short_reply, true}};
  for (auto& c : cases) {
    UdpDouble server(peers, c.script);
    ntp.set(c.host_only ? std::string("127.0.0.1") : server.server());
    ClockOptions options = fixed_clock_options();
    options.default_servers = {defaults.server()};
    // The silent server is given up on only when this runs out, so it is kept short.
    options.query_timeout = std::chrono::milliseconds(300);
    CeremonyClock clock(options);
    EXPECT_EQ(run(clock.now()), kFixedNow) << c.name;
    EXPECT_EQ(run(clock.now()), kFixedNow) << c.name;
    // One query, whose 0 is cached like any other offset.
    EXPECT_EQ(server.received(), c.host_only ? 0u : 1u) << c.name;
  }
  EXPECT_EQ(defaults.received(), 0u);
  EXPECT_EQ(stderr_.text(), "");
}

}  // namespace
}  // namespace qev::pairing::testing
