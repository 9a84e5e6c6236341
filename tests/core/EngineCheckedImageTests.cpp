// Only the image checked at start-up reaches the instrument, and a transfer that cannot send it
// says so: the package rewritten or lacking the entry before the erase. The image read and checked
// before the erase is the one sent, whatever becomes of the file during the erase wait; a package
// moved, replaced or deleted after start-up, also one selected again after another, still gives
// the checked image.
#include "EngineTestSupport.h"

#include <functional>

#if ! defined (_WIN32)
 #include <sys/stat.h>
#endif

using EngineTest::EngineFixture;
using namespace PackageFixtures;

namespace
{
    class CheckedImageFixture : public EngineFixture
    {
    protected:
        juce::File packageFile() const
        {
            return packages.folder.getChildFile ("tessaril-fw-" + version + ".kpf");
        }

        juce::String syxName() const   { return "tessaril-fw-" + version + ".syx"; }
        juce::String shaName() const   { return "tessaril-fw-" + version + ".sha"; }

        /** The package rewritten with other firmware under the same name and the old, stale
            digest list: what a copy onto the file or a download still being written leaves. */
        void rewriteWithOtherFirmware()
        {
            const auto bytes = zip ({ { syxName(), otherFirmware, 6 },
                                      { shaName(), text (digestLine (firmware, syxName())) } });

            // In place, as cp onto an existing file does: the same file, truncated and rewritten.
            juce::FileOutputStream out (packageFile());
            ASSERT_TRUE (out.openedOk());
            out.setPosition (0);
            out.truncate();
            out.write (bytes.getData(), bytes.getSize());
        }

        /** From the device's normal mode into its bootloader, which starts the machine's update. */
        void holdTheButtons()
        {
            ASSERT_TRUE (waitForState ("Idle, device detected"));
            emulatorCommand ("bootloader");
            ASSERT_TRUE (waitForState ("Firmware erase"));
        }

        /** The machine ends in its error state with the Install button to try again, and the log
            names cause. */
        void endsInTheErrorStateNaming (const juce::String& cause)
        {
            ASSERT_TRUE (waitForState ("Error, bootloader detected", 60000));
            ASSERT_TRUE (waitUntil ([&] { return callback.buttons["InstallCancel"] == "Install (enabled)"; }));
            EXPECT_NE (callback.textFields["InstructionsField"], "Installing firmware...");
            EXPECT_FALSE (callback.hasEntered ("Download complete"));
            EXPECT_TRUE (log().contains (cause)) << cause;
            EXPECT_TRUE (log().contains ("Firmware '" + syxName() + "' not sent: "));
        }

        void nothingWasErasedOrSent()
        {
            EXPECT_EQ (emulatorLinesStartingWith ("erased"), 0);
            EXPECT_EQ (emulatorLinesStartingWith ("firmware-start"), 0);
            EXPECT_TRUE (received().isEmpty());
        }

        /** Between the rows of a table: no engine, no emulator, nothing recorded, an empty log. */
        void startAfresh()
        {
            destroyEngine();
            emulator.reset();
            callback.states.clear();
            callback.buttons.clear();
            callback.textFields.clear();
            kpr_closeLog();
            kpr_logFile().deleteFile();
            kpr_openLog();
        }

        void updateCompletesWithTheCheckedImage()
        {
            ASSERT_TRUE (waitForState ("Download complete", 60000));
            ASSERT_TRUE (waitUntil ([&] { return callback.textFields["InstructionsField"] == "Update completed successfully."; }));
            EXPECT_EQ (received(), firmware);
            EXPECT_FALSE (log().contains ("not sent"));
        }

        const juce::MemoryBlock otherFirmware = sysEx (firmwareSize, 99);
    };
}

TEST_F (CheckedImageFixture, PackageRewrittenAfterStartUpIsNeitherErasedForNorSent)
{
    startEmulator ({}, true);
    startEngine();
    rewriteWithOtherFirmware();

    holdTheButtons();

    endsInTheErrorStateNaming ("has changed since start-up");
    EXPECT_TRUE (log().contains ("Erase not sent"));
    nothingWasErasedOrSent();
}

TEST_F (CheckedImageFixture, PackageRewrittenDuringTheEraseWaitInstallsTheImageCheckedBeforeTheErase)
{
    startEmulator ({}, true);
    startEngine();

    holdTheButtons();
    ASSERT_TRUE (waitForEmulatorLine ("erased"));   // the engine is in its erase wait
    rewriteWithOtherFirmware();

    // The instrument is erased: it gets exactly the image checked before, and the update ends well.
    updateCompletesWithTheCheckedImage();

    // The kept image went with its transfer: a new update reads and checks the package again.
    const juce::ScopedLock sl (engine->_stateLock);
    EXPECT_EQ (engine->_keptImages.bytes(), 0);
    EXPECT_EQ (engine->_keptImages.package(), nullptr);
}

TEST_F (CheckedImageFixture, EraseRefusedAfterACancelledOneSendsNothingCheckedForTheFirst)
{
    startEmulator ({}, true);
    startEngine();

    // An update cancelled during its erase wait, before its transfer ran.
    holdTheButtons();
    ASSERT_TRUE (waitForEmulatorLine ("erased"));
    auto entries = callback.states.size();
    pressButton();
    ASSERT_TRUE (waitForStateAfter (entries, "Idle, bootloader detected"));

    // The package rewritten before the next Install: that erase is refused, and the image checked
    // for the cancelled one does not go out in its place.
    rewriteWithOtherFirmware();
    entries = callback.states.size();
    pressButton();
    ASSERT_TRUE (waitForStateAfter (entries, "Firmware erase"));

    endsInTheErrorStateNaming ("has changed since start-up");
    EXPECT_TRUE (log().contains ("Erase not sent"));
    EXPECT_EQ (emulatorLinesStartingWith ("erased"), 1);
    EXPECT_EQ (emulatorLinesStartingWith ("firmware-start"), 0);
    EXPECT_TRUE (received().isEmpty());
}

TEST_F (CheckedImageFixture, PackageMovedOrDeletedAfterStartUpInstallsTheCheckedImage)
{
    // The selected package's file is held open: whatever becomes of its name, the bytes checked
    // at start-up are what the instrument gets.
    const auto otherPackage = [this]
    {
        return zip ({ { syxName(), otherFirmware, 6 }, { shaName(), text (digestLine (otherFirmware, syxName())) } });
    };

    struct Row { const char* what; std::function<void()> change; };
    const Row rows[] =
    {
        { "moved and renamed", [&] { ASSERT_TRUE (packageFile().moveFileTo (home.folder.getChildFile ("moved.old"))); } },
        { "deleted",  [&] { ASSERT_TRUE (packageFile().deleteFile()); } },
        // As browsers and copy tools save: a new file written beside it, renamed over it.
        { "replaced by a rename", [&] { write (packageFile(), otherPackage()); } },
       #if ! defined (_WIN32)
        { "replaced by a pipe", [&]
          {
              ASSERT_TRUE (packageFile().deleteFile());
              ASSERT_EQ (::mkfifo (packageFile().getFullPathName().toRawUTF8(), 0600), 0);
          } },
       #endif
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        packageFile().deleteFile();
        home.folder.getChildFile ("moved.old").deleteFile();
        packages.folder.getChildFile ("received.syx").deleteFile();
        writePackage (firmwareSize);

        startEmulator ({}, true);
        startEngine();
        row.change();

        holdTheButtons();
        updateCompletesWithTheCheckedImage();

        startAfresh();
    }
}

TEST_F (CheckedImageFixture, PackageDeletedThenSelectedAgainAfterAnotherInstallsTheCheckedImage)
{
    // In advanced mode: the package deleted after start-up, an older version chosen, then the
    // first again. Its file has stayed held throughout.
    const juce::String older ("2.1.0");
    const juce::String olderSyx ("tessaril-fw-" + older + ".syx");
    write (packages.folder.getChildFile ("tessaril-fw-" + older + ".kpf"),
           zip ({ { olderSyx, otherFirmware, 6 }, { "tessaril-fw-" + older + ".sha", text (digestLine (otherFirmware, olderSyx)) } }));

    startEmulator ({}, true);
    startEngine();
    ASSERT_TRUE (packageFile().deleteFile());

    ASSERT_TRUE (engine->selectFirmware (older));
    ASSERT_TRUE (engine->selectFirmware (version));

    holdTheButtons();
    updateCompletesWithTheCheckedImage();
}

TEST_F (CheckedImageFixture, PackageWithoutTheEntryTheMachineSendsIsNeitherErasedForNorSent)
{
    // Valid digests, but no entry by the exact name the machine's transfer asks for.
    for (const juce::String name : { "firmware.syx", "tessaril-fw-2.2.1.SYX" })
    {
        SCOPED_TRACE (name);
        write (packageFile(), zip ({ { name, firmware, 6 }, { shaName(), text (digestLine (firmware, name)) } }));

        startEmulator ({}, true);
        startEngine();
        holdTheButtons();

        endsInTheErrorStateNaming ("holds no checked entry named '" + syxName() + "'");
        nothingWasErasedOrSent();

        startAfresh();
    }
}

TEST_F (CheckedImageFixture, EntryNameWithAStrayByteIsNotTakenForTheCheckedOne)
{
    // A twin whose name is the checked entry's name followed by a byte that is no UTF-8 and whose
    // bytes are other firmware; it stands first, where a loose name comparison would pick it.
    auto bytes = zip ({ { syxName() + "Z", otherFirmware, 6 },
                        { syxName(), firmware, 6 },
                        { shaName(), text (digestLine (firmware, syxName())) } });
    auto* twinName = static_cast<juce::uint8*> (bytes.getData()) + centralDirectoryRecords (bytes)[0] + 46;
    twinName[syxName().length()] = 0x80;
    write (packageFile(), bytes);

    startEmulator ({}, true);
    startEngine();
    holdTheButtons();

    ASSERT_TRUE (waitForState ("Download complete", 60000));
    EXPECT_EQ (received(), firmware);
}
