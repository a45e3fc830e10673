// How the roster, subnet and peer-address stores treat a file they could not
// use: only a file that was read and found damaged is set aside, and only
// that very file; any other failure leaves the file where it is, and nothing
// saves over it.
#include "store/store_file.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/captured_stderr.h"
#include "store/atomic_write.h"
#include "store/home.h"
#include "store/peer_addrs.h"
#include "store/roster.h"
#include "store/subnet.h"
#include "store/temp_home.h"

namespace qev::store {
namespace {

using testing::names_in;
using testing::slurp;
using testing::spit;

class StoreFileTest : public testing::TempHomeTest {};

// A store file that cannot be read, whoever runs the test: a failure to
// read that says nothing about what the file holds. POSIX: a symbolic link
// to itself. Windows: a folder in the file's place (links need a privilege
// there, and wine does not enforce the byte-range locks that would make a
// file unreadable through other handles).
class Unreadable {
 public:
#ifdef _WIN32
  static constexpr const char* kReadError = "Is a directory";
#else
  static constexpr const char* kReadError = "Too many levels of symbolic links";
#endif

  Unreadable(const std::filesystem::path& folder, const char* name) : path_(folder / name) {
#ifdef _WIN32
    spit(path_ / "inside", "x");
#else
    std::filesystem::create_symlink(name, path_);
#endif
  }

  // Still the very file that could not be read.
  bool intact() const {
#ifdef _WIN32
    return std::filesystem::is_directory(path_) && slurp(path_ / "inside") == "x";
#else
    return std::filesystem::is_symlink(path_) && std::filesystem::read_symlink(path_) == path_.filename();
#endif
  }

  // Gone, so that a readable file can take its place.
  void remove() { std::filesystem::remove_all(path_); }

 private:
  std::filesystem::path path_;
};

// One store seen through its file: a healthy file's text; a load of the
// file followed by a save of what was loaded (as a read-change-save caller
// does), reporting the load's size and whether the save was made; and the
// load that reports a failure, giving its error text.
struct StoreCase {
  const char* file;
  const char* healthy;
  std::function<size_t()> load_size;
  std::function<bool()> load_then_save;
  std::function<std::optional<std::string>()> try_load_error;
};

std::vector<StoreCase> store_cases(const std::filesystem::path& identity) {
  return {
      {"roster.json",
       R"({"members":[["k","net","l","m",null,"t",1]],"tombstones":[]})",
       [=] { return load_roster_from(identity / "roster.json").members.size(); },
       [=] {
         auto p = identity / "roster.json";
         return save_roster_to(load_roster_from(p), p).has_value();
       },
       [=]() -> std::optional<std::string> {
         auto got = try_load_roster_from(identity / "roster.json");
         if (got) return std::nullopt;
         return got.error().message();
       }},
      {"subnet.json",
       R"({"subnets":[{"name":"net","seed_hex":"00","epoch":1,"created":"1"}]})",
       [=] { return load_subnets_from(identity / "subnet.json").subnets.size(); },
       [=] {
         auto p = identity / "subnet.json";
         return save_subnets_to(load_subnets_from(p), p).has_value();
       },
       [=]() -> std::optional<std::string> {
         auto got = try_load_subnets_from(identity / "subnet.json");
         if (got) return std::nullopt;
         return got.error().message();
       }},
      {"peer-addrs.json",
       R"({"addrs":{"k":{"id":"k","addrs":[]}}})",
       [=] { return load_peer_addrs_from(identity / "peer-addrs.json").addrs.size(); },
       [=] {
         return record_peer_addr(identity / "peer-addrs.json", "other", Json("x")).has_value();
       },
       [=]() -> std::optional<std::string> {
         auto got = try_load_peer_addrs_from(identity / "peer-addrs.json");
         if (got) return std::nullopt;
         return got.error().message();
       }},
  };
}

// A file that cannot be opened says nothing about its content: it stays in
// place, unchanged, and is not saved over.
TEST_F(StoreFileTest, ReadFailureLeavesAHealthyFileAlone) {
  for (const StoreCase& c : store_cases(identity())) {
    SCOPED_TRACE(c.file);
    std::filesystem::remove_all(identity());
    auto path = identity() / c.file;
    std::filesystem::create_directories(identity());
    Unreadable unreadable(identity(), c.file);
    qev::testing::capture_stderr();
    bool saved = c.load_then_save();
    std::optional<std::string> load_error = c.try_load_error();
    std::string err = qev::testing::captured_stderr();
    EXPECT_FALSE(saved);
    ASSERT_TRUE(load_error);
    EXPECT_NE(load_error->find(Unreadable::kReadError), std::string::npos) << *load_error;
    EXPECT_EQ(names_in(identity()), std::vector<std::string>{c.file});
    EXPECT_TRUE(unreadable.intact());
    // One line for each of the two loads.
    EXPECT_NE(err.find(c.file), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    // Once the file can be read again it reads as it always did.
    unreadable.remove();
    spit(path, c.healthy);
    EXPECT_EQ(c.load_size(), 1u);
  }
}

// A caller that loaded while the files could not be read and saves
// afterwards, when the save itself could succeed, still does not overwrite
// the files.
TEST_F(StoreFileTest, WhatAFailedLoadGaveIsNeverSaved) {
  auto roster = identity() / "roster.json";
  auto subnets = identity() / "subnet.json";
  auto peers = identity() / "peer-addrs.json";
  auto cases = store_cases(identity());
  std::filesystem::create_directories(identity());
  std::vector<Unreadable> unreadable;
  unreadable.reserve(cases.size());
  for (const StoreCase& c : cases) unreadable.emplace_back(identity(), c.file);
  qev::testing::capture_stderr();
  RosterStore r = load_roster_from(roster);
  SubnetStore s = load_subnets_from(subnets);
  PeerAddrStore p = load_peer_addrs_from(peers);
  qev::testing::captured_stderr();
  // The files become readable before the saves.
  for (size_t i = 0; i < cases.size(); ++i) {
    unreadable[i].remove();
    spit(identity() / cases[i].file, cases[i].healthy);
  }
  EXPECT_TRUE(r.unread && s.unread && p.unread);
  auto saved_roster = save_roster_to(r, roster);
  ASSERT_FALSE(saved_roster);
  EXPECT_NE(saved_roster.error().message().find("not saving over it"), std::string::npos)
      << saved_roster.error().message();
  EXPECT_FALSE(save_subnets_to(s, subnets));
  EXPECT_FALSE(save_peer_addrs_to(p, peers));
  for (const StoreCase& c : cases) EXPECT_EQ(slurp(identity() / c.file), c.healthy);
  // What a load that worked gives is saved as usual.
  EXPECT_TRUE(save_roster_to(load_roster_from(roster), roster));
}

// Another process saves a good file between this load's read of a damaged
// one and the setting aside: the good file stays in place and is what the
// load gives.
TEST_F(StoreFileTest, SetAsideMovesOnlyTheFileThatWasRead) {
  auto path = identity() / "roster.json";
  const std::string damaged = R"({"members":"not a list"})";
  const std::string good = R"({"members":[],"tombstones":[]})";
  spit(path, damaged);
  int checks = 0;
  qev::testing::capture_stderr();
  auto doc = load_store_document(path, [](std::span<const JsonStep>) { return false; },
                                 [&](const Json& d) -> std::optional<std::string> {
                                   ++checks;
                                   if (d == Json::parse(good)) return std::nullopt;
                                   // The other process's save lands now.
                                   EXPECT_TRUE(atomic_write(path, good));
                                   return "members: expected an array";
                                 });
  std::string err = qev::testing::captured_stderr();
  EXPECT_EQ(names_in(identity()), std::vector<std::string>{"roster.json"}) << err;
  EXPECT_EQ(slurp(path), good);
  EXPECT_EQ(checks, 2);
  ASSERT_TRUE(doc && *doc);
  EXPECT_EQ(**doc, Json::parse(good));
}

// A damaged file that cannot be set aside (here its name is so long that no
// longer name fits beside it) stays, and the load fails so that nothing
// saves over it.
TEST_F(StoreFileTest, DamagedFileThatCannotBeSetAsideIsNotSavedOver) {
  auto path = identity() / (std::string(240, 's') + ".json");
  spit(path, "not json");
  ASSERT_EQ(slurp(path), "not json");
  qev::testing::capture_stderr();
  auto loaded = try_load_subnets_from(path);
  SubnetStore plain = load_subnets_from(path);
  std::string err = qev::testing::captured_stderr();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SubnetError::Kind::kIo);
  EXPECT_TRUE(plain.unread);
  EXPECT_FALSE(save_subnets_to(plain, path));
  EXPECT_EQ(names_in(identity()), std::vector<std::string>{path.filename().string()});
  EXPECT_EQ(slurp(path), "not json");
  EXPECT_NE(err.find("could not be set aside"), std::string::npos) << err;
}

}  // namespace
}  // namespace qev::store
