// The stream family of the spectrum access adapter, against a stand-in store
// that records every transfer, so the block reads and writes can be seen.
#include "xaif.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// One call of the fake store's read or write, logged with the arguments as they arrived, so a test
// can check where a block started and how long it was.
struct transfer {
    char kind;  // 'r' sread, 'w' swrite
    std::int32_t first, count, first2, count2;
};

// One one-dimensional spectrum held in memory.
struct fakestore {
    // The low 16 bits carry the first number of the pair and the high 16 bits the second, so
    // opening with (1, 2) finds this spectrum and (9, 9) does not.
    sid ident = 0x00020001;  // pair (1, 2)
    sshape shape{0, 0, 0, 0, 4};
    // Row after row: count1 channels for each second-dimension index. It must be sized to match
    // shape, since the index computation checks no bounds.
    std::vector<std::int32_t> data;
    // Extremes given out on request. They are unrelated to the counts in data, so a test can tell
    // that they were passed on and not computed.
    std::int32_t smin = -5, smax = 77;
    std::vector<transfer> log;
    std::vector<int> stops;  // statuses handed to exstop
    std::vector<std::string> stoptexts;  // what exstop would print for each
    // Works once: the read that fails sets it back to 0, so a retry succeeds.
    int failread = 0;        // status the next sread fails with
    std::int32_t wmin = 0, wmax = 0;
    int swmaxcalls = 0;
};
// The fakes are free functions and reach the running test's store through this pointer. It is set
// in SetUp and is null between tests.
fakestore* fs = nullptr;

// Index of channel c of second-dimension index r (r ignored when 1-D).
std::size_t at(std::int32_t c, std::int32_t r) {
    // With 10 channels from 0 and indices from 5, channel 3 of index 7 is row 2, so element 2 * 10
    // + 3 = 23. In a 1-D spectrum from -50, channel 206 is element 256.
    std::int32_t row = fs->shape.count2 > 0 ? r - fs->shape.first2 : 0;
    return static_cast<std::size_t>(row * fs->shape.count1 + c - fs->shape.first1);
}

// Writes status only when the identifier is unknown, which is why the callers clear it first.
bool known(sid id, int& status) {
    if (id == fs->ident) return true;
    status = zst::notfound;
    return false;
}

void fsinq(sid id, sshape& shape, int& status) {
    status = 0;
    if (known(id, status)) shape = fs->shape;
}
void fsrmax(sid id, std::int32_t& lo, std::int32_t& hi, int& status) {
    status = 0;
    if (!known(id, status)) return;
    lo = fs->smin;
    hi = fs->smax;
}
void fsread(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
            std::int32_t* counts, std::int32_t, int& status) {
    status = 0;
    if (!known(id, status)) return;
    // Logged before the failure check, so a failed read still counts as a transfer.
    fs->log.push_back({'r', first, count, first2, count2});
    if (fs->failread) {
        status = fs->failread;
        fs->failread = 0;
        counts[0] = -999;  // a failed read may leave anything behind
        return;
    }
    // Copies from the row of first2 alone; count2 is logged but not used here.
    for (std::int32_t i = 0; i < count; ++i) counts[i] = fs->data[at(first + i, first2)];
}
void fswrite(sid id, std::int32_t first, std::int32_t count, std::int32_t first2, std::int32_t count2,
             const std::int32_t* counts, std::int32_t, int& status) {
    status = 0;
    if (!known(id, status)) return;
    fs->log.push_back({'w', first, count, first2, count2});
    for (std::int32_t i = 0; i < count; ++i) fs->data[at(first + i, first2)] = counts[i];
}
void fswmax(sid id, std::int32_t lo, std::int32_t hi, int& status) {
    status = 0;
    ++fs->swmaxcalls;
    fs->wmin = lo;
    fs->wmax = hi;
    (void)id;
}
void fsdef(sid& id, const sshape&, const char*, int, int& status) {
    // Both halves have their top bit set, so a split that forgets the sign would show up as 32771
    // and 65534 in place of -32765 and -2.
    id = static_cast<sid>(0xfffe8003u);  // halves 0x8003 and 0xfffe
    status = 0;
}
// Records the status and returns, so a test can go on after a refusal and look at the whole
// sequence of stops. The text is kept only if the error record holds this same code; otherwise an
// empty string goes in, which keeps both lists the same length.
void fexstop(int status) {
    fs->stops.push_back(status);
    fs->stoptexts.push_back(status == zelkerr::code() ? zelkerr::text() : "");
}

class Adapter : public ::testing::Test {
protected:
    fakestore store;
    void SetUp() override {
        fs = &store;
        // Stream state lives outside the fixture. A stream left open by an earlier test would make
        // the next open fail as already open.
        xaif::resetstreams();
        // The order must follow the members of the operations table: inquire, read extremes, read,
        // write, write extremes, define, stop.
        xaif::ops() = {fsinq, fsrmax, fsread, fswrite, fswmax, fsdef, fexstop};
    }
    void TearDown() override {
        // The fakes dereference fs, so they are unhooked before the pointer is cleared.
        xaif::resetops();
        xaif::resetstreams();
        fs = nullptr;
    }
    // Gives channel first + i the count 1000 + i, so a value read back tells which channel it came
    // from.
    void spectrum(std::int32_t first, std::int32_t count) {
        store.shape = {first, count, 0, 0, 4};
        store.data.resize(static_cast<std::size_t>(count));
        for (std::int32_t i = 0; i < count; ++i) store.data[static_cast<std::size_t>(i)] = 1000 + i;
    }
    // Lengths of the read transfers in order, failed ones included; writes are left out.
    std::vector<std::int32_t> reads() const {
        std::vector<std::int32_t> v;
        for (const auto& t : store.log)
            if (t.kind == 'r') v.push_back(t.count);
        return v;
    }
};

TEST_F(Adapter, ReadingInOrderMakesOneTransferPer256Channels) {
    spectrum(-50, 600);
    ASSERT_EQ(xaif::opnspr(1, 1, 2), 0);
    for (std::int32_t c = -50; c < 550; ++c) {
        std::int32_t v = 0;
        ASSERT_EQ(xaif::igtchn(1, c, v), 0);
        ASSERT_EQ(v, 1000 + c + 50) << "channel " << c;
    }
    // Blocks load at -50, 206 and 462. The last is cut at channel 549, which leaves 549 - 462 + 1
    // = 88.
    EXPECT_EQ(reads(), (std::vector<std::int32_t>{256, 256, 88}));
    EXPECT_EQ(store.log[1].first, 206);
    EXPECT_EQ(store.log[2].first, 462);
    EXPECT_TRUE(store.stops.empty());
}

TEST_F(Adapter, BlocksStartAtTheChannelThatLoadsThem) {
    spectrum(0, 600);
    ASSERT_EQ(xaif::opnspr(2, 1, 2), 0);
    std::int32_t v = 0;
    // The block starts at 599 and only one channel is left, so the transfer has length 1. Channel
    // 598 lies before that block and forces a second load, of 598 and 599.
    ASSERT_EQ(xaif::igtchn(2, 599, v), 0);
    EXPECT_EQ(v, 1599);
    ASSERT_EQ(xaif::igtchn(2, 598, v), 0);
    EXPECT_EQ(v, 1598);
    ASSERT_EQ(xaif::igtchn(2, 599, v), 0);  // held in the second block
    EXPECT_EQ(reads(), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(xaif::blockof(2).bstart, 598);
}

TEST_F(Adapter, ChannelOutsideTheSpectrumIsRefusedQuietly) {
    spectrum(10, 20);
    ASSERT_EQ(xaif::opnspr(1, 1, 2), 0);
    // The spectrum covers 10..29, so 9 and 30 are the nearest misses. The two extremes would
    // expose a bounds check whose 32-bit arithmetic wraps round.
    for (std::int32_t c : {9, 30, INT32_MIN, INT32_MAX}) {
        std::int32_t v = 4242;
        // An unopened stream gives the same code; the difference is that a bad channel does not
        // call exstop and leaves v as it was.
        EXPECT_EQ(xaif::igtchn(1, c, v), 1254144) << c;
        EXPECT_EQ(v, 4242);
        EXPECT_EQ(xaif::iptchn(1, c, 5), 1254144) << c;
    }
    EXPECT_TRUE(store.log.empty());
    EXPECT_TRUE(store.stops.empty());
    std::int32_t v = 0;
    EXPECT_EQ(xaif::igtchn(1, 29, v), 0);  // the stream goes on
    EXPECT_EQ(v, 1019);
}

// A range of channels in one transfer; a range reaching outside the
// spectrum is refused quietly, like a channel outside it, and a failing
// transfer goes to exstop.
TEST_F(Adapter, RangeReadInOneTransfer) {
    spectrum(-50, 600);
    ASSERT_EQ(xaif::opnspr(1, 1, 2), 0);
    std::vector<std::int32_t> v(600, -1);
    // A range is not split into blocks of 256: all 600 channels come in one read, straight from
    // the store.
    ASSERT_EQ(xaif::igtrng(1, -50, 600, v.data()), 0);
    for (std::int32_t i = 0; i < 600; ++i) ASSERT_EQ(v[static_cast<std::size_t>(i)], 1000 + i);
    EXPECT_EQ(reads(), (std::vector<std::int32_t>{600}));
    ASSERT_EQ(xaif::igtrng(1, 100, 0, v.data()), 0);  // nothing asked, nothing read
    // The valid channels are -50..549. The first range starts one too early, the second ends at
    // 550, and the end of the third does not fit in 32 bits.
    for (auto [first, count] : {std::pair{-51, 10}, {545, 6}, {INT32_MAX, 2}}) {
        EXPECT_EQ(xaif::igtrng(1, first, count, v.data()), 1254144) << first;
    }
    EXPECT_EQ(reads(), (std::vector<std::int32_t>{600}));
    EXPECT_TRUE(store.stops.empty());
    store.failread = zst::io;
    EXPECT_EQ(xaif::igtrng(1, 0, 10, v.data()), zst::io);
    EXPECT_EQ(store.stops, (std::vector<int>{zst::io}));
}

TEST_F(Adapter, StreamChecksGoToExstop) {
    spectrum(0, 10);
    std::int32_t v = 0;
    float r = 0;
    std::int32_t a, b, c, d, e, f;
    EXPECT_EQ(xaif::opnspr(4, 1, 2), 1123072);
    EXPECT_EQ(xaif::opnspr(0, 1, 2), 1123072);
    EXPECT_EQ(xaif::igtchn(1, 0, v), 1254144);  // not open
    EXPECT_EQ(xaif::infsp(1, a, b, c, d, e, f), 1254144);
    EXPECT_EQ(xaif::presp(3, r), 1254144);
    ASSERT_EQ(xaif::opnspr(1, 1, 2), 0);
    EXPECT_EQ(xaif::opnspr(1, 1, 2), 1188608);
    // Reading and writing share the stream numbers, so a stream open for reading cannot be opened
    // for writing either.
    EXPECT_EQ(xaif::opnspw(1, 1, 2), 1188608);
    EXPECT_EQ(store.stops, (std::vector<int>{1123072, 1123072, 1254144, 1254144, 1254144, 1188608, 1188608}));
    // exstop prints the adapter's own text for its codes.
    EXPECT_EQ(store.stoptexts,
              (std::vector<std::string>{"stream number outside 1..3", "stream number outside 1..3", "stream not open",
                                        "stream not open", "stream not open", "stream already open",
                                        "stream already open"}));
    // A refused open leaves the open stream as it was.
    EXPECT_EQ(xaif::streamof(1).state, 1);
    EXPECT_EQ(xaif::igtchn(1, 3, v), 0);
    EXPECT_EQ(v, 1003);
    // Closing a bad or closed stream does nothing, and reopening works.
    EXPECT_EQ(xaif::clsspr(7), 0);
    EXPECT_EQ(xaif::clsspw(2), 0);
    EXPECT_EQ(xaif::clsspr(1), 0);
    EXPECT_EQ(xaif::opnspr(1, 1, 2), 0);
}

TEST_F(Adapter, StoreFailuresGoToExstop) {
    spectrum(0, 10);
    // The identifier is looked up during the open itself, so an unknown spectrum is reported here
    // and the stream stays closed.
    EXPECT_EQ(xaif::opnspr(1, 9, 9), zst::notfound);  // sinq fails
    EXPECT_EQ(xaif::opnspw(2, 9, 9), zst::notfound);
    EXPECT_EQ(xaif::streamof(1).state, 0);
    EXPECT_EQ(xaif::streamof(2).state, 0);
    EXPECT_EQ(store.stops, (std::vector<int>{zst::notfound, zst::notfound}));
}

TEST_F(Adapter, AFailedLoadIsNotServedLater) {
    spectrum(0, 600);
    ASSERT_EQ(xaif::opnspr(1, 1, 2), 0);
    std::int32_t v = 0;
    ASSERT_EQ(xaif::igtchn(1, 0, v), 0);
    store.failread = zst::io;
    // Channel 300 is outside the held block 0..255, so this needs a new load, which fails and
    // leaves -999 at the front of the buffer.
    EXPECT_EQ(xaif::igtchn(1, 300, v), zst::io);
    EXPECT_EQ(store.stops, (std::vector<int>{zst::io}));
    // The buffer's bounds now say 300.., its contents are not that block.
    ASSERT_EQ(xaif::igtchn(1, 300, v), 0);
    EXPECT_EQ(v, 1300);
    // The third read is the proof: the retry went back to the store and did not serve the -999
    // from the buffer.
    EXPECT_EQ(reads(), (std::vector<std::int32_t>{256, 256, 256}));
}

TEST_F(Adapter, InfspAndPrespDescribeTheStream) {
    spectrum(-3, 40);
    store.shape.dtype = 4;
    ASSERT_EQ(xaif::opnspr(3, 1, 2), 0);
    std::int32_t first = 0, count = 0, lo = 0, hi = 0, f2 = 9, c2 = 9;
    ASSERT_EQ(xaif::infsp(3, first, count, lo, hi, f2, c2), 0);
    EXPECT_EQ(first, -3);
    EXPECT_EQ(count, 40);
    // These are the store's recorded extremes; the counts themselves run from 1000 to 1039.
    EXPECT_EQ(lo, -5);
    EXPECT_EQ(hi, 77);
    EXPECT_EQ(f2, 0);
    EXPECT_EQ(c2, 0);
    float r = 0;
    ASSERT_EQ(xaif::presp(3, r), 0);
    EXPECT_EQ(r, 4.0f);
}

TEST_F(Adapter, WritingBackwardsKeepsWhatWasWritten) {
    spectrum(0, 600);
    for (auto& d : store.data) d = 0;
    store.data[300] = 55;  // already in the spectrum, never written by us
    ASSERT_EQ(xaif::opnspw(1, 1, 2), 0);
    // The first put reads 10..265 before changing anything, because the block later goes out whole
    // and must carry the channels nobody wrote.
    ASSERT_EQ(xaif::iptchn(1, 10, 111), 0);
    ASSERT_EQ(xaif::iptchn(1, 11, 112), 0);
    // The old block has to be written before the new one, 5..260, is read. The two overlap, and in
    // the other order the second block would bring back the old zeros at 10 and 11.
    ASSERT_EQ(xaif::iptchn(1, 5, 105), 0);  // outside 10..265: the block goes out
    ASSERT_EQ(xaif::clsspw(1), 0);
    // The first block (10..265) went out, then the second (5..260) at close.
    ASSERT_EQ(store.log.size(), 4u);
    EXPECT_EQ(store.log[0].kind, 'r');
    EXPECT_EQ(store.log[1].kind, 'w');
    EXPECT_EQ(store.log[1].first, 10);
    EXPECT_EQ(store.log[1].count, 256);
    EXPECT_EQ(store.log[2].kind, 'r');
    EXPECT_EQ(store.log[3].kind, 'w');
    EXPECT_EQ(store.log[3].first, 5);
    EXPECT_EQ(store.log[3].count, 256);
    EXPECT_EQ(store.data[5], 105);
    EXPECT_EQ(store.data[6], 0);
    EXPECT_EQ(store.data[10], 111);  // not wiped by the second block
    EXPECT_EQ(store.data[11], 112);
    EXPECT_EQ(store.data[300], 55);
    // Extremes: accumulated from 0 over the values written, then stored.
    EXPECT_EQ(store.swmaxcalls, 1);
    EXPECT_EQ(store.wmin, 0);
    EXPECT_EQ(store.wmax, 112);
    EXPECT_EQ(xaif::streamof(1).state, 0);
}

TEST_F(Adapter, WriteBlockEndsAtTheLastChannel) {
    spectrum(100, 300);
    ASSERT_EQ(xaif::opnspw(2, 1, 2), 0);
    ASSERT_EQ(xaif::iptchn(2, 350, -7), 0);
    ASSERT_EQ(xaif::clsspw(2), 0);
    ASSERT_EQ(store.log.size(), 2u);
    EXPECT_EQ(store.log[1].first, 350);
    EXPECT_EQ(store.log[1].count, 50);
    // Channel 350 is element 350 - 100 = 250.
    EXPECT_EQ(store.data[250], -7);
    EXPECT_EQ(store.wmin, -7);
    // The maximum stays at its starting 0 although the other channels hold 1000 and more: only
    // values put through the stream count.
    EXPECT_EQ(store.wmax, 0);
}

TEST_F(Adapter, ClosingAnUntouchedWriteStreamWritesOnlyTheExtremes) {
    spectrum(0, 10);
    ASSERT_EQ(xaif::opnspw(1, 1, 2), 0);
    ASSERT_EQ(xaif::clsspw(1), 0);
    // A block is read only when a channel is first put, so with no puts there is nothing to load
    // or write back.
    EXPECT_TRUE(store.log.empty());
    EXPECT_EQ(store.swmaxcalls, 1);
}

TEST_F(Adapter, PointsOfATwoDimensionalSpectrum) {
    store.shape = {0, 10, 5, 3, 4};
    store.data.resize(30);
    for (int i = 0; i < 30; ++i) store.data[static_cast<std::size_t>(i)] = i;
    ASSERT_EQ(xaif::opnspr(1, 1, 2), 0);
    std::int32_t f = 0, c = 0, lo = 0, hi = 0, f2 = 0, c2 = 0;
    ASSERT_EQ(xaif::infsp(1, f, c, lo, hi, f2, c2), 0);
    EXPECT_EQ(f2, 5);
    EXPECT_EQ(c2, 3);
    std::int32_t v = -1;
    // Each element holds its own index. Channel 2 of index 6 is in row 1, so 10 + 2 = 12, and the
    // block loaded runs over channels 2..9 of that row.
    ASSERT_EQ(xaif::igtpnt(1, 2, 6, v), 0);
    EXPECT_EQ(v, 12);
    ASSERT_EQ(xaif::igtpnt(1, 9, 6, v), 0);  // same block
    EXPECT_EQ(v, 19);
    ASSERT_EQ(xaif::igtpnt(1, 9, 7, v), 0);  // another index: a new block
    EXPECT_EQ(v, 29);
    ASSERT_EQ(store.log.size(), 2u);
    EXPECT_EQ(store.log[0].first2, 6);
    EXPECT_EQ(store.log[0].count2, 1);
    EXPECT_EQ(store.log[1].first, 9);
    EXPECT_EQ(store.log[1].count, 1);
    // The second index runs over 5..7, so 4 and 8 are just outside. They are refused like a bad
    // channel, with v unchanged and no stop.
    EXPECT_EQ(xaif::igtpnt(1, 0, 4, v), 1254144);
    EXPECT_EQ(xaif::igtpnt(1, 0, 8, v), 1254144);
    EXPECT_EQ(v, 29);
    xaif::clsspr(1);

    store.log.clear();
    ASSERT_EQ(xaif::opnspw(1, 1, 2), 0);
    ASSERT_EQ(xaif::iptpnt(1, 3, 7, 500), 0);
    ASSERT_EQ(xaif::iptpnt(1, 4, 5, 600), 0);  // another index: the first block goes out
    // The refused put must not disturb the held block: the close below still writes 600 to index
    // 5.
    EXPECT_EQ(xaif::iptpnt(1, 4, 9, 1), 1254144);
    ASSERT_EQ(xaif::clsspw(1), 0);
    EXPECT_EQ(store.data[23], 500);
    EXPECT_EQ(store.data[24], 24);  // read back, written back unchanged
    EXPECT_EQ(store.data[4], 600);
    ASSERT_EQ(store.log.size(), 4u);
    EXPECT_EQ(store.log[1].kind, 'w');
    EXPECT_EQ(store.log[1].first2, 7);
    EXPECT_EQ(store.log[1].count2, 1);
    EXPECT_EQ(store.log[3].first2, 5);
    EXPECT_TRUE(store.stops.empty());
}

TEST_F(Adapter, IdentifierPairs) {
    EXPECT_EQ(xaif::mkpair(1, 2), 0x00020001);
    // Only the low 16 bits of each number are kept: 0x12345 becomes 0x2345 and -1 becomes 0xffff.
    EXPECT_EQ(xaif::mkpair(0x12345, -1), static_cast<sid>(0xffff2345u));
    std::int32_t a = 0, b = 0;
    xaif::splitpair(static_cast<sid>(0xfffe8003u), a, b);
    EXPECT_EQ(a, -32765);
    EXPECT_EQ(b, -2);
    // Negative halves survive the round trip, since joining masks off the sign bits that splitting
    // added.
    EXPECT_EQ(xaif::mkpair(a, b), static_cast<sid>(0xfffe8003u));
    // newsp hands back what the store left in the pair.
    std::int32_t i1 = 0, i2 = 0;
    EXPECT_EQ(xaif::newsp(i1, i2, 0, 10, 4, "x", 1), 0);
    EXPECT_EQ(i1, -32765);
    EXPECT_EQ(i2, -2);
}

TEST_F(Adapter, FamilyNamesDoNothing) {
    EXPECT_EQ(xaif::xaif1(), 0.0f);
    EXPECT_EQ(xaif::xaif11(), 0.0f);
    EXPECT_EQ(xaif::xaif2(), 0);
    EXPECT_EQ(xaif::xaif22(), 0);
}

}  // namespace
