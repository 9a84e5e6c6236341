// Packages in the archive appended to the executable, and the size bounds on what is inflated.
#include "core/PackageFixtures.h"
#include "TestSupport.h"
#include "midi/Flavour.h"
#include "updater/FirmwareUpdater.h"
#include "updater/PackageEntryReader.h"

#include <gtest/gtest.h>

using namespace PackageFixtures;

namespace
{
    // The value checkFirmwareFile gives for a package built as "2.2.1"; the tests also use it as
    // the key into _firmwares.
    constexpr int v221 = 2020199;
    constexpr int v230 = 2030099;

    /** An engine with no state machine whose application file is given. */
    struct Engine
    {
        // The application file is set before the FirmwareUpdater is built because the tests read
        // _packageArchive and the available firmwares straight after construction. The folders are
        // extra places searched for loose package files.
        Engine (const juce::File& applicationFile, juce::StringArray folders = juce::StringArray())
        {
            FirmwareUpdater::setApplicationFileForTesting (applicationFile);
            engine = std::make_unique<FirmwareUpdater> (juce::String ("<FirmwareUpdaters/>"), "Tessaril", false, nullptr, folders);
        }

        // The updater is destroyed first and only then is the override cleared. This lets a later
        // test, such as DefaultApplicationFileIsTheRunningExecutable, see the default application
        // file again.
        ~Engine()
        {
            engine.reset();
            FirmwareUpdater::setApplicationFileForTesting ({});
        }

        // Forwards to the updater, so tests reach its members directly, including _packageArchive
        // and _firmwares.
        FirmwareUpdater* operator->() { return engine.get(); }

        std::unique_ptr<FirmwareUpdater> engine;
    };

    /** The archive of the delivered kind: one deflated package, one stored package, and the
        packing tool's folder entry and non-ZIP ".kpf" file, which are ignored. */
    juce::MemoryBlock deliveredArchive()
    {
        // Each entry is a name, its content and an optional compression level; level 9 is deflated
        // and no level is stored. Five entries are counted, but only the two ".kpf" files are
        // listed. The upper-case ".KPF" is accepted, while "readme.txt" is skipped even though it
        // holds a valid package.
        return zip ({ { "tessaril-fw-2.2.1.kpf", package ("2.2.1", 1, 359267), 9 },
                      { "__MACOSX/", {} },
                      { "__MACOSX/._tessaril-fw-2.2.1.kpf", executableBytes (211) },
                      { "Tessaril-FW-2.3.0.KPF", package ("2.3.0", 2) },
                      { "readme.txt", package ("9.0.0", 3) } });
    }

    // Rewinds first because the stream may already have been read past the start, and
    // readIntoMemoryBlock reads from the current position to the end.
    juce::MemoryBlock readAll (juce::InputStream& stream)
    {
        juce::MemoryBlock block;
        stream.setPosition (0);
        stream.readIntoMemoryBlock (block);
        return block;
    }
}

//==================================================================================================
TEST (PackageArchive, PackagesAppendedToTheExecutableAreFound)
{
    TestSupport::TemporaryFolder temp;
    const auto program = write (temp.folder.getChildFile ("program"), appendArchive (executableBytes(), deliveredArchive()));

    Engine engine (program);

    ASSERT_NE (engine->_packageArchive, nullptr);
    // The count includes the folder entry and the ignored files, not only the packages.
    EXPECT_EQ (engine->_packageArchive->getNumEntries(), 5);
    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "2.2.1", "2.3.0" }));

    // A reopened package seeks anywhere, backwards too, and still reads as the package it is.
    for (auto version : { v221, v230 })
    {
        // Each _firmwares entry opens its own stream. Seeking near the end and then back to 3
        // shows that a deflated entry can be rewound, and the check still gives the same version
        // afterwards.
        const auto reopened = engine->openCheckedPackage (engine->_firmwares[version]);
        ASSERT_NE (reopened, nullptr);
        auto& stream = *reopened;
        EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (stream), version);
        EXPECT_TRUE (stream.setPosition (stream.getTotalLength() - 10));
        EXPECT_TRUE (stream.setPosition (3));
        EXPECT_EQ (stream.getPosition(), 3);
        EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (stream), version);
    }

    // The stored 2.3.0 entry reads back byte for byte as the package that was zipped.
    EXPECT_EQ (readAll (*engine->openCheckedPackage (engine->_firmwares[v230])), package ("2.3.0", 2));
}

TEST (PackageArchive, FolderPackageOfTheSameVersionWins)
{
    TestSupport::TemporaryFolder temp;
    const auto program = write (temp.folder.getChildFile ("program"), appendArchive (executableBytes(), deliveredArchive()));
    // Same version as the archive's deflated 2.2.1, but with different content, so the test can
    // tell which one wins.
    const auto beside = write (temp.folder.getChildFile ("tessaril-fw-2.2.1.kpf"), package ("2.2.1", 5));

    Engine engine (program, juce::StringArray { temp.folder.getFullPathName() });

    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "2.2.1", "2.3.0" }));
    // An archiveIndex of -1 marks a firmware taken from a loose file; a non-negative index points
    // into the appended archive.
    EXPECT_EQ (engine->_firmwares[v221].archiveIndex, -1);
    EXPECT_EQ (engine->_firmwares[v221].file, beside);
    EXPECT_GE (engine->_firmwares[v230].archiveIndex, 0);
}

TEST (PackageArchive, NothingAppendedKeepsAnEmptyArchive)
{
    TestSupport::TemporaryFolder temp;
    // A program with nothing appended still gets an archive object, just with no entries, and
    // folder packages are still found.
    const auto program = write (temp.folder.getChildFile ("program"), executableBytes());
    write (temp.folder.getChildFile ("p.kpf"), package ("1.0.0"));

    Engine engine (program, juce::StringArray { temp.folder.getFullPathName() });

    ASSERT_NE (engine->_packageArchive, nullptr);
    EXPECT_EQ (engine->_packageArchive->getNumEntries(), 0);
    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.0.0" }));
}

TEST (PackageArchive, ApplicationFolderHasNoArchive)
{
    TestSupport::TemporaryFolder temp;
    // When the application file is a folder, there is no archive object at all (nullptr), unlike
    // the empty archive above.
    Engine engine (temp.folder);

    EXPECT_EQ (engine->_packageArchive, nullptr);
    EXPECT_TRUE (engine->getAvailableFirmwares().isEmpty());
}

TEST (PackageArchive, ExecutableInsideABundleFollowsTheFlavour)
{
    TestSupport::TemporaryFolder temp;
    const auto program = write (temp.folder.getChildFile ("Tessaril.app/Contents/MacOS/program"),
                                appendArchive (executableBytes(), deliveredArchive()));

    Engine engine (program);

    // Chosen at compile time. One branch expects the executable itself as the application file;
    // the other expects the enclosing ".app" folder, where no archive is read.
    if constexpr (Flavour::applicationIsExecutable)
    {
        EXPECT_EQ (FirmwareUpdater::getApplicationFile(), program);
        ASSERT_NE (engine->_packageArchive, nullptr);
        EXPECT_EQ (engine->getAvailableFirmwares().size(), 2);
    }
    else
    {
        // The macOS flavour takes the bundle, a folder, as its application.
        EXPECT_EQ (FirmwareUpdater::getApplicationFile(), temp.folder.getChildFile ("Tessaril.app"));
        EXPECT_EQ (engine->_packageArchive, nullptr);
        EXPECT_TRUE (engine->getAvailableFirmwares().isEmpty());
    }
}

TEST (PackageArchive, LaterEntryOfTheSameVersionReplacesTheEarlier)
{
    TestSupport::TemporaryFolder temp;
    // Two entries of the same version, the first deflated at level 6 and the second stored. Only
    // one _firmwares entry remains, and it holds the second entry's content.
    const auto archive = zip ({ { "first.kpf", package ("2.2.1", 1), 6 }, { "second.kpf", package ("2.2.1", 2) } });
    const auto program = write (temp.folder.getChildFile ("program"), appendArchive (executableBytes(), archive));

    Engine engine (program);

    ASSERT_EQ (engine->_firmwares.size(), 1u);
    EXPECT_EQ (readAll (*engine->openCheckedPackage (engine->_firmwares[v221])), package ("2.2.1", 2));
}

TEST (PackageArchive, TheSelectedPackageIsReadThroughTheHeldApplicationFile)
{
    // The program replaced by a rename while it runs, as an installer does: the selected package
    // still gives the image checked at start-up, read from the file it was found in.
    TestSupport::TemporaryFolder temp;
    const auto program = write (temp.folder.getChildFile ("program"), appendArchive (executableBytes(), deliveredArchive()));

    Engine engine (program);
    ASSERT_TRUE (engine->selectFirmware ("2.3.0"));

    // The running program is swapped for one whose 2.3.0 package has different content (9 instead
    // of 2). The check below expects the image from the original content.
    ASSERT_TRUE (program.moveFileTo (temp.folder.getChildFile ("program.old")));
    write (temp.folder.getChildFile ("program.new"),
           appendArchive (executableBytes(), zip ({ { "Tessaril-FW-2.3.0.KPF", package ("2.3.0", 9) } })));
    ASSERT_TRUE (temp.folder.getChildFile ("program.new").moveFileTo (program));
    ASSERT_TRUE (temp.folder.getChildFile ("program.old").deleteFile());

    juce::MemoryBlock image;
    juce::String problem;
    // The entry name is asked for in lower case, while the archive holds the package as
    // "Tessaril-FW-2.3.0.KPF".
    EXPECT_TRUE (engine->readCheckedImage (engine->getSelection(), "tessaril-fw-2.3.0.syx", image, problem)) << problem;
    EXPECT_EQ (image, sysEx (2000, 2));
}

TEST (PackageArchive, DefaultApplicationFileIsTheRunningExecutable)
{
    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    EXPECT_EQ (FirmwareUpdater::getApplicationFile(), executable);
}

//==================================================================================================
TEST (PackageBounds, EntryReaderStopsAtTheBoundWhateverTheDirectorySays)
{
    // 5000 bytes, so a bound of 5000 is just enough and 4999 is one byte short.
    const auto content = sysEx (5000);

    for (auto level : { 0, 9 })
    {
        const auto honest = zip ({ { "a.syx", content, level } });
        auto lying = honest;
        // Rewrites the directory of entry 0 to claim only 100 bytes, so the reader cannot rely on
        // the directory to enforce the bound.
        claimUncompressedSize (lying, 0, 100);

        for (const juce::MemoryBlock* block : std::vector<const juce::MemoryBlock*> { &honest, &lying })
        {
            juce::MemoryInputStream stream (*block, false);
            juce::ZipFile archive (stream);
            juce::MemoryBlock read;

            // The bound is checked against the bytes actually inflated or copied, whatever the
            // directory claims. A failed read leaves the output block empty, and an index past the
            // last entry fails.
            EXPECT_TRUE (PackageEntryReader::readEntry (archive, 0, 5000, read)) << level;
            EXPECT_FALSE (PackageEntryReader::readEntry (archive, 0, 4999, read)) << level;
            EXPECT_EQ (read.getSize(), 0u);
            EXPECT_FALSE (PackageEntryReader::readEntry (archive, 1, 5000, read)) << "no such entry";
        }
    }

    // A directory that claims more than the bound is refused before anything is read.
    auto claimsMore = zip ({ { "a.syx", content, 9 } });
    // With a claim of 5001 against a bound of 5000, the reader refuses from the directory alone.
    claimUncompressedSize (claimsMore, 0, 5001);
    juce::MemoryInputStream stream (claimsMore, false);
    juce::ZipFile archive (stream);
    juce::MemoryBlock read;
    EXPECT_FALSE (PackageEntryReader::readEntry (archive, 0, 5000, read));
}

TEST (PackageBounds, SysExEntryOver16MiBMakesThePackageInvalid)
{
    const auto check = [] (const juce::MemoryBlock& block)
    {
        juce::MemoryInputStream stream (block, false);
        return FirmwareUpdater::checkFirmwareFile (stream);
    };

    const auto packageWith = [] (const juce::MemoryBlock& firmware)
    {
        const juce::String name ("tessaril-fw-2.2.1.syx");
        return zip ({ { name, firmware, 1 }, { "tessaril-fw-2.2.1.sha", text (digestLine (firmware, name)) } });
    };

    // 16 * 1024 * 1024 = 16,777,216 bytes. The static_assert ties this test to the reader's
    // constant.
    constexpr size_t bound = 16 * 1024 * 1024;
    static_assert (PackageEntryReader::maxSysExBytes == (juce::int64) bound, "the bound tested here");

    // A SysEx of exactly the bound is accepted; one byte more makes checkFirmwareFile return -1.
    EXPECT_EQ (check (packageWith (compressibleSysEx (bound))), v221) << "exactly the bound";

    const auto over = packageWith (compressibleSysEx (bound + 1));
    EXPECT_EQ (check (over), -1) << "one byte over, as the directory says";

    // The directory claims a small entry; the digest list holds the true digest, so only the bound
    // enforced while inflating stops this package.
    auto lying = over;
    // A 1000-byte claim would pass a directory check, so the -1 here can only come from counting
    // while inflating.
    claimUncompressedSize (lying, 0, 1000);
    EXPECT_EQ (check (lying), -1) << "one byte over, the directory lying";
}

TEST (PackageBounds, ArchivePackageOverItsBoundIsIgnored)
{
    TestSupport::TemporaryFolder temp;
    auto archive = zip ({ { "a.kpf", package ("1.0.0"), 9 }, { "b.kpf", package ("2.0.0"), 9 } });
    // Only entry 1 claims one byte over maxPackageBytes. It alone is dropped, and the archive's
    // other package is still listed.
    claimUncompressedSize (archive, 1, (juce::uint32) PackageEntryReader::maxPackageBytes + 1);
    const auto program = write (temp.folder.getChildFile ("program"), appendArchive (executableBytes(), archive));

    Engine engine (program);

    EXPECT_EQ (engine->getAvailableFirmwares(), juce::StringArray ({ "1.0.0" }));
}
