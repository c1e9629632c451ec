/*
 * Tests the CAPTCHA store through its identifiers and typed answers, then the hash table and keys
 * under it directly. An entry is made by create, read without harm by digits, redrawn by reload,
 * and ended by verify, discard, a sweep or lack of room. Sweeps run on another thread after a
 * number of stores, so the age tests move a clock by hand and call awaitSweeps before they look.
 * The table tests use fixed seeds; the store draws its own random values, so its tests learn the
 * right answer from digits first.
 */
#include "captcha/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "id_table.hpp"

namespace captcha {
namespace {

using std::chrono::minutes;

// A clock the test moves by hand; the sweeper thread reads it too.
class ManualClock {
 public:
  // The returned function holds a pointer to this object, so the clock must outlive the store and
  // its sweeper thread. The tests declare it before the store for that reason.
  Clock clock() {
    return [this] { return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load())); };
  }
  void advance(std::chrono::steady_clock::duration by) { ticks_ += by.count(); }

 private:
  // Counts steady_clock's own ticks. It is atomic because tests advance it from several threads
  // while the store reads it.
  std::atomic<std::chrono::steady_clock::rep> ticks_{1'000'000'000};
};

// Digits hold the values 0 to 9, not characters: {4, 0, 7} gives "407".
std::string text(const Digits& digits) {
  std::string out;
  for (unsigned char d : digits) out.push_back(char('0' + d));
  return out;
}

// What a visitor types, made from the right answer.
struct VerifyCase {
  const char* name;
  // A function of the right answer, because the digits are random and known only after the store
  // has drawn them.
  std::function<std::string(const std::string& right)> attempt;
  bool result;
  // Digits that are wrong use the CAPTCHA up as well. Text without a digit, or with a character
  // other than digits, spaces and commas, leaves it open for another try.
  bool consumed;
};

// Lets GoogleTest show a case by its name, since a std::function has no readable form.
void PrintTo(const VerifyCase& c, std::ostream* out) { *out << c.name; }

class VerifyTest : public testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyTest, ResultAndWhetherTheCaptchaIsConsumed) {
  const VerifyCase& c = GetParam();
  Store store;
  const std::string id = store.create(4);
  const std::string right = text(*store.digits(id));
  EXPECT_EQ(store.verify(id, c.attempt(right)), c.result);
  // A consumed entry is gone from the store, so digits tells whether verify took it.
  EXPECT_EQ(store.digits(id).has_value(), !c.consumed);
  if (!c.consumed) {
    EXPECT_TRUE(store.verify(id, right)) << "the right answer still works afterwards";
  }
}

// Attempts start from a four-digit answer. Wrong changes just the last digit, with 9 wrapping to
// 0, so 1239 becomes 1230. FarTooLong has 44 digits, more than create gives. The names become test
// names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Solutions, VerifyTest,
    testing::Values(
        VerifyCase{"Right", [](const std::string& r) { return r; }, true, true},
        VerifyCase{
            "SpacesAndCommas",
            [](const std::string& r) { return " " + r.substr(0, 1) + " " + r.substr(1, 1) + "," + r.substr(2) + ", "; },
            true, true},
        VerifyCase{"Wrong", [](const std::string& r) { return r.substr(0, 3) + char('0' + (r[3] - '0' + 1) % 10); },
                   false, true},
        VerifyCase{"OneDigitShort", [](const std::string& r) { return r.substr(0, 3); }, false, true},
        VerifyCase{"OneDigitExtra", [](const std::string& r) { return r + "0"; }, false, true},
        VerifyCase{"FarTooLong", [](const std::string& r) { return r + std::string(40, '1'); }, false, true},
        VerifyCase{"Empty", [](const std::string&) { return std::string(); }, false, false},
        VerifyCase{"Letter", [](const std::string& r) { return r + "a"; }, false, false},
        VerifyCase{"OtherPunctuation", [](const std::string& r) { return r.substr(0, 2) + "-" + r.substr(2); }, false,
                   false},
        VerifyCase{"NoDigits", [](const std::string&) { return std::string(" ,, "); }, false, false}),
    [](const testing::TestParamInfo<VerifyCase>& info) { return std::string(info.param.name); });

TEST(StoreTest, AWrongAnswerCannotBeCorrected) {
  Store store;
  const std::string id = store.create(3);
  const std::string right = text(*store.digits(id));
  // 000 is a wrong answer unless it happens to be the right one, when 111 is.
  EXPECT_FALSE(store.verify(id, right == "000" ? "111" : "000"));
  EXPECT_FALSE(store.verify(id, right));
}

TEST(StoreTest, ARightAnswerWorksOnce) {
  Store store;
  const std::string id = store.create(3);
  const std::string right = text(*store.digits(id));
  EXPECT_TRUE(store.verify(id, right));
  EXPECT_FALSE(store.verify(id, right));
}

TEST(StoreTest, DiscardConsumesWithoutASolution) {
  Store store;
  // The second entry shows that discarding one leaves its neighbour alone.
  const std::string id = store.create(3), other = store.create(3);
  const std::string right = text(*store.digits(id));
  store.discard(id);
  store.discard("unknown");
  EXPECT_FALSE(store.digits(id).has_value());
  EXPECT_FALSE(store.verify(id, right));
  EXPECT_TRUE(store.digits(other).has_value());
}

TEST(StoreTest, UnknownIdentifiers) {
  Store store;
  const std::string known = store.create(3);
  const std::string right = text(*store.digits(known));
  // A well-formed identifier that wasn't handed out, an empty one, and a real one made a character
  // shorter or longer. The real one must survive these attempts with its own answer.
  for (const std::string& id : {std::string(20, 'A'), std::string(), known.substr(1), known + "x"}) {
    EXPECT_FALSE(store.digits(id).has_value()) << id;
    EXPECT_FALSE(store.verify(id, right)) << id;
  }
  EXPECT_TRUE(store.verify(known, right));
}

TEST(StoreTest, IdentifiersAreTwentyLettersAndDigitsFromTheWholeAlphabet) {
  Store store;
  std::set<std::string> ids;
  std::set<char> seen;
  // 2000 identifiers hold 40000 characters, about 645 for each of the 62, so one that is missing
  // points to a fault in the draw and not to chance.
  for (int i = 0; i < 2000; ++i) {
    const std::string id = store.create(3);
    ASSERT_EQ(id.size(), 20u);
    ASSERT_TRUE(std::ranges::all_of(id, [](unsigned char c) { return std::isalnum(c); })) << id;
    ids.insert(id);
    seen.insert(id.begin(), id.end());
  }
  EXPECT_EQ(ids.size(), 2000u);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(StoreTest, DigitCountsAndSpread) {
  Store store;
  for (std::size_t n : {1u, 3u, 4u, 15u}) EXPECT_EQ(store.digits(store.create(n))->size(), n);
  // A count above the limit is cut down to kMaxDigits, not refused.
  EXPECT_EQ(store.digits(store.create(40))->size(), Store::kMaxDigits);

  std::array<int, 10> counts{};
  for (int i = 0; i < 1000; ++i) {
    const Digits digits = *store.digits(store.create(10));
    // at() throws on a value above 9, where [] would write past the array.
    for (unsigned char d : digits) ++counts.at(d);
  }
  // The bounds lie 150 from the mean, five standard deviations, so a failure by chance is very
  // rare.
  for (int count : counts) EXPECT_TRUE(count > 850 && count < 1150) << count;  // 1000 expected, sd about 30
}

TEST(StoreTest, ReloadDrawsNewDigitsOfTheSameCountAndOnlyThoseVerify) {
  Store store;
  const std::string a = store.create(15);
  const Digits oldA = *store.digits(a);
  store.reload(a);
  const Digits newA = *store.digits(a);
  EXPECT_EQ(newA.size(), oldA.size());
  EXPECT_NE(newA, oldA);  // 15 random digits: equal once in 10^15
  EXPECT_TRUE(store.verify(a, text(newA)));

  // Needs a second CAPTCHA, because the successful verify consumed the first.
  const std::string b = store.create(15);
  const Digits oldB = *store.digits(b);
  store.reload(b);
  EXPECT_FALSE(store.verify(b, text(oldB)));
}

TEST(StoreTest, ReloadOfAnUnknownIdentifierDoesNothing) {
  Store store;
  int calls = 0;
  store.setObserver([&](std::string_view, const Digits&) { ++calls; });
  // One identifier has the right shape but isn't stored; the other can't be an identifier at all.
  // Neither may reach the observer.
  store.reload("AAAAAAAAAAAAAAAAAAAA");
  store.reload("short");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(store.digits("AAAAAAAAAAAAAAAAAAAA").has_value());
}

TEST(StoreTest, ObserverSeesEveryCreateAndReload) {
  Store store;
  std::vector<std::pair<std::string, Digits>> seen;
  store.setObserver([&](std::string_view id, const Digits& digits) { seen.emplace_back(std::string(id), digits); });
  const std::string id = store.create(4);
  // There is nothing to wait for: the observer has already run when create returns.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, id);
  EXPECT_EQ(seen[0].second, *store.digits(id));
  store.reload(id);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, id);
  EXPECT_EQ(seen[1].second, *store.digits(id));
}

TEST(StoreTest, OldEntriesLiveUntilTheHundredAndFirstStoreSinceTheLastSweep) {
  ManualClock time;
  Store store(time.clock());
  // The second round shows that the count of stores starts again after a sweep.
  for (int round = 0; round < 2; ++round) {
    const std::string old = store.create(3);
    const std::string oldToVerify = store.create(3);
    const std::string right = text(*store.digits(oldToVerify));
    time.advance(minutes(10));
    const std::string exactlyTen = store.create(3);  // ten minutes old, not more, at the sweep
    time.advance(minutes(1));
    // Three are stored in this round already, so starting at 3 brings the count to 100.
    for (int i = 3; i < 100; ++i) store.create(3);
    store.awaitSweeps();
    EXPECT_TRUE(store.digits(old).has_value()) << "round " << round << ": 100 stored, no sweep yet";
    // Age alone doesn't end an entry: at 10 + 1 = 11 minutes it still verifies, because no sweep
    // has run.
    EXPECT_TRUE(store.verify(oldToVerify, right)) << "round " << round;

    const std::string young = store.create(3);  // the 101st
    store.awaitSweeps();
    EXPECT_FALSE(store.digits(old).has_value()) << "round " << round;
    EXPECT_TRUE(store.digits(exactlyTen).has_value()) << "round " << round;
    EXPECT_TRUE(store.digits(young).has_value()) << "round " << round;
    // The young ones of this round are old by the next one's sweep.
    time.advance(minutes(20));
  }
}

TEST(StoreTest, ReloadsCountTowardsTheSweep) {
  ManualClock time;
  Store store(time.clock());
  const std::string old = store.create(3);
  time.advance(minutes(11));
  const std::string young = store.create(3);
  // Two creates and these 98 reloads make 100 stores, one short of a sweep; the reload after the
  // check is the 101st.
  for (int i = 2; i < 100; ++i) store.reload(young);
  store.awaitSweeps();
  EXPECT_TRUE(store.digits(old).has_value());
  store.reload(young);
  store.awaitSweeps();
  EXPECT_FALSE(store.digits(old).has_value());
  EXPECT_TRUE(store.digits(young).has_value());
}

TEST(StoreTest, PastItsCapacityTheOldestGoFirst) {
  Store store;
  constexpr int kCapacity = 25600;  // a hundred for each table
  store.setCapacity(kCapacity);
  std::vector<std::string> ids;
  for (int i = 0; i < 3 * kCapacity; ++i) ids.push_back(store.create(3));
  EXPECT_EQ(store.size(), std::size_t{kCapacity});
  // Each new one dropped the oldest of its own table, and the tables age alike: of the first
  // two thirds one in twenty at most is left (in tables that got fewer than their share since),
  // of the newest half of the capacity nearly all.
  const auto kept = [&](int from, int to) {
    return std::count_if(ids.begin() + from, ids.begin() + to,
                         [&](const std::string& id) { return store.digits(id).has_value(); });
  };
  // In numbers: fewer than 2560 of the first 51200 may be left, and more than 12544 of the last
  // 12800 must be.
  EXPECT_LT(kept(0, 2 * kCapacity), 2 * kCapacity / 20);
  EXPECT_GT(kept(3 * kCapacity - kCapacity / 2, 3 * kCapacity), kCapacity / 2 * 98 / 100);
  // Reloads and taken entries leave the count right; once there is room, nothing more is dropped.
  const int newest = 3 * kCapacity - 1000;
  // The newest thousand are split: the first 500 are reloaded, which must not change the count,
  // and the last 500 are discarded.
  for (int i = newest; i < newest + 500; ++i) store.reload(ids[i]);
  EXPECT_EQ(store.size(), std::size_t{kCapacity});
  const auto before = kept(0, newest + 500);
  for (int i = newest + 500; i < 3 * kCapacity; ++i) store.discard(ids[i]);
  // The drop is exactly 500 only if each of the newest 500 was still stored.
  EXPECT_EQ(store.size(), std::size_t{kCapacity - 500});
  EXPECT_EQ(kept(0, newest + 500), before);
}

TEST(StoreTest, ACapacityOfOneKeepsTheNewest) {
  Store store;
  // Random identifiers spread over the tables, so the newest and the one to drop are often in
  // different ones. The limit must hold for the store as a whole.
  store.setCapacity(1);
  std::string last;
  for (int i = 0; i < 300; ++i) {
    const std::string previous = last;
    last = store.create(4);
    EXPECT_EQ(store.size(), 1u);
    ASSERT_TRUE(store.digits(last).has_value());
    if (!previous.empty()) {
      ASSERT_FALSE(store.digits(previous).has_value());
    }
  }
}

TEST(StoreTest, AReloadNeverLengthensALife) {
  ManualClock time;
  Store store(time.clock());
  const std::string id = store.create(3);
  time.advance(minutes(9));
  store.reload(id);
  // The entry is now 11 minutes from its create but only 2 from its reload, so it goes only if the
  // reload kept the first time.
  time.advance(minutes(2));
  // The create and the reload count as stores too, so the sweep starts at the 99th of these.
  for (int i = 0; i < 101; ++i) store.create(3);
  store.awaitSweeps();
  EXPECT_FALSE(store.digits(id).has_value());
}

TEST(StoreTest, ConcurrentUseWhileSweeping) {
  ManualClock time;
  Store store(time.clock());
  std::atomic<int> verified{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        const std::string id = store.create(4);
        store.reload(id);
        const auto digits = store.digits(id);
        // Identifiers stay within their thread, so nobody else can take the entry between the two
        // calls, and each round must verify.
        if (digits && store.verify(id, text(*digits))) ++verified;
        // Over the whole test the clock moves 4 * 1000 * 100 ms = 400 s, less than seven minutes.
        time.advance(std::chrono::milliseconds(100));  // nothing ever grows old enough to be swept
      }
    });
  // Destroying a jthread joins it, so the counter is final when it is read.
  threads.clear();
  EXPECT_EQ(verified.load(), 4000);
  // Destroying the store with sweeps still queued must join cleanly.
}

TEST(StoreTest, ManyThreadsStoringAndTakingWhileTheTablesGrow) {
  Store store;
  constexpr int kThreads = 8, kEach = 3000;
  std::atomic<int> verified{0}, gone{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // Each thread keeps half of its entries to the end, which makes the tables grow, and
      // discards the others at once, so taking and growing overlap. The kept answers are verified
      // only after the thread's last store.
      std::vector<std::pair<std::string, std::string>> kept;
      for (int i = 0; i < kEach; ++i) {
        const std::string id = store.create(4);
        if (i % 2 == 0) {
          kept.emplace_back(id, text(*store.digits(id)));
        } else {
          store.discard(id);
          if (!store.digits(id)) ++gone;
        }
      }
      for (const auto& [id, right] : kept)
        if (store.verify(id, right)) ++verified;
    });
  threads.clear();
  // 8 * 3000 / 2 = 12000 for each counter; an entry lost while a table grows would leave the first
  // one short.
  EXPECT_EQ(verified.load(), kThreads * kEach / 2);
  EXPECT_EQ(gone.load(), kThreads * kEach / 2);
}

// Random identifiers as the store draws them, from a fixed seed.
class RandomIds {
 public:
  std::string next() {
    std::string id(kIdLength, ' ');
    // The standard leaves this distribution's algorithm open, so the sequence repeats with one
    // standard library but may differ with another.
    for (char& c : id) c = kAlphabet[std::uniform_int_distribution<std::size_t>(0, kAlphabet.size() - 1)(engine_)];
    return id;
  }
  // Needs no check: next gives kIdLength characters of kAlphabet, which toKey accepts.
  IdKey nextKey() { return *toKey(next()); }

 private:
  std::mt19937_64 engine_{20240607};
};

// Gives three digits, lowest first: 1234 becomes 4, 3, 2. The result repeats every 1000, but
// neighbours such as n and n + 1 differ.
Packed packedOf(std::size_t n) {
  const std::array<unsigned char, 3> digits = {static_cast<unsigned char>(n % 10),
                                               static_cast<unsigned char>(n / 10 % 10),
                                               static_cast<unsigned char>(n / 100 % 10)};
  return Packed(digits);
}

TEST(IdTableTest, KeysTellEveryIdentifierApartAndRefuseOtherText) {
  RandomIds ids;
  const std::string id = ids.next();
  const IdKey key = *toKey(id);
  for (std::size_t i = 0; i < kIdLength; ++i) {
    for (char other : {'A', 'z', '0', '9'}) {
      std::string changed = id;
      changed[i] = other;
      // The keys may be equal only where the replacement happens to be the character already
      // there.
      EXPECT_EQ(*toKey(changed) == key, other == id[i]) << changed;
    }
    // The NUL must not pass for the end of the text, and \xff is a negative value where char is
    // signed.
    for (char bad : {'\0', '-', ' ', '\xff'}) {
      std::string changed = id;
      changed[i] = bad;
      EXPECT_FALSE(toKey(changed).has_value()) << i;
    }
  }
  EXPECT_FALSE(toKey(id.substr(1)).has_value());
  EXPECT_FALSE(toKey(id + "A").has_value());
}

TEST(IdTableTest, EveryEntryIsFoundAfterManyGrowths) {
  RandomIds ids;
  IdTable table;
  std::vector<IdKey> keys(100'000);  // from 16 slots to 256k: fourteen growths
  for (std::size_t i = 0; i < keys.size(); ++i) {
    keys[i] = ids.nextKey();
    table.put(keys[i], packedOf(i));
  }
  // Storing under a key already present replaces its digits and leaves the size as it was; n + 1
  // makes the new digits differ from the old.
  for (std::size_t i = 0; i < 1000; ++i) table.put(keys[i], packedOf(i + 1));
  EXPECT_EQ(table.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(table.get(keys[i]), packedOf(i < 1000 ? i + 1 : i)) << i;
  // Fresh identifiers must miss. With 20 characters from 62, meeting a stored one by chance is out
  // of the question.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(table.get(ids.nextKey()).has_value());
}

// A table three quarters full, where probe runs are long and wrap around the end: taking entries in
// any order must leave every other entry where a lookup finds it.
TEST(IdTableTest, TakingKeepsTheRestOfEveryProbeRunReachable) {
  RandomIds ids;
  std::mt19937_64 shuffler(7);
  for (int trial = 0; trial < 500; ++trial) {
    IdTable table;
    std::vector<std::pair<IdKey, Packed>> entries;
    for (std::size_t i = 0; i < 12; ++i) {  // the most the smallest table holds
      entries.emplace_back(ids.nextKey(), packedOf(i));
      table.put(entries.back().first, entries.back().second);
    }
    std::ranges::shuffle(entries, shuffler);
    // The list is shuffled, so taking from its back removes entries in random order. After each
    // take the others are looked up again, 11 + 10 + ... + 0 = 66 lookups a trial, so a broken
    // probe run shows at the step that broke it.
    while (!entries.empty()) {
      const auto [key, digits] = entries.back();
      entries.pop_back();
      ASSERT_EQ(table.take(key), digits);
      ASSERT_FALSE(table.take(key).has_value());
      for (const auto& [other, otherDigits] : entries) ASSERT_EQ(table.get(other), otherDigits) << "trial " << trial;
    }
    EXPECT_EQ(table.size(), 0u);
  }
}

// A flood's CAPTCHAs swept, the table gives its memory back, and what is left stays found.
TEST(IdTableTest, TakingMostEntriesShrinksTheTable) {
  RandomIds ids;
  IdTable table;
  std::vector<IdKey> keys(100'000);
  for (std::size_t i = 0; i < keys.size(); ++i) table.put(keys[i] = ids.nextKey(), packedOf(i));
  const std::size_t peak = table.capacity();
  // Starts at 5, so the first five entries stay and have to survive each rebuild on the way down.
  for (std::size_t i = 5; i < keys.size(); ++i) ASSERT_EQ(table.take(keys[i]), packedOf(i)) << i;
  // From a peak of 256k slots, that means fewer than about 262 for the five entries left.
  EXPECT_LT(table.capacity(), peak / 1000);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(table.get(keys[i]), packedOf(i));
  for (std::size_t i = 0; i < 5; ++i) table.take(keys[i]);
  EXPECT_EQ(table.size(), 0u);
  // A table that was emptied and shrunk must still accept and find new entries.
  table.put(keys[0], packedOf(0));
  EXPECT_EQ(table.get(keys[0]), packedOf(0));
}

}  // namespace
}  // namespace captcha
