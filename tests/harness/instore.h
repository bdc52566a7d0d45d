// Writes to a test's experiment from the test's own process, through the
// store's interface: `body` runs in one write transaction of the experiment
// at `path`, which is then committed and closed. A test that links the
// store (zelk) includes this; a fatal failure in `body` leaves it uncommitted.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "zelk.h"
#include "zelktest.h"

template <class Body>
void in_store(const std::string& path, Body&& body) {
    sdisconnect();
    setenv("ZELK_EXPERIMENT", path.c_str(), 1);
    int st = 0;
    sexpt(st);
    ASSERT_EQ(st, 0);
    swbegin(st);
    body(st);
    if (::testing::Test::HasFatalFailure()) return;
    sid none = 0;
    sname(none, "", 0, st);  // the closing call: commits
    ASSERT_EQ(st, 0);
    sdisconnect();
    unsetenv("ZELK_EXPERIMENT");
}
