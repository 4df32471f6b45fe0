// Which filter tarnwick-keys names without --tarnwick: the tarnwick beside the program when it
// can be run, else the installed one.
#include "keys/default_filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "scratch_dir.h"

namespace {

// Compared only as text: the test puts nothing at this path.
const char* const installed = "/usr/bin/tarnwick";

// The programs named in the rows are never created, since only the directory part of their path
// matters here.
TEST(DefaultFilterTest, TheTarnwickBesideTheProgramWhenItCanBeRun) {
    const testlib::scratch_dir dir;
    std::filesystem::create_directory(dir.file("runnable"));
    (void)dir.write("runnable/tarnwick", "#!/bin/sh\n", true);
    std::filesystem::create_directory(dir.file("not-runnable"));
    (void)dir.write("not-runnable/tarnwick", "#!/bin/sh\n");
    // A directory normally has execute bits too, so a check of that permission alone would wrongly
    // accept this one.
    std::filesystem::create_directories(dir.file("a-directory/tarnwick"));
    std::filesystem::create_directory(dir.file("none"));

    struct beside_case {
        const char* name;
        std::string program;
        std::string filter;
    };
    // Only the first row gives the neighbour. The gone directory is deliberately never made, and
    // the last row has no slash, so there is no directory to look in; both must end at the
    // installed path.
    const beside_case cases[] = {
        {"an executable tarnwick beside it", dir.file("runnable/tarnwick-keys"),
         dir.file("runnable/tarnwick")},
        {"a tarnwick without execute permission", dir.file("not-runnable/tarnwick-keys"),
         installed},
        {"a directory named tarnwick", dir.file("a-directory/tarnwick-keys"), installed},
        {"no tarnwick beside it", dir.file("none/tarnwick-keys"), installed},
        {"a directory that does not exist", dir.file("gone/tarnwick-keys"), installed},
        {"a program path without a directory", "tarnwick-keys", installed},
    };
    for (const beside_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(filter_beside(c.program, installed), c.filter);
    }
}

}  // namespace
