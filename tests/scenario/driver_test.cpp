// The update run as the appliance sees it: command line, progress file,
// update log and exit status of the real updater in a simulated appliance.
#include "scenario.h"

using namespace applsim;
using namespace scenario;

TEST(UpdateRun, NoFlashPackageCompletesWithItsProgressRecordsAndLog)
{
    auto appliance = make_appliance(sample_profile());
    ASSERT_NE(appliance, nullptr);
    put_package(*appliance, noflash_package());

    RunResult r = appliance->run(polled_updater_request());

    ASSERT_TRUE(r.exited(0)) << r.describe();
    // "C" 100 then "R" 0 leaves the last two blanks of the longer record.
    EXPECT_EQ(r.progress, "R:0:        ");
    std::vector<std::string> seen = polled_records(*appliance);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "A:0");
    EXPECT_EQ(seen.back(), "R:0");
    std::vector<std::string> log = lines(r.update_log.value_or(""));
    ASSERT_EQ(log.size(), 3u) << *r.update_log;
    EXPECT_NE(log[0].find("\tStart of the update..."), std::string::npos);
    EXPECT_NE(log[1].find("\tUpgrade from version 5.2.0.5644 to version 6.2.0.25556"), std::string::npos);
    EXPECT_NE(log[2].find("\tCongratulations!! The update has been completed!!"), std::string::npos);
}
