#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace wayhelm {

// One held route as the owner table knows it: the key the kernel tells routes of the main table
// apart by (destination, mask, type of service, metric) and what the service needs of the rest.
struct HeldRoute {
    uint32_t destination = 0;
    uint32_t mask = 0;
    uint32_t policy = 0;
    uint32_t metric = 0;
    uint32_t nextHop = 0;
    uint32_t ifIndex = 0;
    uint32_t owner = 0;
    uint32_t tunnel = 0;
    uint32_t type = 0;
    bool operator==(const HeldRoute&) const = default;
};

// The held routes, keyed by destination, mask, type of service and metric, in 8 bytes a slot:
// a slot keeps the destination and the number of its shape, everything else a route has
// (mask, type of service, metric, next hop, link, owner, tunnel, route type). Routes added by
// one call share a shape, so there are few. Open addressing with linear probing; a removal
// shifts the slots after it back (no tombstones), so a lookup never walks over removed routes.
// The slots grow at three quarters full and Shrink gives back what a smaller table no longer
// needs: about 11 to 22 bytes a held route.
class HeldRouteTable {
public:
    HeldRouteTable() = default;
    HeldRouteTable(const HeldRouteTable&) = delete;
    HeldRouteTable& operator=(const HeldRouteTable&) = delete;

    // Adds `route`, or replaces the one with its key.
    void Put(const HeldRoute& route);
    std::optional<HeldRoute> Find(uint32_t destination, uint32_t mask, uint32_t policy,
                                  uint32_t metric) const;
    // False when no route has that key.
    bool Erase(uint32_t destination, uint32_t mask, uint32_t policy, uint32_t metric);

    // Calls `visit(route)` for each held route.
    template <typename Visit>
    void ForEach(Visit visit) const {
        for (size_t i = 0; i < m_capacity; ++i) {
            if (m_slots[i].shape != kEmpty) {
                visit(RouteAt(i));
            }
        }
    }
    // Removes every route `pick(route)` is true for, calling `removed(route)` for each.
    template <typename Pick, typename Removed>
    size_t EraseIf(Pick pick, Removed removed) {
        size_t count = 0;
        // A removal moves a later slot back into this one: it is looked at again. Slots that
        // wrap past the end move there from the start, and were looked at already.
        for (size_t i = 0; i < m_capacity;) {
            if (m_slots[i].shape != kEmpty) {
                const HeldRoute route = RouteAt(i);
                if (pick(route)) {
                    EraseAt(i);
                    removed(route);
                    ++count;
                    continue;
                }
            }
            ++i;
        }
        return count;
    }

    // Makes room for `count` routes in all, so that adding them moves no slot.
    void Reserve(size_t count);
    // Brings the slot where the key's search starts into the cache, ahead of a Find, Put or
    // Erase of it.
    void Prefetch(uint32_t destination, uint32_t mask, uint32_t policy, uint32_t metric) const {
        if (m_capacity != 0) {
            __builtin_prefetch(&m_slots[Hash(destination, mask, policy, metric) & (m_capacity - 1)]);
        }
    }

    size_t Size() const { return m_size; }
    bool Empty() const { return m_size == 0; }
    size_t Capacity() const { return m_capacity; }
    // Distinct shapes in use.
    size_t ShapeCount() const { return m_shapeIndex.size(); }
    // The bytes the slots take.
    size_t SlotBytes() const { return m_capacity * sizeof(Slot); }
    // Lays the slots out again in the smallest table that holds the routes under three quarters
    // full (none at all when empty); the shapes' room goes too once none is in use.
    void Shrink();
    void Clear();

    // The hash of a key; a route's first slot to try is its low bits.
    static uint64_t Hash(uint32_t destination, uint32_t mask, uint32_t policy, uint32_t metric);

private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    struct Slot {
        uint32_t destination;
        uint32_t shape;
    };
    struct Shape {
        uint32_t mask, policy, metric, nextHop, ifIndex, owner, tunnel, type;
        bool operator==(const Shape&) const = default;
    };
    struct ShapeHash {
        size_t operator()(const Shape& s) const noexcept;
    };

    uint64_t HashAt(size_t i) const;
    HeldRoute RouteAt(size_t i) const;
    // The slot of the key, or the empty slot where it would go.
    size_t Probe(uint32_t destination, uint32_t mask, uint32_t policy, uint32_t metric) const;
    void EraseAt(size_t i);
    void Rehash(size_t capacity);
    uint32_t TakeShape(const HeldRoute& route);
    void DropShape(uint32_t shape);

    std::unique_ptr<Slot[]> m_slots;
    size_t m_capacity = 0;  // 0 or a power of two
    size_t m_size = 0;
    std::vector<Shape> m_shapes;
    std::vector<uint32_t> m_shapeRefs;
    std::vector<uint32_t> m_freeShapes;
    std::unordered_map<Shape, uint32_t, ShapeHash> m_shapeIndex;
    uint32_t m_lastShape = kEmpty;
};

}  // namespace wayhelm
