// Report texts here are a fixed interface: change no byte of their output.
#include "options.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "messages.h"
#include "quib.h"

fsargs_state fsargs;

namespace {
int g_argc = 0;
char** g_argv = nullptr;

// Argument `pos` as its 128-character text.
struct argview {
    char text[argtext];
    int len;  // significant length
};

argview readarg(int pos) {
    argview a;
    findarg(static_cast<std::int16_t>(pos), a.text, argtext);
    a.len = siglen(a.text, argtext);
    return a;
}

// Does the argument name the option `key` (its characters 2.. equal the key)?
bool names(const argview& a, const char* key, int keylen) {
    // Compares from the second character on; the dash itself is tested in fsarg's search. For key
    // "from", the argument "-from" has length 5 = 4 + 1.
    return a.len == keylen + 1 && std::memcmp(a.text + 1, key, static_cast<std::size_t>(keylen)) == 0;
}
}  // namespace

void setargs(int argc, char** argv) {
    startprocess();
    g_argc = argc;
    g_argv = argv;
}

int countargs() {
    // Positions are 16-bit: arguments beyond that range cannot be addressed.
    return std::clamp(g_argc - 1, 0, maxargs);
}

bool argsfit() { return g_argc - 1 <= maxargs; }

void findarg(std::int16_t pos, char* buf, int cap) {
    if (cap <= 0) return;
    std::memset(buf, ' ', static_cast<std::size_t>(cap));
    if (pos < 0 || pos > countargs() || g_argv == nullptr) return;
    const char* a = g_argv[pos];
    // Only the first 128 characters of an argument exist for the programs.
    std::size_t n = strnlen(a, argtext);
    // The copy has no terminating zero; the blanks set above fill the rest.
    std::memcpy(buf, a, std::min(n, static_cast<std::size_t>(cap)));
}

int siglen(const char* text, int length) {
    while (length > 0 && static_cast<unsigned char>(text[length - 1]) <= 32) --length;
    return std::max(length, 0);
}

void fsarg(const char* key, int keylen, char* value, int valuecap, int& valuelen, int& status) {
    status = -1;
    // A key and its dash must fit in one argument text, so a key of argtext characters or more
    // cannot match.
    if (keylen < 0 || keylen >= argtext) return;
    const int n = countargs();
    // The same key again skips the search. For "-from a b", the calls return positions 2 and 3,
    // then -1. Values are not tested for a dash, so negative numbers pass.
    if (fsargs.keypos > 0 && names(readarg(fsargs.keypos), key, keylen)) {
        ++fsargs.valpos;
    } else {
        int found = 0;
        for (int i = 1; i <= n; ++i) {
            argview a = readarg(i);
            // The length test keeps a lone "-" from matching an empty key.
            if (a.len > 1 && a.text[0] == '-' && names(a, key, keylen)) {
                found = i;
                break;
            }
        }
        // An option that comes last has no value. Returning here leaves fsargs unchanged, so an
        // earlier walk can still continue.
        if (found == 0 || found == n) return;
        fsargs.keypos = static_cast<std::int16_t>(found);
        fsargs.valpos = static_cast<std::int16_t>(found + 1);
    }
    // valpos may pass n (and stays there); guard its 16-bit range as well.
    if (fsargs.valpos > n || fsargs.valpos < 0) {
        if (fsargs.valpos < 0) fsargs.valpos = static_cast<std::int16_t>(n + 1);
        return;
    }
    argview v = readarg(fsargs.valpos);
    int len = std::min(v.len, std::max(valuecap, 0));
    std::memcpy(value, v.text, static_cast<std::size_t>(len));
    valuelen = len;
    status = 2;
}

void fsvalue(const char* key, int keylen, char* value, int valuecap, int& valuelen, int& status) {
    fsarg(key, keylen, value, valuecap, valuelen, status);
    // Only status 2 leaves valpos on an existing argument, which is read again below.
    if (status != 2) return;
    // findarg sees 128 characters; the whole argument decides whether it fit.
    const char* whole = g_argv[fsargs.valpos];
    // Trailing blanks do not count towards the length compared with this limit.
    const int fits = std::min(valuecap, argtext);
    if (siglen(whole, static_cast<int>(std::strlen(whole))) > fits) {
        crash("value of -" + std::string(key, static_cast<std::size_t>(std::max(keylen, 0))) +
              " is too long (at most " + std::to_string(fits) + " characters)");
    }
}

namespace {
// Keys longer than an argument never match; keeping them out also keeps the
// length within int.
int keylength(std::string_view key) {
    // fsarg refuses a length of argtext, so an overlong key is reported as absent.
    return key.size() < static_cast<std::size_t>(argtext) ? static_cast<int>(key.size()) : argtext;
}

template <typename T>
int numarg(std::string_view key, T& value, void (*convert)(const char*, int, int, T&, int&)) {
    char text[argtext];
    std::memset(text, ' ', sizeof text);
    int len = 0;
    int status = argabsent;
    fsvalue(key, text, argtext, len, status);
    if (status != 2) return status;
    // Converting into a local keeps the caller's default when the conversion fails.
    T v{};
    int cstatus = 0;
    convert(text, len, 1, v, cstatus);
    if (cstatus == 0) value = v;
    return cstatus;
}
}  // namespace

void fsarg(std::string_view key, char* value, int valuecap, int& valuelen, int& status) {
    fsarg(key.data(), keylength(key), value, valuecap, valuelen, status);
}

void fsvalue(std::string_view key, char* value, int valuecap, int& valuelen, int& status) {
    fsvalue(key.data(), keylength(key), value, valuecap, valuelen, status);
}

int intarg(std::string_view key, std::int32_t& value) { return numarg(key, value, ctoi); }

int realarg(std::string_view key, float& value) { return numarg(key, value, ctor); }

void trimit(const char* text, int length, char* result, int resultcap) {
    if (resultcap <= 0) return;
    int start = 0;
    while (start < length - 1 && text[start] == ' ') ++start;
    // For "  ab" and a capacity of 3, start is 2 and n is 2, leaving one blank of padding. A
    // length of 0 gives all blanks.
    int n = std::max(0, std::min(length - start, resultcap));
    // memmove allows result to overlap text, so a buffer can be trimmed in place.
    std::memmove(result, text + start, static_cast<std::size_t>(n));
    std::memset(result + n, ' ', static_cast<std::size_t>(resultcap - n));
}
