// End-to-end test of byteprobe: its one line and its status, with and without
// arguments.
#include "proc.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(Byteprobe, PrintsBigWhateverItsArguments) {
    const std::vector<std::vector<std::string>> argvs = {
        {BYTEPROBE_PATH},
        {BYTEPROBE_PATH, "little", "-x"},
    };
    for (const auto &argv : argvs) {
        SCOPED_TRACE(argv.size());
        auto r = testsup::run(argv, "", "", std::chrono::seconds(3));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "It's big\n");
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
