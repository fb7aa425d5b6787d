#include "HeldRouteTable.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace wayhelm::testing {
namespace {

constexpr uint32_t kHost = 0xFFFFFFFFu;

HeldRoute Route(uint32_t destination, uint32_t owner = 1, uint32_t metric = 0,
                uint32_t mask = kHost) {
    HeldRoute r;
    r.destination = destination;
    r.mask = mask;
    r.metric = metric;
    r.nextHop = 0x0100A8C0u;
    r.ifIndex = 2;
    r.owner = owner;
    r.tunnel = 7;
    r.type = 1;
    return r;
}

size_t Home(const HeldRoute& r, size_t capacity) {
    return HeldRouteTable::Hash(r.destination, r.mask, r.policy, r.metric) & (capacity - 1);
}

// `count` host routes whose first slot in a table of `capacity` slots is `home`.
std::vector<HeldRoute> SameHome(size_t home, size_t count, size_t capacity) {
    std::vector<HeldRoute> routes;
    for (uint32_t d = 1; routes.size() < count; ++d) {
        if (Home(Route(d), capacity) == home) {
            routes.push_back(Route(d));
        }
    }
    return routes;
}

std::optional<HeldRoute> Find(const HeldRouteTable& t, const HeldRoute& r) {
    return t.Find(r.destination, r.mask, r.policy, r.metric);
}
bool Erase(HeldRouteTable& t, const HeldRoute& r) {
    return t.Erase(r.destination, r.mask, r.policy, r.metric);
}

std::vector<HeldRoute> All(const HeldRouteTable& t) {
    std::vector<HeldRoute> all;
    t.ForEach([&all](const HeldRoute& r) { all.push_back(r); });
    return all;
}

// Routes that share their first slot (and a run that wraps from the last slot to the first)
// are all found, and stay found whichever of them is removed.
TEST(HeldRouteTable, CollidingRoutesStayFoundWhicheverIsRemoved) {
    struct Case {
        const char* name;
        size_t home;
        std::vector<size_t> eraseOrder;  // positions in the run
    };
    const std::vector<Case> cases = {
        {"first of a run", 3, {0, 1, 2, 3, 4}},
        {"last of a run", 3, {4, 3, 2, 1, 0}},
        {"middle first", 3, {2, 0, 4, 1, 3}},
        {"run wrapping past the end", 14, {0, 2, 1, 4, 3}},
        {"wrapping, end slot first", 15, {0, 3, 1, 2, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldRouteTable table;
        const auto run = SameHome(c.home, 5, 16);
        // A route that starts inside the run: the run pushes it on, and a removal moves it
        // back, never before its own first slot. Another starts where the two end: in its
        // first slot, it stays there.
        const auto neighbour = SameHome((c.home + 2) % 16, 1, 16).front();
        const auto settled = SameHome((c.home + 6) % 16, 1, 16).front();
        for (const auto& r : run) {
            table.Put(r);
        }
        table.Put(neighbour);
        table.Put(settled);
        ASSERT_EQ(table.Capacity(), 16u);
        ASSERT_EQ(table.Size(), 7u);
        std::set<uint32_t> left;
        for (const auto& r : run) {
            left.insert(r.destination);
        }
        for (const size_t k : c.eraseOrder) {
            ASSERT_TRUE(Erase(table, run[k]));
            EXPECT_FALSE(Erase(table, run[k]));
            left.erase(run[k].destination);
            EXPECT_FALSE(Find(table, run[k]));
            for (const auto& r : run) {
                EXPECT_EQ(Find(table, r).has_value(), left.count(r.destination) == 1)
                    << r.destination;
            }
            EXPECT_EQ(Find(table, neighbour), neighbour);
            EXPECT_EQ(Find(table, settled), settled);
            EXPECT_EQ(table.Size(), left.size() + 2);
            EXPECT_EQ(All(table).size(), left.size() + 2);
        }
    }
}

// The key is destination, mask, type of service and metric: the same destination with another
// metric is another route; the same key again replaces what is held.
TEST(HeldRouteTable, TheKeyIsDestinationMaskPolicyAndMetric) {
    HeldRouteTable table;
    table.Put(Route(10, 1, 0));
    table.Put(Route(10, 1, 5));
    table.Put(Route(10, 1, 0, 0x00FFFFFFu));
    HeldRoute tos = Route(10, 1, 0);
    tos.policy = 8;
    table.Put(tos);
    EXPECT_EQ(table.Size(), 4u);
    HeldRoute moved = Route(10, 2, 5);
    moved.nextHop = 0x0101A8C0u;
    moved.ifIndex = 9;
    table.Put(moved);
    EXPECT_EQ(table.Size(), 4u);
    EXPECT_EQ(Find(table, Route(10, 1, 5)), moved);
    EXPECT_EQ(Find(table, Route(10, 1, 0)), Route(10, 1, 0));
    EXPECT_EQ(Find(table, tos), tos);
    EXPECT_FALSE(Find(table, Route(10, 1, 6)));
    EXPECT_FALSE(Find(table, Route(11, 1, 0)));
    // The shape owner 1 had with metric 5 is no longer in use.
    EXPECT_EQ(table.ShapeCount(), 4u);
}

// The slots grow as routes come, at 8 bytes a slot and never more than 24 bytes a route; every
// route stays found.
TEST(HeldRouteTable, GrowsAndKeepsEveryRoute) {
    HeldRouteTable table;
    EXPECT_EQ(table.Capacity(), 0u);
    constexpr uint32_t kCount = 50000;
    size_t grown = 0;
    size_t capacity = 0;
    for (uint32_t i = 1; i <= kCount; ++i) {
        // Neighbouring destinations, as a blacklist has them.
        table.Put(Route(0x000010ACu + (i << 8)));
        if (table.Capacity() != capacity) {
            ++grown;
            capacity = table.Capacity();
            EXPECT_EQ(capacity & (capacity - 1), 0u);
        }
        if (i >= 12) {
            EXPECT_LE(table.SlotBytes(), 24u * i) << i;
        }
    }
    EXPECT_EQ(table.Size(), kCount);
    EXPECT_GE(grown, 12u);
    EXPECT_EQ(table.ShapeCount(), 1u);
    for (uint32_t i = 1; i <= kCount; ++i) {
        ASSERT_TRUE(Find(table, Route(0x000010ACu + (i << 8)))) << i;
    }
    EXPECT_EQ(All(table).size(), kCount);
}

// Removed routes leave no room behind once the table is shrunk; the last one takes the slots
// and the shapes with it.
TEST(HeldRouteTable, ShrinksToWhatIsHeld) {
    HeldRouteTable table;
    for (uint32_t i = 1; i <= 20000; ++i) {
        table.Put(Route(i, i % 3));
    }
    const size_t full = table.Capacity();
    for (uint32_t i = 11; i <= 20000; ++i) {
        ASSERT_TRUE(Erase(table, Route(i, i % 3)));
    }
    EXPECT_EQ(table.Capacity(), full);  // a removal alone does not move the slots
    table.Shrink();
    EXPECT_EQ(table.Capacity(), 16u);
    for (uint32_t i = 1; i <= 10; ++i) {
        EXPECT_EQ(Find(table, Route(i, i % 3)), Route(i, i % 3));
    }
    EXPECT_EQ(table.ShapeCount(), 3u);
    for (uint32_t i = 1; i <= 10; ++i) {
        ASSERT_TRUE(Erase(table, Route(i, i % 3)));
    }
    table.Shrink();
    EXPECT_EQ(table.Capacity(), 0u);
    EXPECT_EQ(table.SlotBytes(), 0u);
    EXPECT_EQ(table.ShapeCount(), 0u);
    EXPECT_FALSE(Find(table, Route(1, 1)));
    table.Put(Route(5));
    EXPECT_EQ(Find(table, Route(5)), Route(5));
}

// Many owners, each with its own shape; removing by owner takes exactly theirs.
TEST(HeldRouteTable, ManyOwnersRemovedByOwner) {
    HeldRouteTable table;
    constexpr uint32_t kOwners = 500;
    constexpr uint32_t kEach = 40;
    for (uint32_t owner = 1; owner <= kOwners; ++owner) {
        for (uint32_t k = 0; k < kEach; ++k) {
            // Owners share destinations; their metrics keep the keys apart.
            table.Put(Route(k + 1, owner, owner));
        }
    }
    EXPECT_EQ(table.Size(), size_t{kOwners} * kEach);
    EXPECT_EQ(table.ShapeCount(), kOwners);
    std::map<uint32_t, size_t> removedOf;
    const size_t removed = table.EraseIf([](const HeldRoute& r) { return r.owner % 2 == 1; },
                                         [&removedOf](const HeldRoute& r) { ++removedOf[r.owner]; });
    EXPECT_EQ(removed, size_t{kOwners / 2} * kEach);
    EXPECT_EQ(removedOf.size(), kOwners / 2);
    for (const auto& [owner, count] : removedOf) {
        EXPECT_EQ(owner % 2, 1u);
        EXPECT_EQ(count, kEach) << owner;
    }
    EXPECT_EQ(table.ShapeCount(), kOwners / 2);
    for (uint32_t owner = 1; owner <= kOwners; ++owner) {
        for (uint32_t k = 0; k < kEach; ++k) {
            EXPECT_EQ(Find(table, Route(k + 1, owner, owner)).has_value(), owner % 2 == 0);
        }
    }
    table.EraseIf([](const HeldRoute&) { return true; }, [](const HeldRoute&) {});
    EXPECT_TRUE(table.Empty());
    EXPECT_EQ(table.ShapeCount(), 0u);
}

// Random puts, replacements and removals over few keys (so runs are long and collide) against
// an ordered map: after every step the table holds what the map holds.
TEST(HeldRouteTable, MatchesAMapUnderRandomChanges) {
    std::mt19937 random(28);
    HeldRouteTable table;
    using Key = std::tuple<uint32_t, uint32_t, uint32_t>;  // destination, mask, metric
    std::map<Key, HeldRoute> model;
    const std::vector<uint32_t> masks = {kHost, 0x00FFFFFFu};
    for (int step = 0; step < 20000; ++step) {
        HeldRoute r = Route(random() % 300, 1 + random() % 4, random() % 2,
                            masks[random() % masks.size()]);
        const Key key{r.destination, r.mask, r.metric};
        const unsigned what = random() % 10;
        if (what < 5) {
            table.Put(r);
            model[key] = r;
        } else if (what < 9) {
            EXPECT_EQ(Erase(table, r), model.erase(key) == 1);
        } else if (step % 7 == 0) {
            table.Shrink();
        }
        ASSERT_EQ(table.Size(), model.size()) << step;
        ASSERT_EQ(Find(table, r).has_value(), model.count(key) == 1) << step;
        if (step % 500 == 0) {
            for (const auto& [k, held] : model) {
                ASSERT_EQ(Find(table, held), held) << step;
            }
            ASSERT_EQ(All(table).size(), model.size());
        }
    }
    for (const auto& [k, held] : model) {
        EXPECT_EQ(Find(table, held), held);
    }
}

}  // namespace
}  // namespace wayhelm::testing
