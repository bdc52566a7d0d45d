// Fuzz target: the option lookup (fsarg) over a random argument vector and a
// random sequence of lookups, each compared with a step-by-step model of the
// lookup: status, value, value length and the walk state after every call.
// Value buffers are exactly their capacity long, so a value that does not fit
// must be cut, never written past the buffer.
//
// Input: byte 0 the number of lookups (1..16); two bytes per lookup (the key,
// the value buffer's capacity); the rest is the argument vector, arguments
// separated by zero bytes. A key byte of 128 or more takes the key from an
// argument (without its first character), so keys that match are common.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzzcheck.h"
#include "options.h"

namespace {

struct model {
    std::vector<std::string> args;  // args[0]: the program
    std::vector<std::string> texts;  // each as the programs see it: 128 characters, blank-padded or cut
    int keypos = 0;
    int valpos = 0;

    void prepare() {
        texts.clear();
        for (const auto& a : args) {
            std::string t = a.substr(0, argtext);
            t.resize(argtext, ' ');
            texts.push_back(t);
        }
    }
    int n() const { return static_cast<int>(args.size()) - 1; }
    const std::string& text(int pos) const { return texts[static_cast<std::size_t>(pos)]; }
    static int sig(const std::string& t) {
        int l = static_cast<int>(t.size());
        while (l > 0 && static_cast<unsigned char>(t[static_cast<std::size_t>(l - 1)]) <= 32) --l;
        return l;
    }
    bool names(int pos, std::string_view key) const {
        const std::string& t = text(pos);
        return sig(t) == static_cast<int>(key.size()) + 1 && t.compare(1, key.size(), key) == 0;
    }

    // The lookup, step by step; status 2 gives the value's text.
    int lookup(std::string_view key, std::string& value) {
        if (keypos > 0 && names(keypos, key)) {
            ++valpos;
        } else {
            int found = 0;
            for (int i = 1; i <= n() && found == 0; ++i) {
                const std::string& t = text(i);
                if (t[0] == '-' && sig(t) > 1 && names(i, key)) found = i;
            }
            if (found == 0 || found == n()) return -1;
            keypos = found;
            valpos = found + 1;
        }
        if (valpos > n()) return -1;
        const std::string& t = text(valpos);
        value = t.substr(0, static_cast<std::size_t>(sig(t)));
        return 2;
    }
};

const char* const keys[] = {"from", "to", "format", "limit", "spectrum", "x", "", "fromx"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int lookups = data[0] % 16 + 1;
    const std::size_t at = 1 + 2 * static_cast<std::size_t>(lookups);
    if (size < at) return 0;

    model m;
    m.args.push_back("prog");
    std::string_view rest(reinterpret_cast<const char*>(data) + at, size - at);
    while (!rest.empty() || m.args.size() == 1) {
        const std::size_t z = rest.find('\0');
        m.args.emplace_back(rest.substr(0, z));
        if (z == std::string_view::npos) break;
        rest.remove_prefix(z + 1);
        if (m.args.size() > 64) break;  // more only slows the search down
    }
    m.prepare();
    std::vector<std::string> storage = m.args;
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    setargs(static_cast<int>(storage.size()), argv.data());
    fsargs = fsargs_state{};
    FUZZ_REQUIRE(countargs() == m.n());

    for (int k = 0; k < lookups; ++k) {
        const std::uint8_t keysel = data[1 + 2 * k];
        const int cap = data[2 + 2 * k] % 140;
        std::string key = keys[keysel % 8];
        if (keysel >= 128) {
            const std::string& a = m.args[static_cast<std::size_t>(1 + keysel % m.n())];
            key = a.empty() ? std::string() : a.substr(1);
        }
        // The key's buffer is exactly its length.
        auto keybuf = std::make_unique<char[]>(key.size() + 1);
        std::memcpy(keybuf.get(), key.data(), key.size());
        auto value = std::make_unique<char[]>(static_cast<std::size_t>(cap) + 1);
        std::memset(value.get(), '#', static_cast<std::size_t>(cap));
        int valuelen = -77, status = 0;
        fsarg(keybuf.get(), static_cast<int>(key.size()), value.get(), cap, valuelen, status);

        std::string want;
        const int wantstatus = key.size() < static_cast<std::size_t>(argtext) ? m.lookup(key, want) : -1;
        FUZZ_REQUIRE(status == wantstatus);
        FUZZ_REQUIRE(fsargs.keypos == m.keypos && fsargs.valpos == m.valpos);
        if (status == 2) {
            // A value longer than the buffer is cut to it.
            const int len = std::min(static_cast<int>(want.size()), cap);
            FUZZ_REQUIRE(valuelen == len);
            FUZZ_REQUIRE(std::memcmp(value.get(), want.data(), static_cast<std::size_t>(len)) == 0);
            for (int i = len; i < cap; ++i) FUZZ_REQUIRE(value[static_cast<std::size_t>(i)] == '#');
        } else {
            FUZZ_REQUIRE(valuelen == -77);
            for (int i = 0; i < cap; ++i) FUZZ_REQUIRE(value[static_cast<std::size_t>(i)] == '#');
        }
    }

    // The text helpers on the same arguments.
    for (int pos = -1; pos <= m.n() + 1 && pos < 40; ++pos) {
        char buf[argtext + 4];
        std::memset(buf, '#', sizeof buf);
        findarg(static_cast<std::int16_t>(pos), buf, argtext);
        const std::string want = pos < 0 || pos > m.n() ? std::string(argtext, ' ') : m.text(pos);
        FUZZ_REQUIRE(std::memcmp(buf, want.data(), argtext) == 0 && buf[argtext] == '#');
        FUZZ_REQUIRE(siglen(buf, argtext) == model::sig(want));
        char trimmed[argtext];
        trimit(buf, argtext, trimmed, argtext);
        std::size_t lead = 0;
        while (lead + 1 < want.size() && want[lead] == ' ') ++lead;
        std::string t = want.substr(lead);
        t.resize(argtext, ' ');
        FUZZ_REQUIRE(std::memcmp(trimmed, t.data(), argtext) == 0);
    }
    setargs(0, nullptr);
    return 0;
}
