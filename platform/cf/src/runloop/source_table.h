// Inside the stream framework: how the run loop names what is registered on
// it (timers, read descriptors, streams waiting in the event queue).
//
// A turn collects work before it runs any of it (the due timers, the ready
// descriptors, the queued streams), and any callout may release any of the
// sources collected with it. So the loop keeps no pointer across a callout:
// it keeps a SourceId, the source's slot and the generation the slot had
// when the source was added. Removing a source ends its generation, and the
// loop looks each id up again right before its callout, skipping one whose
// source is gone. One mechanism for every kind of source.
#pragma once

#include <cstdint>
#include <vector>

namespace cf {

struct SourceId {
    uint32_t slot = 0;
    uint32_t generation = 0;  // 0: no source
    bool valid() const { return generation != 0; }
};

template <typename T>
class SourceTable {
public:
    // Registers value; throws std::bad_alloc (and then registers nothing).
    SourceId add(const T& value) {
        uint32_t slot;
        if (free_.empty()) {
            // Room for every slot on the free list first, so remove() never
            // allocates (it runs from finalizers).
            free_.reserve(slots_.size() + 1);
            slots_.push_back(Slot{});
            slot = static_cast<uint32_t>(slots_.size() - 1);
        } else {
            slot = free_.back();
            free_.pop_back();
        }
        Slot& s = slots_[slot];
        s.value = value;
        s.live = true;
        if (++s.generation == 0) {
            s.generation = 1;
        }
        return SourceId{slot, s.generation};
    }

    // Ends the source's generation; a stale or empty id is ignored.
    void remove(SourceId id) {
        if (find(id) == nullptr) {
            return;
        }
        slots_[id.slot].live = false;
        free_.push_back(id.slot);
    }

    // The source's value, or null once it has been removed.
    T* find(SourceId id) {
        if (!id.valid() || id.slot >= slots_.size()) {
            return nullptr;
        }
        Slot& s = slots_[id.slot];
        return s.live && s.generation == id.generation ? &s.value : nullptr;
    }

    bool empty() const { return free_.size() == slots_.size(); }

    // Calls fn(id, value) for every live source, in slot order.
    template <typename F>
    void for_each(F fn) {
        for (uint32_t i = 0; i < slots_.size(); i++) {
            if (slots_[i].live) {
                fn(SourceId{i, slots_[i].generation}, slots_[i].value);
            }
        }
    }

private:
    struct Slot {
        T value{};
        uint32_t generation = 0;
        bool live = false;
    };
    std::vector<Slot> slots_;
    std::vector<uint32_t> free_;
};

}  // namespace cf
