// Mesh admission between two real hosts: the judgement table, the roster
// exchange into both stores, the seed push to a lagging peer, and store
// calls kept off the runtime's threads.
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "common/temp_dir.h"
#include "nethost/host_fixture.h"
#include "nethost/local_state.h"
#include "nethost/proof_frame.h"
#include "platform/log.h"
#include "store/roster.h"
#include "store/subnet.h"

namespace qev::nethost {
namespace {

using namespace testing;
using Bytes = std::vector<std::uint8_t>;

std::string presence_kind(const std::optional<wire::Envelope>& e) {
  return e ? e->payload["kind"].get<std::string>() : std::string("(none)");
}

Bytes seed(std::uint8_t n) { return Bytes(20, n); }

// An in-memory roster and subnet source: a fixed standing for every peer, a
// record of the seeds pushed to it, and a count of the calls made on a
// thread of the hosts' runtimes (the real stores take a file lock and write
// files: never there).
struct FakeRoster {
  PeerStanding standing = PeerStanding::kEither;
  std::mutex mu;
  std::vector<SeedPush> rotated;
  int merges = 0;
  int calls = 0;
  int calls_on_runtime = 0;
  std::vector<std::shared_ptr<Host>> hosts;  // set before any dial

  void watch(std::vector<std::shared_ptr<Host>> all) {
    std::lock_guard lock(mu);
    hosts = std::move(all);
  }
  void note_call() {
    std::lock_guard lock(mu);
    ++calls;
    for (const auto& h : hosts) {
      if (h && h->runtime().on_runtime_thread()) ++calls_on_runtime;
    }
  }

  RosterContext context() {
    RosterContext c;
    c.snapshot = [this](const SubnetNames&, const wire::Json&) {
      note_call();
      return RosterData{};
    };
    c.merge = [this](RosterData) {
      note_call();
      std::lock_guard lock(mu);
      ++merges;
    };
    c.standing = [this](const std::string&, const std::string&) {
      note_call();
      return standing;
    };
    c.rotate = [this](const std::string& name, Bytes s, std::uint64_t epoch) {
      note_call();
      std::lock_guard lock(mu);
      rotated.push_back({name, std::move(s), epoch});
    };
    return c;
  }
  SubnetSource source(std::vector<SubnetMaterial> m) {
    return [this, m] {
      note_call();
      return m;
    };
  }
};

SubnetSource fixed(std::vector<SubnetMaterial> m) {
  return [m] { return m; };
}

struct Side {
  std::optional<std::vector<SubnetMaterial>> materials;  // none: no SubnetSource
  PeerStanding standing = PeerStanding::kEither;
};

struct Case {
  const char* what;
  Side dialer;
  Side acceptor;
  bool admitted;
  // A seed the dialer (d) or acceptor (a) is pushed, as (name, epoch).
  std::optional<std::pair<char, std::uint64_t>> pushed;
};

SubnetMaterial lab(std::uint64_t epoch, std::optional<std::uint64_t> prev = std::nullopt) {
  SubnetMaterial m{"lab", seed(static_cast<std::uint8_t>(epoch)), epoch, std::nullopt};
  if (prev) m.previous = PreviousSeed{seed(static_cast<std::uint8_t>(*prev)), *prev};
  return m;
}

TEST(SeedProofExchange, JudgementTableOverTwoHosts) {
  const SubnetMaterial home{"home", seed(40), 1, std::nullopt};
  const std::vector<Case> cases = {
      {"agreed", {{{lab(5)}}}, {{{lab(5)}}}, true, std::nullopt},
      {"dialer lags (proves the previous seed only)", {{{lab(4)}}}, {{{lab(5, 4)}}}, true, {{'d', 5}}},
      {"dialer is ahead", {{{lab(6, 5)}}}, {{{lab(5)}}}, true, {{'a', 6}}},
      {"refused by the dialer's roster", {{{lab(5)}}, PeerStanding::kRefused}, {{{lab(5)}}}, false, std::nullopt},
      // The dialer finds the acceptor proven, but the acceptor refuses the
      // dialer: the dial fails all the same.
      {"refused by the acceptor's roster", {{{lab(5)}}}, {{{lab(5)}}, PeerStanding::kRefused}, false, std::nullopt},
      {"the acceptor's current-only drops a lagging dialer", {{{lab(4)}}}, {{{lab(5, 4)}}, PeerStanding::kCurrentOnly},
       false, std::nullopt},
      {"current-only accepts the current seed", {{{lab(5)}}, PeerStanding::kCurrentOnly}, {{{lab(5)}}}, true,
       std::nullopt},
      {"current-only drops a lagging peer", {{{lab(5, 4)}}, PeerStanding::kCurrentOnly}, {{{lab(4)}}}, false,
       std::nullopt},
      {"no common subnet", {{{lab(5)}}}, {{{home}}}, false, std::nullopt},
      {"wrong seed", {{{lab(5)}}}, {{{SubnetMaterial{"lab", seed(99), 5, std::nullopt}}}}, false, std::nullopt},
      {"dialer's source lists nothing", {{std::vector<SubnetMaterial>{}}}, {{{lab(5)}}}, false, std::nullopt},
      {"no subnet material on either side", {}, {}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRoster dr, ar;
    dr.standing = c.dialer.standing;
    ar.standing = c.acceptor.standing;
    auto src = [](FakeRoster& r, const Side& s) -> std::optional<SubnetSource> {
      if (!s.materials) return std::nullopt;
      return r.source(*s.materials);
    };
    auto a = start_host(1, test_config(), src(dr, c.dialer), dr.context());
    auto b = start_host(2, test_config(), src(ar, c.acceptor), ar.context());
    ASSERT_TRUE(a && b);
    dr.watch({a, b});
    ar.watch({a, b});
    Subscriber a_presence;
    EXPECT_TRUE(a->subscribe_presence(a_presence.writer(), 0));
    auto dialed = a->dial(b->local_addr());
    if (c.admitted) {
      ASSERT_TRUE(dialed) << dialed.error();
      EXPECT_EQ(a->conn_count(), 1u);
      EXPECT_EQ(presence_kind(a_presence.next()), "connected");
    } else {
      ASSERT_FALSE(dialed);
      EXPECT_EQ(dialed.error(), kSeedProofFailed);
      EXPECT_EQ(a->conn_count(), 0u);
      EXPECT_TRUE(a_presence.silent_for(50ms));
    }
    if (c.pushed) {
      FakeRoster& to = c.pushed->first == 'd' ? dr : ar;
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(to.mu);
        return !to.rotated.empty();
      }));
      std::lock_guard lock(to.mu);
      ASSERT_EQ(to.rotated.size(), 1u);
      EXPECT_EQ(to.rotated[0].name, "lab");
      EXPECT_EQ(to.rotated[0].epoch, c.pushed->second);
      EXPECT_EQ(to.rotated[0].seed, seed(static_cast<std::uint8_t>(c.pushed->second)));
    }
    // Nobody else was pushed a seed.
    std::lock_guard dlock(dr.mu), alock(ar.mu);
    EXPECT_EQ(dr.rotated.size() + ar.rotated.size(), c.pushed ? 1u : 0u);
    if (c.dialer.materials) {
      EXPECT_GT(dr.calls, 0);
    }
    EXPECT_EQ(dr.calls_on_runtime + ar.calls_on_runtime, 0);
    dr.hosts.clear();
    ar.hosts.clear();
  }
}

// The stores of two machines, each in its own identity folder.
struct Machine {
  qev::testing::TempDir dir;
  std::filesystem::path identity() const { return dir.path() / "identity"; }

  void hold(const std::string& name, std::uint8_t seed_byte, std::uint64_t epoch) {
    auto store = store::try_load_subnets_from(identity() / "subnet.json");
    ASSERT_TRUE(store);
    std::array<std::uint8_t, 20> s{};
    s.fill(seed_byte);
    ASSERT_TRUE(store::create_subnet(*store, name, s, epoch));
    ASSERT_TRUE(store::save_subnets_to(*store, identity() / "subnet.json"));
  }
  void member(const std::string& subnet, const std::string& key_hex, std::uint64_t lease) {
    auto roster = store::try_load_roster_from(identity() / "roster.json");
    ASSERT_TRUE(roster);
    store::upsert_member(*roster, subnet, key_hex, "box", "m", std::nullopt, "1", lease);
    ASSERT_TRUE(store::save_roster_to(*roster, identity() / "roster.json"));
  }
  store::RosterStore roster() const { return *store::try_load_roster_from(identity() / "roster.json"); }
  store::SubnetStore subnets() const { return *store::try_load_subnets_from(identity() / "subnet.json"); }

  std::shared_ptr<Host> start(std::uint8_t n) {
    std::string hex = store::public_key_hex(key(n).public_identity());
    return start_host(n, test_config(), store_subnet_source(identity()), store_roster_context(identity(), hex));
  }
};

bool has_member(const store::RosterStore& r, const std::string& subnet, const std::string& key) {
  for (auto& m : r.members) {
    if (m.subnet == subnet && m.pubkey_hex == key) return true;
  }
  return false;
}

TEST(SeedProofExchange, RosterEntriesOfProvenSubnetsReachBothStores) {
  Machine ma, mb;
  const std::string ka = store::public_key_hex(key(1).public_identity());
  const std::string kb = store::public_key_hex(key(2).public_identity());
  ma.hold("lab", 5, 5);
  mb.hold("lab", 5, 5);
  ma.member("lab", ka, 1);
  ma.member("other", "ffff", 1);  // a subnet b did not prove: never sent
  mb.member("lab", kb, 1);
  auto a = ma.start(1);
  auto b = mb.start(2);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(eventually([&] { return has_member(ma.roster(), "lab", kb); }));
  ASSERT_TRUE(eventually([&] { return has_member(mb.roster(), "lab", ka); }));
  EXPECT_FALSE(has_member(mb.roster(), "other", "ffff"));
  // a's own entry reached b with a's address.
  for (auto& m : mb.roster().members) {
    if (m.pubkey_hex == ka) {
      ASSERT_TRUE(m.address.has_value());
      EXPECT_EQ((*m.address)["id"], ka);
    }
  }
}

TEST(SeedProofExchange, LaggingMemberIsPushedTheCurrentSeed) {
  Machine ma, mb;
  const std::string ka = store::public_key_hex(key(1).public_identity());
  ma.hold("lab", 4, 4);
  mb.hold("lab", 5, 5);
  {
    // b rotated from the seed a still holds.
    auto s = mb.subnets();
    s.subnets[0].prev_seed_hex = "0404040404040404040404040404040404040404";
    ASSERT_TRUE(store::save_subnets_to(s, mb.identity() / "subnet.json"));
  }
  mb.member("lab", ka, 1);  // a known member may prove the previous seed
  auto a = ma.start(1);
  auto b = mb.start(2);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(eventually([&] { return ma.subnets().subnets[0].epoch == 5; }));
  auto rec = ma.subnets().subnets[0];
  EXPECT_EQ(rec.seed_hex, "0505050505050505050505050505050505050505");
  EXPECT_EQ(rec.prev_seed_hex, "0404040404040404040404040404040404040404");
  // b's own store is as it was.
  EXPECT_EQ(mb.subnets().subnets[0].epoch, 5u);
}

TEST(SeedProofExchange, UnknownPeerMayNotProveWithThePreviousSeed) {
  Machine ma, mb;
  ma.hold("lab", 4, 4);
  mb.hold("lab", 5, 5);
  auto s = mb.subnets();
  s.subnets[0].prev_seed_hex = "0404040404040404040404040404040404040404";
  ASSERT_TRUE(store::save_subnets_to(s, mb.identity() / "subnet.json"));
  auto a = ma.start(1);
  auto b = mb.start(2);
  ASSERT_TRUE(a && b);
  Subscriber b_presence;
  EXPECT_TRUE(b->subscribe_presence(b_presence.writer(), 0));
  // b proved a's current seed, so a would admit b; but b refuses a, and a
  // hears it: no roster sync from b. a's roster is not b's, and b's seed
  // does not move to a.
  auto dialed = a->dial(b->local_addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), kSeedProofFailed);
  EXPECT_EQ(a->conn_count(), 0u);
  EXPECT_TRUE(b_presence.silent_for(300ms));
  EXPECT_EQ(ma.subnets().subnets[0].epoch, 4u);
}

// The acceptor's roster sync is what tells the dialer it was admitted: one
// too large for the dialer to take in (above the 64 KiB a frame may hold)
// is still that answer.
TEST(SeedProofExchange, AnAnswerTooLargeToTakeInStillAdmits) {
  FakeRoster dr, br;
  RosterContext big = br.context();
  big.snapshot = [](const SubnetNames&, const wire::Json&) {
    RosterData out;
    for (int i = 0; i < 300; ++i) {
      out.entries.push_back({std::string(64, 'b'), "lab", std::string(300, 'x'), "", std::nullopt, "1", 1});
    }
    return out;
  };
  ASSERT_GT(encode_roster_sync(big.snapshot({}, nullptr)).size(), kProofFrameMax);
  auto a = start_host(1, test_config(), fixed({lab(5)}), dr.context());
  auto b = start_host(2, test_config(), fixed({lab(5)}), big);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  std::lock_guard lock(dr.mu);
  EXPECT_EQ(dr.merges, 0) << "nothing of the refused body is taken in";
}

// A pushed seed may be several epochs ahead. The seed it replaces keeps
// the epoch it came with, so a member still on that seed proves it as the
// previous one, and is pushed the new seed rather than dropped.
TEST(SeedProofExchange, SeedPushedEpochsAheadStillReachesMembersOnTheSeedBefore) {
  Machine ma, mb;
  const std::string ka = store::public_key_hex(key(1).public_identity());
  const std::string kb = store::public_key_hex(key(2).public_identity());
  ma.hold("lab", 5, 5);
  mb.hold("lab", 5, 5);
  ma.member("lab", kb, 1);
  mb.member("lab", ka, 1);
  // b takes in epoch 8 as a peer would push it.
  store_roster_context(mb.identity(), kb).rotate("lab", seed(8), 8);
  ASSERT_EQ(mb.subnets().subnets[0].epoch, 8u);
  EXPECT_EQ(mb.subnets().subnets[0].prev_epoch, 5u);
  auto a = ma.start(1);
  auto b = mb.start(2);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(eventually([&] { return ma.subnets().subnets[0].epoch == 8; }));
  auto rec = ma.subnets().subnets[0];
  EXPECT_EQ(rec.seed_hex, "0808080808080808080808080808080808080808");
  EXPECT_EQ(rec.prev_seed_hex, "0505050505050505050505050505050505050505");
  EXPECT_EQ(rec.prev_epoch, 5u);
}

// Keys are compared as text: a tombstone written with the key in upper
// case refuses that peer all the same.
TEST(SeedProofExchange, TombstoneWrittenInUpperCaseStillRefuses) {
  Machine ma, mb;
  std::string upper = store::public_key_hex(key(1).public_identity());
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ma.hold("lab", 5, 5);
  mb.hold("lab", 5, 5);
  store::RosterStore roster;
  store::add_tombstone(roster, "lab", upper, "1");
  ASSERT_TRUE(store::save_roster_to(roster, mb.identity() / "roster.json"));
  auto a = ma.start(1);
  auto b = mb.start(2);
  ASSERT_TRUE(a && b);
  auto dialed = a->dial(b->local_addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), kSeedProofFailed);
  EXPECT_EQ(b->conn_count(), 0u);
}

// A peer's roster entry whose address is no address record (here 200
// arrays deep, more than the store reads back) is refused alone: the rest
// is merged, and the roster file still loads whole, tombstones and all.
TEST(SeedProofExchange, HostileAddressInARosterSyncLeavesTheRosterWhole) {
  Machine mb;
  const std::string ka = store::public_key_hex(key(1).public_identity());
  const std::string banned = store::public_key_hex(key(7).public_identity());
  const std::string friendly(64, 'd');
  mb.hold("lab", 5, 5);
  mb.member("lab", ka, 1);
  {
    auto roster = mb.roster();
    store::add_tombstone(roster, "lab", banned, "1");
    ASSERT_TRUE(store::save_roster_to(roster, mb.identity() / "roster.json"));
  }
  wire::Json deep = wire::Json::array();
  for (int i = 0; i < 200; ++i) deep = wire::Json::array({std::move(deep)});
  RosterContext hostile;
  hostile.snapshot = [&](const SubnetNames&, const wire::Json&) {
    RosterData out;
    out.entries.push_back({std::string(64, 'c'), "lab", "", "", deep, "1", 1});
    out.entries.push_back({friendly, "lab", "", "", std::nullopt, "1", 1});
    return out;
  };
  hostile.merge = [](RosterData) {};
  hostile.standing = [](const std::string&, const std::string&) { return PeerStanding::kEither; };
  hostile.rotate = [](const std::string&, Bytes, std::uint64_t) {};
  auto b = mb.start(2);
  auto a = start_host(1, test_config(), fixed({lab(5)}), hostile);
  ASSERT_TRUE(a && b);
  ::testing::internal::CaptureStderr();
  auto dialed = a->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  ASSERT_TRUE(eventually([&] { return has_member(mb.roster(), "lab", friendly); }));
  EXPECT_TRUE(platform::flush_trace(kDeadline));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ROSTER_SYNC: entry 0 refused"), std::string::npos) << err;
  auto roster = mb.roster();
  EXPECT_FALSE(has_member(roster, "lab", std::string(64, 'c')));
  EXPECT_TRUE(store::is_tombstoned(roster, "lab", banned));
  EXPECT_TRUE(has_member(roster, "lab", ka));
  for (const auto& entry : std::filesystem::directory_iterator(mb.identity())) {
    EXPECT_EQ(entry.path().filename().string().find(".bad-"), std::string::npos) << entry.path();
  }
  // The tombstoned peer is still refused (and, holding a roster, hears it).
  FakeRoster banned_roster;
  auto banned_host = start_host(7, test_config(), fixed({lab(5)}), banned_roster.context());
  ASSERT_TRUE(banned_host);
  auto refused = banned_host->dial(b->local_addr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSeedProofFailed);
}

// Subnet material that cannot be read refuses the peer, both ways, and the
// dial says that it was a read error here, not the peer's doing.
TEST(SeedProofExchange, SubnetMaterialThatCannotBeReadRefusesAndSaysSo) {
  Machine ma, mb;
  ma.hold("lab", 5, 5);
  mb.hold("lab", 5, 5);
  auto a = ma.start(1);
  auto b = mb.start(2);
  ASSERT_TRUE(a && b);
  auto unreadable = [](const Machine& m) {
    std::filesystem::rename(m.identity() / "subnet.json", m.identity() / "kept.json");
    std::filesystem::create_directories(m.identity() / "subnet.json");  // reading it fails
  };
  auto readable = [](const Machine& m) {
    std::filesystem::remove(m.identity() / "subnet.json");
    std::filesystem::rename(m.identity() / "kept.json", m.identity() / "subnet.json");
  };
  unreadable(ma);
  auto dialed = a->dial(b->local_addr());
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(dialed.error().starts_with(kSeedProofNotRun)) << dialed.error();
  EXPECT_NE(dialed.error().find("subnet.json cannot be read"), std::string::npos) << dialed.error();
  EXPECT_EQ(a->conn_count(), 0u);

  readable(ma);
  unreadable(mb);
  Subscriber b_presence;
  EXPECT_TRUE(b->subscribe_presence(b_presence.writer(), 0));
  dialed = a->dial(b->local_addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), kSeedProofFailed);
  EXPECT_EQ(b->conn_count(), 0u);
  EXPECT_TRUE(b_presence.silent_for(100ms));

  readable(mb);
  dialed = a->dial(b->local_addr());
  EXPECT_TRUE(dialed) << dialed.error();
}

// A store call that waits (the store's file lock held by another process)
// holds up only the admission it belongs to: the host's one runtime thread
// meanwhile admits another peer and carries its stream.
TEST(SeedProofExchange, StoreCallThatWaitsHoldsUpNoOtherPeer) {
  const std::string slow_peer = store::public_key_hex(key(1).public_identity());
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    bool waiting = false;
  } gate;
  RosterContext roster;
  roster.snapshot = [](const SubnetNames&, const wire::Json&) { return RosterData{}; };
  roster.merge = [](RosterData) {};
  roster.rotate = [](const std::string&, Bytes, std::uint64_t) {};
  roster.standing = [&](const std::string&, const std::string& peer) {
    if (peer == slow_peer) {
      std::unique_lock lock(gate.mu);
      gate.waiting = true;
      gate.cv.notify_all();
      gate.cv.wait_for(lock, kDeadline, [&] { return gate.released; });
    }
    return PeerStanding::kEither;
  };
  HostConfig one_thread = test_config();
  one_thread.runtime_threads = 1;
  auto b = start_host(2, one_thread, fixed({lab(5)}), roster);
  auto slow = start_host(1, test_config(), fixed({lab(5)}));
  auto quick = start_host(3, test_config(), fixed({lab(5)}));
  ASSERT_TRUE(b && slow && quick);
  std::thread slow_dial([&] { (void)slow->dial(b->local_addr()); });
  // Whatever happens below, the gate opens and the slow dial ends.
  struct Release {
    Gate& gate;
    std::thread& dial;
    ~Release() {
      {
        std::lock_guard lock(gate.mu);
        gate.released = true;
        gate.cv.notify_all();
      }
      dial.join();
    }
  } release{gate, slow_dial};
  {
    std::unique_lock lock(gate.mu);
    ASSERT_TRUE(gate.cv.wait_for(lock, kDeadline, [&] { return gate.waiting; }))
        << "the slow peer's admission never asked for its standing";
  }
  auto dialed = quick->dial(b->local_addr());
  ASSERT_TRUE(dialed) << dialed.error();
  auto stream = quick->open_stream(dialed->conn_id);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE(quick->send_on_stream(*stream, "still moving", true));
  std::optional<wire::NetStreamInfo> arrived;
  ASSERT_TRUE(eventually([&] {
    for (auto& s : b->list_streams()) {
      if (!s.initiated_locally && s.finished) arrived = s;
    }
    return arrived.has_value();
  })) << "b's runtime did not carry the other peer's stream";
  Subscriber sub;
  ASSERT_TRUE(b->subscribe_stream(arrived->stream_id, sub.writer(), 0));
  EXPECT_EQ(sub.read_data(12), "still moving");
}

}  // namespace
}  // namespace qev::nethost
