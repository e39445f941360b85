/*
 * Tests SourceRegistry, which gives sources random ids and finds them again only by those ids, or
 * by an optional key. It holds a capped number of entries. When full, it makes room by dropping
 * the least recently used source that no one else holds, and it also drops sources idle for too
 * long. A stub source and a clock the fixture sets by hand drive each case.
 */
#include "source_registry.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kada {
namespace {

// A source that does nothing; the registry never reads from it in these tests.
class NoSource : public ByteSource {
 public:
  void when_ready(Ready) override {}
  std::uint64_t read(std::uint64_t, std::size_t, ReadDone) override { return 0; }
  void cancel(std::uint64_t) override {}
};

struct Registry : ::testing::Test {
  std::int64_t now = 0;
  // The tests bear out a cap of 3 and an idle limit of 1000. The clock lambda reads now, so
  // assigning now moves time.
  SourceRegistry registry{3, 1000, [this] { return now; }};
};

TEST_F(Registry, IdsAreRandomAndOnlyTheirOwnFindASource) {
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string id = registry.add(std::make_shared<NoSource>());
    EXPECT_TRUE(is_source_id(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  const std::string id = *ids.begin();
  EXPECT_NE(registry.find(id), nullptr);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Only the exact id works. An upper-cased copy, a shortened or lengthened one, and 32-character
  // strings never issued all find nothing.
  for (const std::string& other : {std::string(), upper, id.substr(1), id + "0", std::string(32, '0'), std::string(32, 'g')})
    EXPECT_EQ(registry.find(other), nullptr) << other;
}

TEST_F(Registry, AtTheCapTheLeastRecentlyUsedSourceNobodyReadsMakesRoom) {
  const std::string a = registry.add(std::make_shared<NoSource>());
  now = 1;
  const std::string b = registry.add(std::make_shared<NoSource>());
  now = 2;
  const std::string c = registry.add(std::make_shared<NoSource>());
  now = 3;
  // find counts as a use, at time 3. The pointer it returns, while kept, also keeps a from being
  // dropped.
  const auto held = registry.find(a);  // used last, and an answer holds it
  now = 4;
  // At the cap, b (last used at time 1) is the oldest source not held, so it is dropped for d.
  const std::string d = registry.add(std::make_shared<NoSource>());
  EXPECT_FALSE(d.empty());
  EXPECT_NE(registry.find(a), nullptr);
  EXPECT_EQ(registry.find(b), nullptr);  // the least recently used
  EXPECT_NE(registry.find(c), nullptr);

  // Every one held: no room, and nothing is dropped.
  const auto hold_c = registry.find(c);
  const auto hold_d = registry.find(d);
  // With every entry held, add fails with an empty id and drops nothing.
  EXPECT_EQ(registry.add(std::make_shared<NoSource>()), "");
  EXPECT_EQ(registry.size(), 3u);
}

TEST_F(Registry, IdleSourcesGoUnlessAnAnswerHoldsThem) {
  const std::string a = registry.add(std::make_shared<NoSource>(), "ftp://h/a.mp4");
  const std::string b = registry.add(std::make_shared<NoSource>());
  // A key added with a source finds that source's id; an unknown key gives an empty string.
  EXPECT_EQ(registry.find_key("ftp://h/a.mp4"), a);
  EXPECT_EQ(registry.find_key("ftp://h/b.mp4"), "");
  const auto held = registry.find(b);
  now = 1000;
  registry.evict_idle();
  // At now = 1000 both have been idle exactly 1000, which is not more than the limit, so both
  // stay.
  EXPECT_EQ(registry.size(), 2u);  // not idle for longer than 1000 yet
  now = 1001;
  registry.evict_idle();
  // a is dropped along with its key; b survives only because it is held.
  EXPECT_EQ(registry.find(a), nullptr);
  EXPECT_EQ(registry.find_key("ftp://h/a.mp4"), "");
  EXPECT_NE(registry.find(b), nullptr);
}

}  // namespace
}  // namespace kada
