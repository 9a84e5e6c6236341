// The test processes' own folders in the shared temporary folder: a sweep removes a folder only
// when its owner is gone, whatever process ids say.
#include "TestFolders.h"
#include "TestSupport.h"
#include "VirtualMidiTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using TestFolders::OwnedFolder;

TEST (ProcessFolders, ASweepRemovesOnlyTheFoldersWhoseOwnerHasLetGo)
{
    TestSupport::TemporaryFolder parent;
    const std::string prefix = "brenlo-process-";

    // Both names carry this process's id, as the folders of a process that ended and of the one
    // that took its id again would.
    auto gone = OwnedFolder::make (parent.folder, prefix);
    auto live = OwnedFolder::make (parent.folder, prefix);
    ASSERT_NE (gone, nullptr);
    ASSERT_NE (live, nullptr);
    ASSERT_TRUE (live->folder().getChildFile ("midi").createDirectory());
    gone->abandon();

    // A folder whose lock file is not there yet is one being made; one of another prefix is not
    // this sweep's to judge.
    const auto beingMade = parent.folder.getChildFile (prefix + "1-0");
    ASSERT_TRUE (beingMade.createDirectory());
    auto otherKind = OwnedFolder::make (parent.folder, "brenlo-other-");
    ASSERT_NE (otherKind, nullptr);
    otherKind->abandon();

    TestFolders::sweepAbandoned (parent.folder, prefix);

    EXPECT_FALSE (gone->folder().exists());
    EXPECT_TRUE (live->folder().getChildFile ("midi").isDirectory());
    EXPECT_TRUE (live->folder().getChildFile (OwnedFolder::lockFileName).existsAsFile());
    EXPECT_TRUE (beingMade.isDirectory());
    EXPECT_TRUE (otherKind->folder().isDirectory());

    // The owner's end removes its folder; a sweep after it finds nothing of it.
    const auto liveFolder = live->folder();
    live.reset();
    EXPECT_FALSE (liveFolder.exists());
}

TEST (ProcessFolders, ThisProcessKeepsItsPortsAndHomeInItsOwnFolder)
{
    const auto& own = TestFolders::processFolder();

    EXPECT_TRUE (own.getFileName().startsWith (TestFolders::processFolderPrefix));
    EXPECT_TRUE (own.getChildFile (OwnedFolder::lockFileName).existsAsFile());
    EXPECT_EQ (VirtualMidiTest::folder(), own.getChildFile ("midi"));
    EXPECT_EQ (juce::String (std::getenv ("HOME")), own.getChildFile ("home").getFullPathName());
}
