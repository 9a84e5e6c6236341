// The package check, the folder search and the selection of firmware packages.
#include "core/PackageFixtures.h"
#include "TestSupport.h"
#include "midi/Flavour.h"
#include "midi/Log.h"
#include "TestPlatform.h"
#include "updater/CompiledInDefinitions.h"
#include "updater/FirmwareUpdater.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <thread>

#if ! defined (_WIN32)   // links and file permissions: the POSIX side
 #include <sys/stat.h>
 #include <unistd.h>
#endif
#if defined (__linux__)
 #include <linux/capability.h>
 #include <sys/syscall.h>
#endif

using namespace PackageFixtures;

namespace
{
    // Wraps the package bytes in a stream and returns what the checker gives: the package's
    // version integer when it is taken, or -1 when it is refused, as the cases below expect.
    int check (const juce::MemoryBlock& packageBytes)
    {
        // The false flag makes the stream read packageBytes in place rather than copy them, which
        // holds up because the block outlives this local stream.
        juce::MemoryInputStream stream (packageBytes, false);
        return FirmwareUpdater::checkFirmwareFile (stream);
    }

    // The SysEx entry name and the digest-list name that the fixtures' packages of version 2.2.1
    // use; the digest list's name is where the version is read from.
    const juce::String syxName ("tessaril-fw-2.2.1.syx");
    const juce::String shaName ("tessaril-fw-2.2.1.sha");
    // One shared image that most digest lines are computed over; cases needing a mismatch build a
    // different image with other sysEx arguments.
    const juce::MemoryBlock firmware = sysEx (3000, 7);
    // The integer the checker returns for version "2.2.1"; by the cases below, "2.2.1p99" gives
    // the same integer and "2.2.1p3" a smaller one, 2020103.
    constexpr int v221 = 2020199;

    /** The file of a checked package that lies in a file of its own, or none. */
    juce::File fileOf (const FirmwareUpdater::CheckedPackage* package)
    {
        // A null package, or one whose image lies inside an archive (archiveIndex not negative),
        // gives a default File, so any comparison with a real file fails.
        return package != nullptr && package->archiveIndex < 0 ? package->file : juce::File();
    }

    // Overload for the map values of CheckedPackages, which are held by value rather than by
    // pointer.
    juce::File fileOf (const FirmwareUpdater::CheckedPackage& package)  { return fileOf (&package); }

    // One row of the name-and-digest table: a label for the failure message, the archive's
    // entries, and the version integer or -1 the check must return.
    struct CheckCase
    {
        const char* what;
        std::vector<Entry> entries;
        int expected;
    };

    // Lets the out-of-range row expect whatever the version converter itself produces rather than
    // a fixed clamped number; a negative result is folded to -1, the value of a refused package.
    int versionIfNotNegative (const char* text)
    {
        const auto v = MIDIPortsSelector::stringVersionToInt (text);
        return v < 0 ? -1 : v;
    }
}

//==================================================================================================
TEST (FirmwarePackageCheck, FollowsTheRulesOfNamesAndDigests)
{
    // The well-formed digest line for the shared image, reused by every case that does not test
    // the line's format.
    const auto line = digestLine (firmware, syxName);
    // Content whose digest differs from the shared image, used where a second SysEx entry or a
    // wrong digest is wanted.
    const auto other = sysEx (500, 8);

    // Each case zips its entries in the order given, which matters for the rows where the last
    // digest list wins.
    const std::vector<CheckCase> cases {
        { "two blanks, deflated SysEx",
          { { syxName, firmware, 9 }, { shaName, text (line) } }, v221 },
        { "blank and star, no line end, stored",
          { { syxName, firmware }, { shaName, text (sha256 (firmware) + " *" + syxName) } }, v221 },
        { "one blank between digest and name",
          { { syxName, firmware }, { shaName, text (sha256 (firmware) + " " + syxName) } }, -1 },
        { "upper-case hexadecimal digits",
          { { syxName, firmware }, { shaName, text (sha256 (firmware).toUpperCase() + "  " + syxName) } }, v221 },
        { "digest list without any SysEx entry",
          { { shaName, text ("nothing to check") } }, v221 },
        { "no digest list",
          { { syxName, firmware } }, -1 },
        { "capital .SYX is neither hashed nor required",
          { { syxName, firmware }, { "tessaril-fw-2.2.1.SYX", other }, { shaName, text (line) } }, v221 },
        { "capital .SHA is no digest list",
          { { syxName, firmware }, { "tessaril-fw-2.2.1.SHA", text (line) } }, -1 },
        { "SysEx in a sub-folder listed with its folder part",
          { { "fw/" + syxName, firmware }, { shaName, text (digestLine (firmware, "fw/" + syxName)) } }, v221 },
        { "SysEx in a sub-folder listed without its folder part",
          { { "fw/" + syxName, firmware }, { shaName, text (line) } }, -1 },
        { "SysEx entry missing from the digest list",
          { { syxName, firmware }, { "tessaril-fw-2.2.2.syx", other }, { shaName, text (line) } }, -1 },
        { "digest differs",
          { { syxName, other }, { shaName, text (line) } }, -1 },
        { "only the first occurrence of the name counts",
          { { syxName, firmware }, { shaName, text (syxName + " follows\n" + line) } }, -1 },
        { "other text around the line is ignored",
          { { syxName, firmware }, { shaName, text ("# digests\n" + line + "# end\n") } }, v221 },
        { "empty SysEx entry with its line",
          { { "empty.syx", {} }, { shaName, text (digestLine ({}, "empty.syx")) } }, v221 },
        { "several SysEx entries each with its line",
          { { syxName, firmware }, { "boot.syx", other },
            { shaName, text (line + digestLine (other, "boot.syx")) } }, v221 },
        { "version with a leading zero is normalised",
          { { "tessaril-fw-2.02.1.sha", text ("") } }, v221 },
        { "version after fw. in place of a dash",
          { { "tessaril-fw.2.2.1.sha", text ("") } }, v221 },
        { "version after a leading fw.",
          { { "fw.2.2.1.sha", text ("") } }, v221 },
        { "version with a p part",
          { { "tessaril-fw-2.2.1p3.sha", text ("") } }, 2020103 },
        { "name without a dash or fw.",
          { { "tessaril2.2.1.sha", text ("") } }, -1 },
        { "name that is only the extension",
          { { ".sha", text ("") } }, -1 },
        // The version text is what follows the last "-", so it never carries a minus sign and a
        // name cannot give a negative integer; a text beyond the int range is the version
        // numbers' own choice (clamped), and the package is listed under whatever comes out when
        // that is not negative.
        { "version beyond the integer range",
          { { "tessaril-fw-3000.0.0.sha", text ("") } }, versionIfNotNegative ("3000.0.0") },
        { "minus sign only as the separator",
          { { "tessaril-fw--1.0.0.sha", text ("") } }, 1000099 },
        { "the last digest list counts, with its version",
          { { syxName, firmware }, { "tessaril-fw-1.0.0.sha", text (line) }, { shaName, text (line) } }, v221 },
        { "the last digest list counts, with its text",
          { { syxName, firmware }, { shaName, text (line) }, { "tessaril-fw-1.0.0.sha", text ("none") } }, -1 },
        { "the last digest list counts even without a version",
          { { shaName, text ("") }, { "tessaril.sha", text ("") } }, -1 },
        { "folder entries and other files are passed over",
          { { "docs/", {} }, { "docs/readme.txt", text ("hello") }, { syxName, firmware }, { shaName, text (line) } }, v221 },
        // Only the flavour's own separator cuts the digest list's path: in the windows flavour
        // the "/" folder part stays in front, in the macos flavour the "\\" one.
        { "digest list in a sub-folder, slash kept (windows) or cut (macos)",
          { { "pkg-1/tessaril.2.2.1.sha", text ("") } }, Flavour::isWindows ? 1020201 : -1 },
        { "digest list in a sub-folder, backslash cut (windows) or kept (macos)",
          { { "fw-9\\tessaril.2.2.1.sha", text ("") } }, Flavour::isWindows ? -1 : 9020201 },
    };

    // The label is streamed into the failure message so that a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ (check (zip (c.entries)), c.expected) << c.what;
}

TEST (FirmwarePackageCheck, RejectsWhatIsNoPackage)
{
    // Bytes with no archive structure, the same kind the fixtures use to stand in for the
    // executable.
    EXPECT_EQ (check (executableBytes (5000)), -1) << "random bytes";
    EXPECT_EQ (check ({}), -1) << "empty stream";
    // An archive with no entries has no digest list, so it is refused like any package without
    // one.
    EXPECT_EQ (check (zip ({})), -1) << "empty archive";

    // Halving a ZIP removes its end record and central directory, which sit at the end of the
    // file, so the checker finds no archive.
    auto truncated = package ("2.2.1");
    truncated.setSize (truncated.getSize() / 2);
    EXPECT_EQ (check (truncated), -1) << "archive cut in half";
}

TEST (FirmwarePackageCheck, PassesOverEntryNamesThatAreNotUtf8)
{
    // JUCE keeps a name's bytes unchecked; reading the version from a malformed digest-list name
    // once copied a negative length. Each row overwrites bytes of one name in the directory.
    const auto good = zip ({ { syxName, firmware, 6 },
                             { shaName, text (digestLine (firmware, syxName)) },
                             { "notes.txt", text ("x") } });
    // The unaltered archive must pass first; otherwise a -1 in the rows below would prove nothing
    // about the name bytes.
    ASSERT_EQ (check (good), v221);

    // entry is the index of the central-directory record, at is the offset within that record's
    // file name, and bytes are written over the name from there.
    struct Row { const char* what; size_t entry; size_t at; std::vector<juce::uint8> bytes; int expected; };
    const Row rows[] =
    {
        { "digest list: stray continuation bytes", 1, 5,  { 0x8e, 0x94 }, -1 },
        { "digest list: 0xff in the version",      1, 14, { 0xff },       -1 },
        { "digest list: lone continuation byte",   1, 13, { 0xae },       -1 },
        { "SysEx entry: sequence cut at the end",  0, 20, { 0xe2 },       v221 },
        { "other entry: lead byte before ASCII",   2, 0,  { 0xc3 },       v221 },
    };

    for (const auto& row : rows)
    {
        // A fresh copy per row, so each row alters exactly one name and the others stay valid.
        auto archive = good;
        // A ZIP central-directory record has 46 fixed bytes before the file name, so this points
        // at the first byte of the chosen entry's name.
        auto* name = static_cast<juce::uint8*> (archive.getData()) + centralDirectoryRecords (archive)[row.entry] + 46;

        // The bytes overwrite the name in place; the recorded name length is left alone, so the
        // directory stays well formed.
        for (size_t i = 0; i < row.bytes.size(); ++i)
            name[row.at + i] = row.bytes[i];

        // Only a broken digest-list name makes the package fail; a malformed SysEx or other name
        // leaves the version intact.
        EXPECT_EQ (check (archive), row.expected) << row.what;
    }
}

TEST (FirmwarePackageCheck, WorksOnFileStreamsAndCanBeRepeated)
{
    TestSupport::TemporaryFolder temp;
    // write returns the file it wrote, so the package can be read back through a real file stream
    // rather than a memory one.
    const auto file = write (temp.folder.getChildFile ("p.kpf"), package ("2.2.1"));

    auto stream = file.createInputStream();
    ASSERT_NE (stream, nullptr);
    EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (*stream), v221);
    // A second check on the same stream, already read to its end by the first, must give the same
    // result, so the check does not depend on where an earlier read left the stream.
    EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (*stream), v221);
}

//==================================================================================================
TEST (FirmwarePackageSearch, FolderGivesOnlyPackageFilesLyingDirectlyInIt)
{
    TestSupport::TemporaryFolder temp;
    const auto folder = temp.folder;
    // Of these, only upper.KPF and .hidden.kpf may be listed: the extension is matched regardless
    // of case, hidden files count, sub-folders, .zip files, non-archives and a folder named like a
    // package are all passed over.
    write (folder.getChildFile ("upper.KPF"), package ("1.0.0"));
    write (folder.getChildFile (".hidden.kpf"), package ("1.1.0"));
    write (folder.getChildFile ("sub/deeper.kpf"), package ("1.2.0"));
    write (folder.getChildFile ("other.zip"), package ("1.3.0"));
    write (folder.getChildFile ("broken.kpf"), executableBytes (1000));
    folder.getChildFile ("folder.kpf").createDirectory();
    write (folder.getChildFile ("folder.kpf/inside.kpf"), package ("1.4.0"));

    FirmwareUpdater::CheckedPackages found;
    // Found packages are added to the map passed in, keyed by version integer, so several calls
    // can collect into one map.
    FirmwareUpdater::findFirmwareStreams (folder, found);

    std::vector<int> versions;
    for (auto& f : found)
        versions.push_back (f.first);

    // The map is ordered by key, so the versions come out ascending: these are the integers of
    // 1.0.0 and 1.1.0.
    EXPECT_EQ (versions, (std::vector<int> { 1000099, 1010099 }));
    EXPECT_EQ (fileOf (found[1000099]), folder.getChildFile ("upper.KPF"));
}

TEST (FirmwarePackageSearch, PathNamingAPackageFileIsAddedWhateverItsExtension)
{
    TestSupport::TemporaryFolder temp;
    // A path naming a file is checked as a package directly; its .bin extension does not matter
    // here, unlike in a folder search.
    const auto file = write (temp.folder.getChildFile ("firmware.bin"), package ("2.2.1"));

    FirmwareUpdater::CheckedPackages found;
    // The file path itself is passed, not its folder.
    FirmwareUpdater::findFirmwareStreams (file, found);

    ASSERT_EQ (found.size(), 1u);
    EXPECT_EQ (fileOf (found[v221]), file);

    // What was checked is kept: the digest of its one SysEx entry, by name.
    ASSERT_EQ (found[v221].digests.size(), 1u);
    // The digest is keyed by the SysEx entry's name inside the archive, not by the package file's
    // name.
    EXPECT_EQ (found[v221].digests.begin()->first, "tessaril-fw-2.2.1.syx");
}

TEST (FirmwarePackageSearch, MissingOrInvalidPathsGiveNothing)
{
    TestSupport::TemporaryFolder temp;
    // A .kpf file holding plain text, so the extension matches but the check fails.
    const auto invalid = write (temp.folder.getChildFile ("x.kpf"), text ("no zip"));

    FirmwareUpdater::CheckedPackages found;
    FirmwareUpdater::findFirmwareStreams (temp.folder.getChildFile ("missing"), found);
    FirmwareUpdater::findFirmwareStreams (invalid, found);
    // A default File is accepted as a path and yields nothing.
    FirmwareUpdater::findFirmwareStreams (juce::File(), found);

    EXPECT_TRUE (found.empty());
}

TEST (FirmwarePackageSearch, LaterPackageOfTheSameVersionReplacesTheEarlier)
{
    TestSupport::TemporaryFolder temp;
    // The second package argument gives the two packages different contents while keeping the same
    // version.
    const auto first = write (temp.folder.getChildFile ("a/one.kpf"), package ("2.2.1", 1));
    // Same version integer, written with its fourth part 99.
    const auto second = write (temp.folder.getChildFile ("b/two.kpf"), package ("2.2.1p99", 2));

    FirmwareUpdater::CheckedPackages found;
    // Each call searches only one folder, so the first package is the one held after it.
    FirmwareUpdater::findFirmwareStreams (first.getParentDirectory(), found);
    ASSERT_EQ (fileOf (found[v221]), first);

    // The second call finds a package with the same version integer and replaces the map entry,
    // leaving one package.
    FirmwareUpdater::findFirmwareStreams (second.getParentDirectory(), found);
    ASSERT_EQ (found.size(), 1u);
    EXPECT_EQ (fileOf (found[v221]), second);
}

//==================================================================================================
namespace
{
    /** An engine with no state machine whose packages come from folders only. */
    struct EngineWithFolders
    {
        // Builds an engine from an empty definitions text, so it has no state machine and its
        // packages come only from the given folders.
        explicit EngineWithFolders (const juce::StringArray& folders)
        {
            // A small file without archive stands for the executable.
            FirmwareUpdater::setApplicationFileForTesting (write (temp.folder.getChildFile ("program"), executableBytes (1000)));
            // A local copy is passed, so the caller's array is left exactly as given.
            auto searchFolders = folders;
            engine = std::make_unique<FirmwareUpdater> (juce::String ("<FirmwareUpdaters/>"), "Tessaril", false, nullptr, searchFolders);
        }

        // The engine is released before the application-file hook is cleared, the reverse of the
        // order in which the constructor set them up.
        ~EngineWithFolders()
        {
            engine.reset();
            FirmwareUpdater::setApplicationFileForTesting ({});
        }

        TestSupport::TemporaryFolder temp;
        std::unique_ptr<FirmwareUpdater> engine;
    };
}

TEST (FirmwarePackageSelection, ListsVersionsInAscendingOrder)
{
    TestSupport::TemporaryFolder packages;
    // Written so that numeric order (2.2.1 before 2.10.0) differs from text order, and a p version
    // sits next to its plain release.
    write (packages.folder.getChildFile ("a.kpf"), package ("2.10.0"));
    write (packages.folder.getChildFile ("b.kpf"), package ("2.2.1"));
    write (packages.folder.getChildFile ("c.kpf"), package ("2.2.1p3"));
    write (packages.folder.getChildFile ("d.kpf"), package ("1.0.0"));

    EngineWithFolders fixture (juce::StringArray { packages.folder.getFullPathName() });
    auto& engine = *fixture.engine;

    // 2.2.1p3 lists before 2.2.1 because its integer is smaller (2020103 against 2020199); 2.10.0
    // comes last because ordering is by integer, not text.
    EXPECT_EQ (engine.getAvailableFirmwares(), juce::StringArray ({ "1.0.0", "2.2.1p3", "2.2.1", "2.10.0" }));
    EXPECT_EQ (engine.getLatestAvailableFirmware(), "2.10.0");
}

TEST (FirmwarePackageSelection, NothingFoundGivesEmptyListAndText)
{
    TestSupport::TemporaryFolder empty;
    // One folder is empty and the other does not exist; neither adds a package.
    EngineWithFolders fixture (juce::StringArray { empty.folder.getFullPathName(), empty.folder.getChildFile ("missing").getFullPathName() });
    auto& engine = *fixture.engine;

    EXPECT_TRUE (engine.getAvailableFirmwares().isEmpty());
    EXPECT_EQ (engine.getLatestAvailableFirmware(), juce::String());
    // With no packages, even an empty version text selects nothing and the selection stays null.
    EXPECT_FALSE (engine.selectFirmware (""));
    EXPECT_EQ (engine._selectedFirmware, nullptr);
}

TEST (FirmwarePackageSelection, SelectsByVersionIntegerAndKeepsTheTextAsPassed)
{
    TestSupport::TemporaryFolder packages;
    const auto file221 = write (packages.folder.getChildFile ("a.kpf"), package ("2.2.1"));
    const auto file100 = write (packages.folder.getChildFile ("b.kpf"), package ("1.0.0"));

    EngineWithFolders fixture (juce::StringArray { packages.folder.getFullPathName() });
    auto& engine = *fixture.engine;

    EXPECT_EQ (engine._selectedFirmware, nullptr);
    EXPECT_EQ (engine._selectedVersion, juce::String());

    // Matching is by version integer: "2.2.1p99" gives the same integer as 2.2.1, so that package
    // is selected while the text is kept as passed.
    EXPECT_TRUE (engine.selectFirmware ("2.2.1p99"));
    EXPECT_EQ (fileOf (engine._selectedFirmware), file221);
    EXPECT_EQ (engine._selectedVersion, "2.2.1p99");

    // A version with no package returns false and leaves the previous selection and its text
    // untouched.
    EXPECT_FALSE (engine.selectFirmware ("2.2.2"));
    EXPECT_EQ (fileOf (engine._selectedFirmware), file221);
    EXPECT_EQ (engine._selectedVersion, "2.2.1p99");

    // "1.0" gives the same integer as 1.0.0, so it selects that package.
    EXPECT_TRUE (engine.selectFirmware ("1.0"));
    EXPECT_EQ (fileOf (engine._selectedFirmware), file100);
    EXPECT_EQ (engine._selectedVersion, "1.0");
}

TEST (FirmwarePackageSelection, SearchFoldersAreTakenInTheirOrder)
{
    TestSupport::TemporaryFolder first, second;
    write (first.folder.getChildFile ("p.kpf"), package ("2.2.1", 1));
    const auto later = write (second.folder.getChildFile ("p.kpf"), package ("2.2.1", 2));
    // A file in a sub-folder that a folder search would not enter; it is only found because its
    // own path is one of the search paths.
    const auto direct = write (second.folder.getChildFile ("sub/direct.pkg"), package ("3.0.0"));

    EngineWithFolders fixture (juce::StringArray { first.folder.getFullPathName(), second.folder.getFullPathName(), direct.getFullPathName() });
    auto& engine = *fixture.engine;

    // The two 2.2.1 packages collapse into one entry, so only two versions are listed.
    EXPECT_EQ (engine.getAvailableFirmwares(), juce::StringArray ({ "2.2.1", "3.0.0" }));
    // Folders are searched in the order given, so the package in the second folder replaces the
    // one found first.
    EXPECT_EQ (fileOf (engine._firmwares[v221]), later);
    // 3000099 is the integer of 3.0.0, whose only source is the file named directly.
    EXPECT_EQ (fileOf (engine._firmwares[3000099]), direct);
}

//==================================================================================================
namespace
{
    /** The program log in a HOME of the test's own, for the lines of the package search. */
    struct LogInTemporaryHome
    {
        LogInTemporaryHome()
        {
            // The current HOME is saved so the destructor can restore it; if HOME was unset,
            // previousHome stays empty.
            if (const char* current = std::getenv ("HOME"))
                previousHome = current;
            // HOME is changed before the log is opened, so the log file lands in this test's own
            // folder.
            TestPlatform::setEnvironment ("HOME", home.folder.getFullPathName().toStdString());
            // The log is opened after HOME points at the temporary folder, so its file is created
            // there.
            kpr_openLog();
        }

        ~LogInTemporaryHome()
        {
            // The log is closed before HOME is restored, and before the members are destroyed, so
            // the file is no longer open when its folder goes.
            kpr_closeLog();
            TestPlatform::setEnvironment ("HOME", previousHome);
        }

        // Reads the whole log file as it stands, including lines from before this fixture on
        // systems where the log ignores HOME.
        juce::String text() const   { return kpr_logFile().loadFileAsString(); }

        TestSupport::TemporaryFolder home;
        std::string previousHome;
    };

    /** An engine with the compiled-in machines whose packages come from folders only. */
    struct EngineWithTessarilMachine
    {
        // Same setup as EngineWithFolders, but with the compiled-in definitions, so the engine has
        // the Tessaril machine and knows which SysEx name that machine sends.
        explicit EngineWithTessarilMachine (const juce::StringArray& folders)
        {
            FirmwareUpdater::setApplicationFileForTesting (write (temp.folder.getChildFile ("program"), executableBytes (1000)));
            auto searchFolders = folders;
            // The compiled-in definitions text replaces the empty one, which is what gives the
            // engine a machine.
            engine = std::make_unique<FirmwareUpdater> (CompiledInDefinitions::getText(), "Tessaril", false, nullptr, searchFolders);
        }

        ~EngineWithTessarilMachine()
        {
            // As in EngineWithFolders, the engine goes before the hook is cleared, and temp
            // outlives both.
            engine.reset();
            FirmwareUpdater::setApplicationFileForTesting ({});
        }

        TestSupport::TemporaryFolder temp;
        std::unique_ptr<FirmwareUpdater> engine;
    };

    /** A package whose digest list names version but whose one SysEx entry is entryName. */
    juce::MemoryBlock mislabelledPackage (const juce::String& version, const juce::String& entryName)
    {
        // The digest line matches the content under entryName, so the package passes the check;
        // only the SysEx name disagrees with the version in the digest list's name.
        const auto content = sysEx (2000, 11);
        return zip ({ { entryName, content, 6 },
                      { "tessaril-fw-" + version + ".sha", text (digestLine (content, entryName)) } });
    }
}

TEST (FirmwarePackageSelection, DefaultIsTheNewestPackageHoldingWhatTheMachineSends)
{
    LogInTemporaryHome log;
    TestSupport::TemporaryFolder packages;
    // A 2.3.0 package whose only image is named for 2.2.1, so it lacks the file the machine
    // expects for 2.3.0.
    const auto mislabelled = write (packages.folder.getChildFile ("tessaril-fw-2.3.0.kpf"),
                                    mislabelledPackage ("2.3.0", "tessaril-fw-2.2.1.syx"));
    write (packages.folder.getChildFile ("tessaril-fw-2.2.1.kpf"), package ("2.2.1"));
    write (packages.folder.getChildFile ("tessaril-fw-2.1.0.kpf"), package ("2.1.0"));

    EngineWithTessarilMachine fixture (juce::StringArray { packages.folder.getFullPathName() });
    auto& engine = *fixture.engine;

    // Still listed, and still the newest; but not what is selected unless the user chooses it.
    EXPECT_EQ (engine.getAvailableFirmwares(), juce::StringArray ({ "2.1.0", "2.2.1", "2.3.0" }));
    EXPECT_EQ (engine.getLatestAvailableFirmware(), "2.3.0");
    // The default skips 2.3.0, whose package lacks tessaril-fw-2.3.0.syx, and falls back to the
    // newest package that holds its own version's file.
    EXPECT_EQ (engine.getDefaultFirmware(), "2.2.1");
    EXPECT_TRUE (log.text().contains ("Package '" + mislabelled.getFullPathName() + "' of version 2.3.0 holds no 'tessaril-fw-2.3.0.syx'"))
        << log.text();
    // The first and last index agree only if the phrase occurs once, so the two good packages
    // produce no such line.
    EXPECT_EQ (log.text().indexOf ("holds no"), log.text().lastIndexOf ("holds no")) << "only the mislabelled one";
}

TEST (FirmwarePackageSelection, DefaultIsTheNewestWhenNoPackageHoldsWhatTheMachineSends)
{
    TestSupport::TemporaryFolder packages;
    write (packages.folder.getChildFile ("a.kpf"), mislabelledPackage ("2.3.0", "tessaril-fw-2.2.1.syx"));
    write (packages.folder.getChildFile ("b.kpf"), mislabelledPackage ("2.2.0", "firmware.syx"));

    EngineWithTessarilMachine withMachine (juce::StringArray { packages.folder.getFullPathName() });
    // Neither package holds its own version's SysEx, so the default falls back to the newest
    // listed, 2.3.0.
    EXPECT_EQ (withMachine.engine->getDefaultFirmware(), "2.3.0");

    // Without a machine nothing is needed: the newest.
    EngineWithFolders withoutMachine (juce::StringArray { packages.folder.getFullPathName() });
    // Without definitions no SysEx name is required, so the newest is the default at once.
    EXPECT_EQ (withoutMachine.engine->getDefaultFirmware(), "2.3.0");

    TestSupport::TemporaryFolder empty;
    EngineWithTessarilMachine nothing (juce::StringArray { empty.folder.getFullPathName() });
    // With no packages at all the default is an empty text.
    EXPECT_EQ (nothing.engine->getDefaultFirmware(), juce::String());
}

TEST (FirmwarePackageSelection, TheFilesOfTheLastPackagesSelectedStayHeld)
{
    // One package more than the files held: the one selected longest ago is let go.
    constexpr int count = (int) FirmwareUpdater::HeldPackageFiles::maxFiles + 1;
    // Gives 1.0.0, 1.1.0 and so on, so each index has its own version and package.
    const auto versionOf = [] (int i) { return "1." + juce::String (i) + ".0"; };

    TestSupport::TemporaryFolder packages;
    std::vector<juce::File> files;
    for (int i = 0; i < count; ++i)
        files.push_back (write (packages.folder.getChildFile ("p" + juce::String (i) + ".kpf"), package (versionOf (i), i)));

    EngineWithFolders fixture (juce::StringArray { packages.folder.getFullPathName() });
    auto& engine = *fixture.engine;

    // Selects package i and reads its SysEx image through the file the engine holds for the
    // selection; the read reports success and fills image or problem.
    const auto selectAndRead = [&] (int i, juce::MemoryBlock& image, juce::String& problem)
    {
        EXPECT_TRUE (engine.selectFirmware (versionOf (i)));
        return engine.readCheckedImage (engine.getSelection(), "tessaril-fw-" + versionOf (i) + ".syx", image, problem);
    };

    // Package 0 first and again last: selecting it again keeps its place among the held files.
    for (int i : { 0, 1, 0 })
        ASSERT_TRUE (engine.selectFirmware (versionOf (i)));
    // After 0, 1, 0 and then 2 up to count - 1, count distinct packages have been selected;
    // ordered by last selection they run 1, 0, 2 … count - 1, so 1 is the oldest and the one let
    // go.
    for (int i = 2; i < count; ++i)
        ASSERT_TRUE (engine.selectFirmware (versionOf (i)));

    // With the files deleted, only packages whose files the engine still holds can be read.
    for (const auto& file : files)
        ASSERT_TRUE (file.deleteFile());

    juce::MemoryBlock image;
    juce::String problem;

    // Every held package still gives its checked image, selected in any order; selecting one
    // again keeps the file it holds.
    for (int i : { 0, 5, 2, count - 1, 0 })
    {
        // The index appears in any failure message from this iteration.
        SCOPED_TRACE (i);
        EXPECT_TRUE (selectAndRead (i, image, problem)) << problem;
        // The bytes read must be exactly the image the package was written with.
        EXPECT_EQ (image, sysEx (2000, i));
    }

    // Package 1, selected longest ago, was let go: deleted since, it cannot be read when selected again.
    EXPECT_FALSE (selectAndRead (1, image, problem));
    // The problem text names the cause, and the image is left empty.
    EXPECT_TRUE (problem.contains ("can no longer be read")) << problem;
    EXPECT_TRUE (image.isEmpty());
    // The held set never grows past its limit, even after all these selections.
    EXPECT_LE (engine._heldPackageFiles.size(), FirmwareUpdater::HeldPackageFiles::maxFiles);
}

TEST (FirmwarePackageSearch, EachPackageNotTakenIsLoggedWithItsReason)
{
    LogInTemporaryHome log;
    TestSupport::TemporaryFolder temp;
    const auto folder = temp.folder;

    auto truncated = package ("1.1.0");
    // Removing the last 30 bytes cuts off the ZIP end record, so the reason below is the same as
    // for plain text.
    truncated.setSize (truncated.getSize() - 30);   // the end record cut off

    struct Row { const char* file; juce::MemoryBlock bytes; const char* reason; };
    const Row rows[] =
    {
        { "mismatch.kpf",   zip ({ { syxName, sysEx (500, 8) }, { shaName, text (digestLine (firmware, syxName)) } }),
                            "digest mismatch for 'tessaril-fw-2.2.1.syx'" },
        { "unlisted.kpf",   zip ({ { syxName, firmware }, { shaName, text ("nothing") } }),
                            "'tessaril-fw-2.2.1.syx' is not in the digest list" },
        { "truncated.kpf",  truncated, "(not a ZIP archive, or truncated)" },
        { "foreign.kpf",    text ("just some text that is no archive"), "(not a ZIP archive, or truncated)" },
        { "nolist.kpf",     zip ({ { syxName, firmware } }), "no digest list" },
        { "noversion.kpf",  zip ({ { "tessaril.sha", text ("") } }), "no version in the digest list's name 'tessaril.sha'" },
        { "p1-first.kpf",   package ("1.0.0", 1), "has the same version 1.0.0" },
        { "p2-later.kpf",   package ("1.0.0", 2), nullptr },
    };

    for (const auto& row : rows)
        write (folder.getChildFile (row.file), row.bytes);

    FirmwareUpdater::CheckedPackages found;
    FirmwareUpdater::findFirmwareStreams (folder, found);
    // A path that does not exist must add nothing and write no line.
    FirmwareUpdater::findFirmwareStreams (folder.getChildFile ("missing"), found);
    // Only one package survives: the kept 1.0.0.
    ASSERT_EQ (found.size(), 1u);

    const auto lines = juce::StringArray::fromLines (log.text());

    for (const auto& row : rows)
    {
        // Each file's lines are found by its quoted full path, so a row only sees its own lines.
        const auto path = folder.getChildFile (row.file).getFullPathName();
        juce::StringArray mentions;
        for (const auto& line : lines)
            if (line.contains ("Package '" + path + "'"))
                mentions.add (line);

        if (row.reason == nullptr)
        {
            EXPECT_TRUE (mentions.isEmpty()) << row.file << ": " << mentions.joinIntoString ("|");
            continue;
        }

        // Exactly one line per refused package; the whole log is printed when the count differs.
        ASSERT_EQ (mentions.size(), 1) << row.file << "\n" << log.text();
        EXPECT_TRUE (mentions[0].contains ("not taken: ")) << mentions[0];
        EXPECT_TRUE (mentions[0].contains (row.reason)) << mentions[0];
    }

    // The missing folder's name appears in no line, so a nonexistent search path is skipped
    // without a log entry.
    EXPECT_FALSE (log.text().contains ("missing")) << "a search folder that does not exist is no package";
}

//==================================================================================================
namespace
{
    /** The lines of the package search in a log, without their time. */
    juce::StringArray searchLines (const juce::String& log)
    {
        // Keeps only the search's "Package" and "Folder" lines, with the time prefix removed, so
        // they can be compared with fixed text.
        juce::StringArray lines;

        for (const auto& line : juce::StringArray::fromLines (log))
        {
            // Each log line carries its time before the first " - "; everything after it is the
            // message.
            const auto text = line.fromFirstOccurrenceOf (" - ", false, false);

            if (text.startsWith ("Package ") || text.startsWith ("Folder "))
                lines.add (text);
        }

        return lines;
    }

    /** Runs work on a thread of its own on which file permissions hold as they do for a user, and
        returns empty; where they cannot be made to hold, runs nothing and says why. Root passes
        every file permission by two capabilities, and Linux keeps capabilities per thread: the
        thread drops them for good and ends with the work, the rest of the process keeps them. */
    std::string withFilePermissionsHeld (const std::function<void()>& work)
    {
       #if defined (_WIN32)
        // On Windows the denying rows are not compiled, so the work runs as is.
        work();   // no file here is denied: the rows that deny one are POSIX rows
        return {};
       #else
        // A process that is not root is already bound by file permissions, so nothing needs to be
        // dropped.
        if (::geteuid() != 0)
        {
            work();
            return {};
        }

       #if defined (__linux__)
        std::string problem;

        // The capabilities are dropped on a new thread that is joined at once, so problem is only
        // read after that thread has finished.
        std::thread ([&]
        {
            // Version 3 of the capability interface, with pid 0 for the calling thread; data holds
            // the words that version uses.
            __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
            __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};

            // The current sets are read first, so the capset below changes only these two bits.
            if (::syscall (SYS_capget, &header, data) != 0)
            {
                problem = "capget failed";
                return;
            }

            // These two capabilities let root bypass read, write and search checks on files and
            // folders.
            for (const unsigned capability : { (unsigned) CAP_DAC_OVERRIDE, (unsigned) CAP_DAC_READ_SEARCH })
            {
                // A capability number picks a word by dividing by 32 and a bit by the remainder;
                // clearing permitted as well as effective means the thread cannot take them back.
                data[capability / 32].effective &= ~(1u << (capability % 32));
                data[capability / 32].permitted &= ~(1u << (capability % 32));
            }

            if (::syscall (SYS_capset, &header, data) != 0)
            {
                problem = "capset failed";
                return;
            }

            // The work runs on the thread whose capabilities were dropped, so its file reads meet
            // the permissions that were set.
            work();
        }).join();

        return problem;
       #else
        // Root on a POSIX system other than Linux: nothing is run, and the caller skips with this
        // reason.
        return "root passes every file permission, and this system cannot take that from one thread";
       #endif
       #endif
    }
}

TEST (FirmwarePackageSearch, EachPathIsLoggedAsItIsAndEachFolderIsSearchedOnce)
{
    // Each row makes its files in a fresh folder and gives the search paths, then says the lines
    // that the search logs (exactly, in order) and the versions it lists.
    using Paths = std::function<juce::StringArray (const juce::File& folder)>;
    // arrange creates a row's files and returns the search paths; lines gives the expected search
    // lines in order; versions is the list the engine must end with.
    struct Row { const char* what; Paths arrange; Paths lines; juce::StringArray versions; };

    // Files whose permissions were removed, collected so they can be opened again after the row.
    std::vector<juce::File> denied;
    // The full path of a child of folder, used to build both the search paths and the expected log
    // text.
    const auto at = [] (const juce::File& folder, const char* name) { return folder.getChildFile (name).getFullPathName(); };

   #if ! defined (_WIN32)
    // Mode 0 removes all permission from the file or folder; it is recorded so the row can restore
    // it.
    const auto deny = [&] (const juce::File& file)
    {
        denied.push_back (file);
        EXPECT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);
    };

    // The target is stored as given, so a relative target such as "b.kpf" appears in the log
    // exactly as written.
    const auto link = [] (const juce::String& target, const juce::File& linkFile)
    {
        EXPECT_EQ (::symlink (target.toRawUTF8(), linkFile.getFullPathName().toRawUTF8()), 0);
    };
   #endif

    // Rows that deny access or make links exist only outside Windows; the two plain rows run
    // everywhere.
    const Row rows[] =
    {
       #if ! defined (_WIN32)
        { "a folder that cannot be read",
          [&] (const juce::File& f) { write (f.getChildFile ("locked/p.kpf"), package ("2.2.1"));
                                      deny (f.getChildFile ("locked"));
                                      return juce::StringArray { at (f, "locked") }; },
          [&] (const juce::File& f) { return juce::StringArray { "Folder '" + at (f, "locked") + "' not searched: cannot be read: permission denied" }; },
          {} },
        { "a package that cannot be read",
          [&] (const juce::File& f) { deny (write (f.getChildFile ("a.kpf"), package ("2.2.1")));
                                      write (f.getChildFile ("b.kpf"), package ("1.0.0"));
                                      return juce::StringArray { f.getFullPathName() }; },
          [&] (const juce::File& f) { return juce::StringArray { "Package '" + at (f, "a.kpf") + "' not taken: cannot be read: permission denied" }; },
          { "1.0.0" } },
        { "a link to nothing",
          [&] (const juce::File& f) { link (at (f, "gone.kpf"), f.getChildFile ("p.kpf"));
                                      return juce::StringArray { f.getFullPathName() }; },
          [&] (const juce::File& f) { return juce::StringArray { "Package '" + at (f, "p.kpf") + "' not taken: broken link to '" + at (f, "gone.kpf") + "'" }; },
          {} },
        { "links in a loop",
          [&] (const juce::File& f) { link ("b.kpf", f.getChildFile ("a.kpf"));
                                      link ("a.kpf", f.getChildFile ("b.kpf"));
                                      return juce::StringArray { f.getFullPathName() }; },
          [&] (const juce::File& f) { return juce::StringArray {
              "Package '" + at (f, "a.kpf") + "' not taken: broken link to 'b.kpf' (too many levels of symbolic links)",
              "Package '" + at (f, "b.kpf") + "' not taken: broken link to 'a.kpf' (too many levels of symbolic links)" }; },
          {} },
        { "the same folder, the second time through a link",
          [&] (const juce::File& f) { write (f.getChildFile ("desktop/p.kpf"), package ("2.2.1"));
                                      write (f.getChildFile ("desktop/bad.kpf"), text ("no zip"));
                                      link (at (f, "desktop"), f.getChildFile ("program"));
                                      return juce::StringArray { at (f, "desktop"), at (f, "program") }; },
          [&] (const juce::File& f) { return juce::StringArray { "Package '" + at (f, "desktop/bad.kpf")
                                                                 + "' not taken: no ZIP end record at its end (not a ZIP archive, or truncated)" }; },
          { "2.2.1" } },
       #endif
        // The program started from the Desktop: its own folder and the Desktop are one folder.
        { "the same folder twice",
          [&] (const juce::File& f) { write (f.getChildFile ("p.kpf"), package ("2.2.1"));
                                      write (f.getChildFile ("bad.kpf"), text ("no zip"));
                                      return juce::StringArray { f.getFullPathName(), f.getFullPathName() }; },
          [&] (const juce::File& f) { return juce::StringArray { "Package '" + at (f, "bad.kpf")
                                                                 + "' not taken: no ZIP end record at its end (not a ZIP archive, or truncated)" }; },
          { "2.2.1" } },
        { "a package named by itself and found in its folder",
          [&] (const juce::File& f) { write (f.getChildFile ("p.kpf"), package ("2.2.1"));
                                      return juce::StringArray { at (f, "p.kpf"), f.getFullPathName() }; },
          [&] (const juce::File&) { return juce::StringArray(); },
          { "2.2.1" } },
    };

    // Each row gets a fresh folder, a fresh log and a fresh engine.
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        TestSupport::TemporaryFolder temp;
        // The log is opened only after the folder, so it is closed and HOME restored before the
        // folder is removed.
        LogInTemporaryHome log;
        // Only this row's lines: on Windows the log lies in the application-data folder, which
        // does not follow HOME, so the rows before it wrote to the same file.
        const auto before = log.text().length();
        // The files are made before the engine exists, so what it reads while being built already
        // includes them.
        const auto folders = row.arrange (temp.folder);
        std::unique_ptr<EngineWithFolders> fixture;

        // The engine is built in the work, so whatever it reads while being constructed meets the
        // denied files as a user would.
        const auto problem = withFilePermissionsHeld ([&] { fixture = std::make_unique<EngineWithFolders> (folders); });

       #if ! defined (_WIN32)
        // Permissions are restored before anything can skip, so the temporary folder can still be
        // removed.
        for (const auto& file : denied)   // so that the folder can be removed by a user too
            ::chmod (file.getFullPathName().toRawUTF8(), 0700);
       #endif
        // Cleared so the next row starts with no denied files recorded.
        denied.clear();

        // The skip comes only after the permissions are restored, so a skipped row leaves
        // removable files behind.
        if (! problem.empty())
            GTEST_SKIP() << "a file that this process may not read cannot be shown: " << problem;

        // Only the lines written after before are compared, and in order, so repeated or extra
        // lines fail the row.
        EXPECT_EQ (searchLines (log.text().substring (before)).joinIntoString ("\n"), row.lines (temp.folder).joinIntoString ("\n"));
        // Versions are compared as one joined text, so both order and count must match.
        EXPECT_EQ (fixture->engine->getAvailableFirmwares().joinIntoString (" "), row.versions.joinIntoString (" "));
    }
}
