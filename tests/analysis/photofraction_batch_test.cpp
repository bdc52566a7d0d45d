// photofraction-batch end to end: the front end's argument rules and the
// per-spectrum computation with one list of tags.
#include <string>
#include <vector>

#include "e2e.h"

namespace {

const std::string UB = "usage: photofraction-batch specname... -limit lim1 lim2...\n";
const std::string NOCAL = " spectrum not calibrated---assuming 2 channels per keV\n";
// Report of a flat uncalibrated spectrum of ones with the tags 250 260:
// peak 11, total 200..260 = 61.
std::string flatreport(const std::string& name) {
    return "Photofraction for spectrum " + name + " (channel for 100 keV is  200)\n" +
           "peaks defined:  250: 260   \n" + NOCAL + "Peak:      11, Total:      61, Peak/Total:  18.0328%\n";
}

class PhotofractionBatch : public E2E {
protected:
    void SetUp() override {
        E2E::SetUp();
        make_spectrum("flat", 0, std::vector<std::int64_t>(1024, 1));
    }
    void batch(const std::vector<std::string>& args, const std::string& out, int status) {
        std::vector<std::string> argv{"photofraction-batch"};
        argv.insert(argv.end(), args.begin(), args.end());
        expect(argv, out, status);
    }
};

TEST_F(PhotofractionBatch, EverySpectrumGetsTheWholeTagList) {
    make_spectrum("cal", 0, std::vector<std::int64_t>(1024, 1));
    calibrate("cal", {"linear", "keV", "0", "1"});  // 100 keV at channel 100: total 161
    batch({"flat", "cal", "-limit", "250", "260"},
          flatreport("flat") +
              "Photofraction for spectrum cal (channel for 100 keV is  100)\n"
              "peaks defined:  250: 260   \n"
              "Peak:      11, Total:     161, Peak/Total:   6.8323%\n",
          0);
    // Four arguments is the shortest command line.
    batch({"flat", "-limit", "260", "250"}, flatreport("flat"), 0);
}

// A spectrum after a longer one counts zero past its own channels, not what
// the longer one held there.
TEST_F(PhotofractionBatch, AShorterSpectrumSeesNoneOfTheLongerOnesCounts) {
    make_spectrum("short", 0, std::vector<std::int64_t>(255, 1));  // 200..254: 55
    batch({"flat", "short", "-limit", "250", "260"},
          flatreport("flat") +
              "Photofraction for spectrum short (channel for 100 keV is  200)\n"
              "peaks defined:  250: 260   \n" +
              NOCAL + "Peak:       5, Total:      55, Peak/Total:   9.0909%\n",
          0);
}

TEST_F(PhotofractionBatch, FrontEndArgumentRules) {
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"flat", "-limit", "250"}, "Not enough arguments\n" + UB},
        {{}, "Not enough arguments\n" + UB},
        {{"a", "b", "c", "d"}, "No LIMIT arguments\n" + UB},
        {{"-limit", "a", "250", "260"}, "No SPECTRUM arguments\n" + UB},
        // Not the separator: these are names, and no "-limit" follows.
        {{"flat", "-LIMIT", "250", "260"}, "No LIMIT arguments\n" + UB},
        {{"flat", "-limit ", "250", "260"}, "No LIMIT arguments\n" + UB},
    };
    for (const auto& c : cases) batch(c.args, c.out, 8);
}

TEST_F(PhotofractionBatch, FailuresOfOneSpectrumEndTheRun) {
    make_spectrum("flat2", 0, std::vector<std::int64_t>(1024, 1));
    struct {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        // Three names and no tags pass the front end.
        {{"flat", "flat2", "flat", "-limit"}, "must have at least 2 tags\n" + UB},
        {{"flat", "-limit", "250", "260", "270"}, "must have an even number of tags\n" + UB},
        // A second "-limit" is a tag.
        {{"flat", "-limit", "250", "-limit"}, "invalid LIMIT argument\n" + UB},
        // Names that only look like the separator; the run stops at them,
        // after the reports before.
        {{"flat", "-LIMIT", "-limit", "250", "260"}, flatreport("flat") + "can't access spectrum -LIMIT\n"},
        {{"flat", "-limitx", "-limit", "250", "260"}, flatreport("flat") + "can't access spectrum -limitx\n"},
        {{"flat", "nope", "flat2", "-limit", "250", "260"}, flatreport("flat") + "can't access spectrum nope\n"},
        {{"flat", "", "flat2", "-limit", "250", "260"}, flatreport("flat") + "missing SPECTRUM argument\n" + UB},
    };
    for (const auto& c : cases) batch(c.args, c.out, 8);
}

TEST_F(PhotofractionBatch, LongTagsAndNames) {
    // 131 characters fit the tag buffer and are judged whole; 132 do not.
    const std::string t131 = std::string(128, '0') + "250";
    const std::string t132 = std::string(129, '0') + "250";
    batch({"flat", "-limit", t131, "260"}, flatreport("flat"), 0);
    batch({"flat", "-limit", t132, "260"}, "invalid LIMIT argument\n" + UB, 8);
    // A name longer than any the store holds is not found; the message shows it whole.
    const std::string name(300, 'n');
    batch({name, "-limit", "250", "260"}, "can't access spectrum " + name + "\n", 8);
}

TEST_F(PhotofractionBatch, UsageLineNamesTheProgramAsInvoked) {
    const std::string path = program_path("photofraction-batch");
    expect({path, "flat"}, "Not enough arguments\nusage: " + path + " specname... -limit lim1 lim2...\n", 8);
}

TEST_F(PhotofractionBatch, ConnectionRefused) {
    if (on_server()) GTEST_SKIP() << "stages the experiment file itself";
    // Not an experiment: no database, and no log of one beside it.
    for (const char* f : {"experiment.db-wal", "experiment.db-shm"}) std::filesystem::remove(dir() / f);
    write_file("experiment.db", std::string(4096, 'x'));
    batch({"flat", "-limit", "250", "260"}, "Can't connect to experiment\n" + UB, 8);
}

}  // namespace
