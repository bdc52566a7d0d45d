// SQLite's memory. The library of the platform is built without its
// allocator of small blocks (lookaside), so each of the few hundred blocks a
// short run's parsing and statements take, most of them a few dozen bytes,
// went through malloc and free: a tenth of such a run's instructions. Small
// blocks come here from lists per size instead, carved from larger pieces;
// larger ones go to malloc. SQLite is used by one thread at a time
// (SQLITE_CONFIG_SINGLETHREAD, see connect.cpp), so the lists need no lock.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "db.h"

// AddressSanitizer, as GCC and clang tell it.
#if defined(__SANITIZE_ADDRESS__)
#define ZSTORE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZSTORE_ASAN 1
#endif
#endif

namespace zstore::sqlite {

namespace {

// Every block is preceded by its usable size, 8 bytes, as SQLite's own
// wrapper of malloc keeps it: returned blocks are 8-byte aligned.
constexpr std::size_t head = 8;
constexpr std::size_t grain = 8;
constexpr std::size_t small_max = 512;  // the largest usable size kept in lists
constexpr std::size_t piece = 32768;    // carved into small blocks as needed
constexpr std::size_t kinds = small_max / grain;

struct lists {
    void* first[kinds + 1] = {};  // freed blocks of usable size k * grain, linked through their first bytes
    char* next = nullptr;         // the unused rest of the current piece
    char* end = nullptr;
};
lists pool;

std::size_t rounded(std::size_t n) { return (n + grain - 1) / grain * grain; }

std::uint64_t& size_of(void* p) { return *reinterpret_cast<std::uint64_t*>(static_cast<char*>(p) - head); }

void* take(int n) {
    if (n <= 0) return nullptr;
    const std::size_t want = rounded(static_cast<std::size_t>(n));
    if (want <= small_max) {
        void*& first = pool.first[want / grain];
        if (first) {
            void* p = first;
            std::memcpy(&first, p, sizeof first);
            return p;
        }
        if (static_cast<std::size_t>(pool.end - pool.next) < head + want) {
            // The rest of the old piece (less than one block) is left unused.
            char* fresh = static_cast<char*>(std::malloc(piece));
            if (!fresh) return nullptr;
            pool.next = fresh;
            pool.end = fresh + piece;
        }
        char* p = pool.next + head;
        pool.next += head + want;
        size_of(p) = want;
        return p;
    }
    char* raw = static_cast<char*>(std::malloc(head + want));
    if (!raw) return nullptr;
    char* p = raw + head;
    size_of(p) = want;
    return p;
}

void give(void* p) {
    if (!p) return;
    const std::uint64_t n = size_of(p);
    if (n <= small_max) {
        void*& first = pool.first[n / grain];
        std::memcpy(p, &first, sizeof first);
        first = p;
        return;
    }
    std::free(static_cast<char*>(p) - head);
}

int usable(void* p) { return p ? static_cast<int>(size_of(p)) : 0; }

void* resize(void* p, int n) {
    if (n <= 0) return nullptr;  // SQLite frees instead of asking this
    const std::size_t want = rounded(static_cast<std::size_t>(n));
    const std::size_t have = size_of(p);
    if (have <= small_max && want <= have) return p;
    if (have > small_max && want > small_max) {
        char* raw = static_cast<char*>(std::realloc(static_cast<char*>(p) - head, head + want));
        if (!raw) return nullptr;
        char* q = raw + head;
        size_of(q) = want;
        return q;
    }
    void* q = take(n);
    if (!q) return nullptr;
    std::memcpy(q, p, std::min(have, want));
    give(p);
    return q;
}

int roundup(int n) {
    return n <= 0 ? n : static_cast<int>(rounded(static_cast<std::size_t>(n)));
}

int start(void*) { return SQLITE_OK; }
void stop(void*) {}

const sqlite3_mem_methods methods = {take, give, resize, usable, roundup, start, stop, nullptr};

}  // namespace

void use_small_blocks() {
#ifndef ZSTORE_ASAN
    // (Under AddressSanitizer every block stays malloc's, for it to watch.)
    sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
#endif
}

}  // namespace zstore::sqlite
