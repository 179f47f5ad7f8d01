// A table from object addresses to what is known of the objects, kept for
// the life of the process: open addressing in a fixed number of slots, and
// a fresh start once half of them are taken. The caller sees to it that an
// address stands for one object (the object lives on, or a tag beside the
// value tells a later one apart).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvenarch::masking {

// Fibonacci hashing: the slot of `key` in a table of 2^(64 - shift) slots.
// The key's high bits pick it, so addresses, whose low bits are alignment,
// spread as well as any other key.
inline size_t fibonacci_slot(std::uint64_t key, int shift) noexcept
{
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift);
}

template <class Value, int SizeLog2>
class AddressTable {
public:
    // The slot of `key`; a new one holds a value-initialised Value and
    // `fresh` is set.
    Value& find(const void* key, bool& fresh)
    {
        constexpr size_t mask = (size_t{1} << SizeLog2) - 1;
        size_t i = fibonacci_slot(reinterpret_cast<std::uintptr_t>(key), 64 - SizeLog2);
        for (;; i = (i + 1) & mask) {
            if (slots_[i].key == key) {
                fresh = false;
                return slots_[i].value;
            }
            if (slots_[i].key == nullptr) {
                break;
            }
        }
        if (used_ * 2 >= mask + 1) {
            // Half full: start afresh rather than let the runs grow.
            for (Slot& slot : slots_) {
                slot = Slot{};
            }
            used_ = 0;
            return find(key, fresh);
        }
        ++used_;
        slots_[i].key = key;
        fresh = true;
        return slots_[i].value;
    }

private:
    struct Slot {
        const void* key = nullptr;
        Value value{};
    };
    Slot slots_[size_t{1} << SizeLog2];
    size_t used_ = 0;
};

}  // namespace tolvenarch::masking
