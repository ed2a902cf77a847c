/*
 * Counts exceptions per thread by defining __cxa_throw, _Unwind_RaiseException and
 * _Unwind_Resume_or_Rethrow in the program. Each bumps a counter in the calling thread's slot,
 * then calls the next definition of the same name, found through dlsym with RTLD_NEXT. Slots come
 * from a fixed global table, taken in order on each thread's first call to my_slot. throw_counts
 * copies the used slots; throw_counting_works checks the counters with throws of its own.
 */
#include "throw_count.hpp"

#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <array>
#include <exception>
#include <atomic>

namespace {

struct Slot {
    // Written once, when the slot is taken; the shared last slot keeps 0.
    std::atomic<pid_t> tid{0};
    std::atomic<std::uint64_t> thrown{0};
    std::atomic<std::uint64_t> raised{0};
};

// Fixed storage: nothing is allocated while an exception is on its way. Threads beyond the table share the last
// slot (tid 0).
constexpr std::size_t kSlots = 4096;
std::array<Slot, kSlots> g_slots;
std::atomic<std::size_t> g_used{0};
thread_local Slot* t_slot = nullptr;

Slot& my_slot() {
    if (t_slot == nullptr) {
        // Relaxed is enough: the only need is that each index goes to one thread.
        const std::size_t i = g_used.fetch_add(1, std::memory_order_relaxed);
        // Index kSlots - 1 is reserved as the overflow slot, so it is never given to a single
        // thread.
        if (i < kSlots - 1) {
            g_slots[i].tid.store(::gettid(), std::memory_order_relaxed);
            t_slot = &g_slots[i];
        } else {
            t_slot = &g_slots[kSlots - 1];
        }
    }
    return *t_slot;
}

template <class Fn>
Fn next_definition(const char* name) {
    // RTLD_NEXT looks past this object in lookup order, reaching the runtime's own definition.
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// The type is the compiler's own declaration of it (the type_info pointer as void*), so `throw` in this file agrees.
void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
    using Fn = void (*)(void*, void*, void (*)(void*));
    // Resolved once, on the first throw.
    static const Fn next = next_definition<Fn>("__cxa_throw");
    my_slot().thrown.fetch_add(1, std::memory_order_relaxed);
    next(object, type, destroy);
    // The forwarded __cxa_throw unwinds away and never returns here.
    __builtin_unreachable();
}

_Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
    using Fn = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const Fn next = next_definition<Fn>("_Unwind_RaiseException");
    my_slot().raised.fetch_add(1, std::memory_order_relaxed);
    return next(exception);
}

_Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
    using Fn = _Unwind_Reason_Code (*)(_Unwind_Exception*);
    static const Fn next = next_definition<Fn>("_Unwind_Resume_or_Rethrow");
    my_slot().raised.fetch_add(1, std::memory_order_relaxed);
    return next(exception);
}

}  // extern "C"

namespace quirn::bench {

std::vector<ThreadThrows> throw_counts() {
    std::vector<ThreadThrows> out;
    // g_used keeps growing past the table, so it is clamped; e.g. g_used 5000 reads all 4096
    // slots, the last one being the shared one.
    const std::size_t used = std::min(g_used.load(std::memory_order_relaxed), kSlots);
    for (std::size_t i = 0; i < used; ++i) {
        const auto& s = g_slots[i];
        out.push_back({s.tid.load(std::memory_order_relaxed), s.thrown.load(std::memory_order_relaxed),
                       s.raised.load(std::memory_order_relaxed)});
    }
    return out;
}

namespace {
[[gnu::noinline]] void throw_one() { throw 1; }
}  // namespace

bool throw_counting_works() {
    const std::uint64_t thrown = my_slot().thrown.load();
    const std::uint64_t raised = my_slot().raised.load();
    try {
        throw_one();
    } catch (int) {
    }
    try {
        try {
            throw_one();
        } catch (int) {
            std::rethrow_exception(std::current_exception());
        }
    } catch (int) {
    }
    // Two throw expressions add 2 to thrown; raised grows by 3, the two throws plus the unwind
    // started by rethrow_exception.
    return my_slot().thrown.load() == thrown + 2 && my_slot().raised.load() == raised + 3;
}

}  // namespace quirn::bench
