// A test process in another PID namespace (a container, a CI job) sees none of this one's
// processes; its sweep of the shared temporary folder must still leave this process's folder alone.
#include "TestFolders.h"
#include "TestPlatform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

TEST (ProcessFolders, AFolderOfALiveProcessOutlivesASweepFromAnotherPidNamespace)
{
    if (std::system ("unshare --pid --fork --mount-proc true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "no PID namespace can be made here (unshare --pid needs root or a user namespace)";

    const auto temporary = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto& own = TestFolders::processFolder();
    ASSERT_TRUE (own.getChildFile ("midi").isDirectory());

    // The folder of a test process that is gone: the other process's sweep removes it, which shows
    // that its sweep ran.
    auto gone = TestFolders::OwnedFolder::make (temporary, TestFolders::processFolderPrefix);
    ASSERT_NE (gone, nullptr);
    gone->abandon();

    // Listing the tests is enough: each test process sweeps as it starts.
    char self[4096] = {};
    ASSERT_GT (::readlink ("/proc/self/exe", self, sizeof (self) - 1), 0);
    auto lister = TestPlatform::ChildProcess::start ("/usr/bin/unshare", { "--pid", "--fork", "--mount-proc", self, "--gtest_list_tests" },
                                                     [] (const char*, std::size_t) {});
    ASSERT_NE (lister, nullptr);
    ASSERT_EQ (lister->waitForExit (120000), 0) << lister->errorOutput();

    EXPECT_FALSE (gone->folder().exists());
    EXPECT_TRUE (own.getChildFile ("midi").isDirectory());
    EXPECT_TRUE (own.getChildFile ("home").isDirectory());
    EXPECT_TRUE (own.getChildFile (TestFolders::OwnedFolder::lockFileName).existsAsFile());
}
