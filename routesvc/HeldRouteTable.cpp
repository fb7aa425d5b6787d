/*
 * Stores held routes in an open-addressed table of 8-byte slots, each holding a destination and
 * the number of a shared, reference-counted shape with the rest of the route. TakeShape finds or
 * creates a shape, trying the last one used, then the index, then a freed number, and DropShape
 * releases it, so equal shapes are stored once. Put grows the slots before probing, Probe walks
 * linearly from the key's hash to the key or the first empty slot, EraseAt closes the gap by
 * shifting later slots back, and Rehash reinserts every slot into a new power-of-two table.
 */
#include "HeldRouteTable.h"

#include <cstring>

namespace wayhelm {

namespace {

// Smallest slot count; doubling from it keeps every capacity a power of two, so `& (capacity - 1)`
// picks a slot.
constexpr size_t kSmallest = 16;

uint64_t Mix(uint64_t x) {
    // splitmix64's finaliser: neighbouring destinations land far apart.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// Room for `count` routes at most three quarters full.
size_t CapacityFor(size_t count) {
    // Zero routes need no slots at all. Example: 12 routes fit in 16 slots (12 ≤ 16 / 4 * 3),
    // while 13 need 32.
    if (count == 0) {
        return 0;
    }
    size_t capacity = kSmallest;
    while (count > capacity / 4 * 3) {
        capacity *= 2;
    }
    return capacity;
}

}  // namespace

// All eight fields feed the hash, two at a time, each step mixed into the next.
size_t HeldRouteTable::ShapeHash::operator()(const Shape& s) const noexcept {
    uint64_t h = Mix((uint64_t{s.mask} << 32) | s.policy);
    h = Mix(h ^ ((uint64_t{s.metric} << 32) | s.nextHop));
    h = Mix(h ^ ((uint64_t{s.ifIndex} << 32) | s.owner));
    return static_cast<size_t>(Mix(h ^ ((uint64_t{s.tunnel} << 32) | s.type)));
}

// Only the key fields are hashed, so replacing a route's next hop, link or owner leaves it in its
// slot.
uint64_t HeldRouteTable::Hash(uint32_t destination, uint32_t mask, uint32_t policy,
                              uint32_t metric) {
    return Mix(Mix((uint64_t{destination} << 32) | mask) ^ ((uint64_t{policy} << 32) | metric));
}

// Slots keep no hash: it is recomputed from the destination and the slot's shape.
uint64_t HeldRouteTable::HashAt(size_t i) const {
    const Shape& s = m_shapes[m_slots[i].shape];
    return Hash(m_slots[i].destination, s.mask, s.policy, s.metric);
}

HeldRoute HeldRouteTable::RouteAt(size_t i) const {
    const Shape& s = m_shapes[m_slots[i].shape];
    return {m_slots[i].destination, s.mask, s.policy, s.metric, s.nextHop, s.ifIndex,
            s.owner, s.tunnel, s.type};
}

size_t HeldRouteTable::Probe(uint32_t destination, uint32_t mask, uint32_t policy,
                             uint32_t metric) const {
    const size_t last = m_capacity - 1;
    // Ends because the table is never full, since Put keeps it at most three quarters full;
    // callers must make sure the capacity is nonzero.
    for (size_t i = Hash(destination, mask, policy, metric) & last;; i = (i + 1) & last) {
        const Slot& slot = m_slots[i];
        if (slot.shape == kEmpty) {
            return i;
        }
        // The destination is in the slot itself, so most other keys are passed over without
        // reading their shape.
        if (slot.destination == destination) {
            const Shape& s = m_shapes[slot.shape];
            if (s.mask == mask && s.policy == policy && s.metric == metric) {
                return i;
            }
        }
    }
}

uint32_t HeldRouteTable::TakeShape(const HeldRoute& route) {
    const Shape shape{route.mask,    route.policy, route.metric, route.nextHop,
                      route.ifIndex, route.owner,  route.tunnel, route.type};
    // Routes come in runs of one shape (a call's list): the last one taken is tried first.
    if (m_lastShape < m_shapes.size() && m_shapeRefs[m_lastShape] != 0 &&
        m_shapes[m_lastShape] == shape) {
        ++m_shapeRefs[m_lastShape];
        return m_lastShape;
    }
    const auto found = m_shapeIndex.find(shape);
    if (found != m_shapeIndex.end()) {
        ++m_shapeRefs[found->second];
        m_lastShape = found->second;
        return found->second;
    }
    uint32_t number = 0;
    // A freed number is reused before m_shapes grows; its old entry was left in place and is
    // overwritten here.
    if (!m_freeShapes.empty()) {
        number = m_freeShapes.back();
        m_freeShapes.pop_back();
        m_shapes[number] = shape;
        m_shapeRefs[number] = 1;
    } else {
        number = static_cast<uint32_t>(m_shapes.size());
        m_shapes.push_back(shape);
        m_shapeRefs.push_back(1);
    }
    m_shapeIndex.emplace(shape, number);
    m_lastShape = number;
    return number;
}

void HeldRouteTable::DropShape(uint32_t shape) {
    // When the last route leaves, the shape leaves the index but stays in m_shapes until its
    // number is reused.
    if (--m_shapeRefs[shape] == 0) {
        m_shapeIndex.erase(m_shapes[shape]);
        m_freeShapes.push_back(shape);
    }
}

void HeldRouteTable::Put(const HeldRoute& route) {
    // Growth comes before probing so the slot found stays valid. Example: with 12 routes in 16
    // slots, a 13th gives 13 > 12 and the table becomes 32; the very first Put grows 0 slots to
    // 16.
    if (m_size + 1 > m_capacity / 4 * 3) {
        Rehash(CapacityFor(m_size + 1));
    }
    const size_t i = Probe(route.destination, route.mask, route.policy, route.metric);
    // The new shape is taken before the old one is dropped: replacing a route by an equal one
    // keeps its shape.
    const uint32_t shape = TakeShape(route);
    // An occupied slot holds the same key: the route is replaced and the count stays.
    if (m_slots[i].shape != kEmpty) {
        DropShape(m_slots[i].shape);
    } else {
        ++m_size;
    }
    m_slots[i] = {route.destination, shape};
}

std::optional<HeldRoute> HeldRouteTable::Find(uint32_t destination, uint32_t mask,
                                              uint32_t policy, uint32_t metric) const {
    // The capacity may be 0 when empty, and Probe needs slots.
    if (m_size == 0) {
        return std::nullopt;
    }
    const size_t i = Probe(destination, mask, policy, metric);
    if (m_slots[i].shape == kEmpty) {
        return std::nullopt;
    }
    return RouteAt(i);
}

bool HeldRouteTable::Erase(uint32_t destination, uint32_t mask, uint32_t policy,
                           uint32_t metric) {
    if (m_size == 0) {
        return false;
    }
    const size_t i = Probe(destination, mask, policy, metric);
    if (m_slots[i].shape == kEmpty) {
        return false;
    }
    EraseAt(i);
    return true;
}

void HeldRouteTable::EraseAt(size_t i) {
    DropShape(m_slots[i].shape);
    --m_size;
    const size_t last = m_capacity - 1;
    // Backward shift: each later slot of the run moves into the hole unless its home lies
    // cyclically after the hole (it would then be found no more).
    size_t hole = i;
    // Stops at the first empty slot, which ends the run. Example in 16 slots with the hole at 5: a
    // route at 7 whose home is 6 stays (1 < 2), while one whose home is 4 moves to 5 (3 ≥ 2) and
    // its old slot becomes the hole.
    for (size_t j = (i + 1) & last; m_slots[j].shape != kEmpty; j = (j + 1) & last) {
        const size_t home = HashAt(j) & last;
        const size_t fromHome = (j - home) & last;
        const size_t fromHole = (j - hole) & last;
        if (fromHome >= fromHole) {
            m_slots[hole] = m_slots[j];
            hole = j;
        }
    }
    m_slots[hole].shape = kEmpty;
}

void HeldRouteTable::Rehash(size_t capacity) {
    // The old slots are moved out first and freed on return; with capacity 0 no slots remain.
    std::unique_ptr<Slot[]> old = std::move(m_slots);
    const size_t oldCapacity = m_capacity;
    m_capacity = capacity;
    if (capacity == 0) {
        return;
    }
    m_slots.reset(new Slot[capacity]);
    for (size_t i = 0; i < capacity; ++i) {
        m_slots[i].shape = kEmpty;
    }
    const size_t last = capacity - 1;
    for (size_t k = 0; k < oldCapacity; ++k) {
        if (old[k].shape == kEmpty) {
            continue;
        }
        const Shape& s = m_shapes[old[k].shape];
        size_t i = Hash(old[k].destination, s.mask, s.policy, s.metric) & last;
        // Keys of the old table are distinct, so each goes to the first empty slot without
        // comparing.
        while (m_slots[i].shape != kEmpty) {
            i = (i + 1) & last;
        }
        m_slots[i] = old[k];
    }
}

void HeldRouteTable::Reserve(size_t count) {
    // Never shrinks: only a larger capacity rehashes.
    if (const size_t capacity = CapacityFor(count); capacity > m_capacity) {
        Rehash(capacity);
    }
}

void HeldRouteTable::Shrink() {
    const size_t capacity = CapacityFor(m_size);
    if (capacity < m_capacity) {
        Rehash(capacity);
    }
    // clear keeps the vectors' memory; swapping with empty ones gives it back.
    if (m_shapeIndex.empty()) {
        std::vector<Shape>().swap(m_shapes);
        std::vector<uint32_t>().swap(m_shapeRefs);
        std::vector<uint32_t>().swap(m_freeShapes);
        std::unordered_map<Shape, uint32_t, ShapeHash>().swap(m_shapeIndex);
    }
}

void HeldRouteTable::Clear() {
    // Releases the slots directly; Shrink then frees the shapes' memory, as none is in use.
    m_slots.reset();
    m_capacity = 0;
    m_size = 0;
    m_shapes.clear();
    m_shapeRefs.clear();
    m_freeShapes.clear();
    m_shapeIndex.clear();
    Shrink();
}

}  // namespace wayhelm
