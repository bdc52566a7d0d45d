#include "replace.h"

#include "messages.h"
#include "zelk.h"

void replace(const char* name, int namelen, std::int32_t first, std::int32_t n,
             const std::int32_t* counts, const replacement& with, replacefail fail) {
    sid id = 0;
    int st = 0;
    // Take the write lock before the lookup, so that the spectrum deleted is
    // the one this replacement replaces even when others write the same name.
    // (A server may report a refused lock with the lookup.)
    swbegin(st);
    if (st != 0) fail(replacestep::create);
    sname(id, name, namelen, st);
    if (st == 0) {
        // A deletion that fails must be reported for what it is, not as the
        // creation's "exists already" that would follow.
        sdel(id, st);
        if (st != 0) fail(replacestep::create);
    } else if (st != zst::notfound) {
        fail(replacestep::create);
    }

    id = 0;
    sdef(id, sshape{first, n, 0, 0, 4}, name, namelen, st);
    if (st != 0) fail(replacestep::create);
    if (with.titlelen > 0) {
        swtit(id, with.title, with.titlelen, st);
        if (st != 0) fail(replacestep::title);
    }
    if (n > 0) {
        swrite(id, first, n, 0, 0, counts, 4, st);
        if (st != 0) fail(replacestep::write);
    }
    if (with.callen > 0) {
        swcal(id, with.cal, with.callen, st);
        if (st != 0) fail(replacestep::calibrate);
    }

    // The closing call commits the replacement; a commit that fails must not
    // be taken for a finished one.
    sname(id, name, 0, st);
    if (st != 0) fail(replacestep::write);
}

void replace(const char* name, int namelen, std::int32_t first, std::int32_t n,
             const std::int32_t* counts, const char* title, int titlelen) {
    replace(name, namelen, first, n, counts, replacement{title, titlelen, nullptr, 0},
            [](replacestep) { sabend(8); });
}
