// Hostile files where packages and definitions are looked for: each costs bounded time and
// memory and ends in the usual rejection, never in a hang or a crash.
#include "core/PackageFixtures.h"
#include "TestSupport.h"
#include "updater/FirmwareUpdater.h"
#include "updater/PackageEntryReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#if ! defined (_WIN32)   // pipes, links, sparse files and the descriptor table: the POSIX side
 #include <fcntl.h>
 #include <sys/resource.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

using namespace PackageFixtures;

namespace
{
    // Far above what each case takes (well under a second), far below what it took unbounded.
    constexpr auto generousLimit = std::chrono::seconds (60);

    // The work a check does is judged by the processor time of the thread that runs it: a busy
    // machine keeps a thread waiting, which stretches its wall time but not its work. A sanitizer
    // multiplies the work by ten or so, which the limit leaves room for.
    struct WorkTimer
    {
        double seconds() const   { return TestPlatform::threadCpuSeconds() - start; }

        const double start = TestPlatform::threadCpuSeconds();
    };
    constexpr double workLimitSeconds = 60.0;

    int versionOf (const juce::MemoryBlock& packageBytes)
    {
        juce::MemoryInputStream stream (packageBytes, false);
        return FirmwareUpdater::checkFirmwareFile (stream);
    }

    FirmwareUpdater::CheckedPackages searchFolder (const juce::File& folder)
    {
        FirmwareUpdater::CheckedPackages found;
        FirmwareUpdater::findFirmwareStreams (folder, found);
        return found;
    }

#if ! defined (_WIN32)
    int openFileDescriptors()
    {
        return juce::File ("/proc/self/fd").getNumberOfChildFiles (juce::File::findFilesAndDirectories);
    }

    long peakResidentMiB()
    {
        rusage usage {};
        getrusage (RUSAGE_SELF, &usage);
        return usage.ru_maxrss / 1024;
    }
#endif

    /** A package in memory that counts the bytes read from it: the work of a check that does not
        depend on the machine's speed. */
    struct CountingStream final : juce::InputStream
    {
        explicit CountingStream (const juce::MemoryBlock& bytes) : inner (bytes, false) {}

        juce::int64 getTotalLength() override           { return inner.getTotalLength(); }
        bool isExhausted() override                      { return inner.isExhausted(); }
        juce::int64 getPosition() override               { return inner.getPosition(); }
        bool setPosition (juce::int64 position) override { return inner.setPosition (position); }

        int read (void* destination, int bytes) override
        {
            const auto got = inner.read (destination, bytes);
            bytesRead += got > 0 ? got : 0;
            return got;
        }

        juce::MemoryInputStream inner;
        juce::int64 bytesRead = 0;
    };

    /** The archive of one deflated entry, its directory record repeated count times under names
        that differ in their last digits before ".syx": every record points at the same block. */
    juce::MemoryBlock sharedBlockArchive (size_t inflatedBytes, int count)
    {
        const auto single = zip ({ { "bomb00.syx", compressibleSysEx (inflatedBytes), 9 } });
        const auto record = centralDirectoryRecords (single)[0];
        const auto end = single.getSize() - 22;
        const auto recordBytes = end - record;

        juce::MemoryOutputStream out;
        out.write (single.getData(), record);

        for (int i = 0; i < count; ++i)
        {
            juce::MemoryBlock copy (static_cast<const char*> (single.getData()) + record, recordBytes);
            auto* name = static_cast<char*> (copy.getData()) + 46;
            name[4] = (char) ('0' + (i / 10) % 10);
            name[5] = (char) ('0' + i % 10);
            out.write (copy.getData(), copy.getSize());
        }

        juce::MemoryBlock endRecord (static_cast<const char*> (single.getData()) + end, 22);
        auto* e = static_cast<juce::uint8*> (endRecord.getData());
        e[8] = e[10] = (juce::uint8) count;
        e[9] = e[11] = 0;
        writeLE32 (endRecord, 12, (juce::uint32) (recordBytes * (size_t) count));
        out.write (endRecord.getData(), endRecord.getSize());
        return out.getMemoryBlock();
    }
}

//==================================================================================================
#if ! defined (_WIN32)
TEST (HostilePackageFiles, ANamedPipeIsNoPackageAndIsNeverOpened)
{
    TestSupport::TemporaryFolder temp;
    const auto pipe = temp.folder.getChildFile ("x.kpf");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    write (temp.folder.getChildFile ("p.kpf"), package ("2.2.1"));

    auto search = std::async (std::launch::async, [&] { return searchFolder (temp.folder); });

    if (search.wait_for (generousLimit) != std::future_status::ready)
    {
        // Blocked in open(): a writer lets it go, so that the test fails instead of hanging.
        const auto writer = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY);
        ::close (writer);
        FAIL() << "the search blocked on the pipe";
    }

    const auto found = search.get();
    ASSERT_EQ (found.size(), 1u);
    EXPECT_EQ (found.begin()->second.file, temp.folder.getChildFile ("p.kpf"));
}
#endif

#if ! defined (_WIN32)
TEST (HostilePackageFiles, ALinkToAPackageFileIsAPackage)
{
    TestSupport::TemporaryFolder temp, desktop;
    const auto target = write (temp.folder.getChildFile ("real.bin"), package ("2.2.1"));
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(),
                          desktop.folder.getChildFile ("linked.kpf").getFullPathName().toRawUTF8()), 0);

    EXPECT_EQ (searchFolder (desktop.folder).size(), 1u);
}
#endif

#if ! defined (_WIN32)
TEST (HostilePackageFiles, OnlyTheFilesOfTheLastPackagesSelectedStayOpen)
{
    // 1,100 packages exceed the usual limit of 1,024 open files (256 for programs on macOS).
    TestSupport::TemporaryFolder temp, home;
    constexpr int count = 1100;

    for (int i = 0; i < count; ++i)
        write (temp.folder.getChildFile ("p" + juce::String (i) + ".kpf"),
               package ("1." + juce::String (i / 100) + "." + juce::String (i % 100), i, 64));

    FirmwareUpdater::setApplicationFileForTesting (write (home.folder.getChildFile ("program"), executableBytes (1000)));
    const auto before = openFileDescriptors();

    {
        juce::StringArray folders { temp.folder.getFullPathName() };
        FirmwareUpdater engine (juce::String ("<FirmwareUpdaters/>"), "Tessaril", false, nullptr, folders);

        EXPECT_EQ (engine.getAvailableFirmwares().size(), count);
        EXPECT_LE (openFileDescriptors(), before + 8);
        const auto collected = openFileDescriptors();

        // The files of the packages selected last are held open, never more than the bound
        // however many are selected.
        const auto versions = engine.getAvailableFirmwares();
        ASSERT_TRUE (engine.selectFirmware (engine.getLatestAvailableFirmware()));
        EXPECT_EQ (openFileDescriptors(), collected + 1);

        for (int i = 0; i < count; i += 7)
            ASSERT_TRUE (engine.selectFirmware (versions[i]));

        EXPECT_EQ (openFileDescriptors(), collected + (int) FirmwareUpdater::HeldPackageFiles::maxFiles);
        EXPECT_NE (engine.getSelection().file, nullptr);
    }

    EXPECT_EQ (openFileDescriptors(), before) << "the engine holds its files until it ends, then closes them";
    FirmwareUpdater::setApplicationFileForTesting ({});
}
#endif

namespace
{
    /** A package of count small SysEx entries, each listed in its digest list. */
    juce::MemoryBlock packageOfManyEntries (int count)
    {
        juce::ZipFile::Builder builder;
        juce::MemoryOutputStream digests;   // a String grown line by line would itself be quadratic
        const juce::Time time (2020, 0, 1, 12, 0);

        for (int i = 0; i < count; ++i)
        {
            const auto name = "part-" + juce::String (i).paddedLeft ('0', 5) + ".syx";
            const auto content = sysEx (8, i);
            digests << digestLine (content, name);
            builder.addEntry (new juce::MemoryInputStream (content, true), 0, name, time);
        }

        const auto list = digests.getMemoryBlock();
        builder.addEntry (new juce::MemoryInputStream (list, true), 0, "tessaril-fw-2.2.1.sha", time);
        juce::MemoryOutputStream out;
        builder.writeToStream (out, nullptr);
        return out.getMemoryBlock();
    }

    /** The least work of two checks of the package, in seconds, and that it was taken as 2.2.1. */
    double workOfTheCheck (const juce::MemoryBlock& package)
    {
        double least = 0.0;
        for (int run = 0; run < 2; ++run)
        {
            const WorkTimer work;
            EXPECT_EQ (versionOf (package), 2020199);
            least = run == 0 ? work.seconds() : std::min (least, work.seconds());
        }
        return least;
    }
}

TEST (HostilePackageFiles, AFullDigestListOfManyEntriesIsCheckedInOnePass)
{
    // Searching the list from its start once per entry made the work grow with the square of the
    // entries: minutes for 60,000 of them. Ten times the entries must cost about ten times the
    // work, not a hundred: a ratio, so that it holds for any build and any machine.
    const auto few = workOfTheCheck (packageOfManyEntries (6000));
    const auto many = workOfTheCheck (packageOfManyEntries (60000));

    EXPECT_LT (many, workLimitSeconds);
    EXPECT_LT (many, 40.0 * std::max (few, 0.001)) << "6,000 entries: " << few << " s, 60,000: " << many << " s";
}

TEST (HostilePackageFiles, EntriesSharingOneDeflatedBlockAreBoundedTogether)
{
    // 20 records point at one block that inflates to 16 MiB: 320 MiB in all, far beyond what a
    // package may inflate, from a file of a few KiB.
    const auto bomb = sharedBlockArchive ((size_t) PackageEntryReader::maxSysExBytes, 20);
    ASSERT_LT (bomb.getSize(), 64u * 1024);

    // Each record inflated reads the shared block once more: the bound over the whole package
    // stops after four of them (64 MiB), where all twenty would read the block twenty times.
    // Counted rather than timed: inflating 64 MiB takes a minute on a busy machine under a
    // sanitizer, and all 320 MiB only seconds on an idle one.
    CountingStream stream (bomb);
    EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (stream), -1);
    EXPECT_LT (stream.bytesRead, 8 * (juce::int64) bomb.getSize());

    // The same records within the bound are read as usual (and rejected for want of a list).
    EXPECT_EQ (versionOf (sharedBlockArchive (1024, 20)), -1);
}

#if ! defined (_WIN32)
TEST (HostilePackageFiles, AHugeSparseFileIsRejectedWithoutBeingRead)
{
    TestSupport::TemporaryFolder temp;
    const auto huge = temp.folder.getChildFile ("huge.kpf");
    ASSERT_TRUE (huge.create());
    ASSERT_EQ (::truncate (huge.getFullPathName().toRawUTF8(), (off_t) 2 * 1024 * 1024 * 1024), 0);

    // Just over the bound, but a real package: the size alone rules it out.
    auto padded = package ("2.2.1");
    const auto small = write (temp.folder.getChildFile ("big.bin"), padded);
    ASSERT_EQ (::truncate (small.getFullPathName().toRawUTF8(), (off_t) PackageEntryReader::maxPackageBytes + 1), 0);

    const WorkTimer work;
    EXPECT_TRUE (searchFolder (temp.folder).empty());
    EXPECT_TRUE (searchFolder (small).empty());
    EXPECT_LT (work.seconds(), workLimitSeconds);
    EXPECT_LT (peakResidentMiB(), 1024) << "the file was read into memory";
}
#endif

TEST (HostilePackageFiles, APackageFileWithoutAnEndRecordNearItsEndIsNoPackage)
{
    TestSupport::TemporaryFolder temp;
    auto bytes = package ("2.2.1");
    bytes.append (executableBytes (70 * 1024).getData(), 70 * 1024);   // more than any comment
    const auto file = write (temp.folder.getChildFile ("trailing.kpf"), bytes);

    EXPECT_TRUE (searchFolder (file).empty());

    // A package with a short tail is still one: JUCE finds its end record.
    auto shortTail = package ("2.2.1");
    shortTail.append ("tail", 4);
    EXPECT_EQ (searchFolder (write (temp.folder.getChildFile ("tail.kpf"), shortTail)).size(), 1u);
}

//==================================================================================================
namespace
{
    juce::String nested (int depth, const juce::String& open = "<a>", const juce::String& close = "</a>")
    {
        juce::MemoryOutputStream text;
        text << "<FirmwareUpdaters>";
        for (int i = 0; i < depth; ++i) text << open;
        for (int i = 0; i < depth; ++i) text << close;
        text << "</FirmwareUpdaters>";
        return text.toString();
    }

    /** The message of the definitions' rejection, or empty when they were taken. */
    juce::String rejectionOf (const juce::File& definitions)
    {
        juce::StringArray folders;

        try
        {
            FirmwareUpdater engine (definitions, "Tessaril", false, nullptr, folders);
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException& e)
        {
            return e.code == 0 ? e.message : "code " + juce::String (e.code);
        }

        return {};
    }
}

TEST (HostileDefinitions, AbsurdNestingIsRejectedBeforeTheXmlReaderRecurses)
{
    TestSupport::TemporaryFolder temp;
    const auto file = temp.folder.getChildFile ("StateMachines.xml");

    struct Row { const char* what; juce::String text; bool tooDeep; };
    const Row rows[] =
    {
        { "100,000 levels",                nested (100000), true },
        { "just beyond the bound",         nested (FirmwareUpdater::maxDefinitionsDepth), true },
        { "just within the bound",         nested (FirmwareUpdater::maxDefinitionsDepth - 1), false },
        { "empty elements do not nest",    nested (100000, "<a/>", ""), false },
        { "tags inside comments",          "<FirmwareUpdaters><!--" + nested (1000) + "--></FirmwareUpdaters>", false },
        { "tags inside CDATA",             "<FirmwareUpdaters><![CDATA[" + nested (1000) + "]]></FirmwareUpdaters>", false },
        { "'>' inside attribute values",   nested (200, "<a b=\"/>\">"), false },
    };

    for (const auto& row : rows)
    {
        write (file, text (row.text));
        const auto message = rejectionOf (file);

        EXPECT_EQ (message.contains ("nested too deeply"), row.tooDeep) << row.what << ": " << message;

        if (row.tooDeep)
        {
            EXPECT_TRUE (message.endsWith ("The app will quit.")) << row.what << ": " << message;
        }
    }
}

TEST (HostileDefinitions, MarkupThatTheXmlReaderReadsAgainIsRejected)
{
    // JUCE's reader reads an entity's text once more as markup when it starts with "<"; a
    // character reference cut off at its end made it read past that text (found by fuzzing).
    TestSupport::TemporaryFolder temp;
    const auto file = temp.folder.getChildFile ("StateMachines.xml");

    struct Row { const char* what; juce::String text; const char* refusal; };
    const Row rows[] =
    {
        { "the fuzzer's finding, cut down",     "<FirmwareUpdaters><a>&<b>&#x41;</a></FirmwareUpdaters>", "\"&\" right before \"<\"" },
        { "\"&\" before a comment",             "<FirmwareUpdaters>&<!-- x; --></FirmwareUpdaters>",      "\"&\" right before \"<\"" },
        { "joined by taking out an instruction", "<FirmwareUpdaters><a>&<?x?><b>&#x41;</a></FirmwareUpdaters>", "\"&\" right before \"<\"" },
        // Content cannot be told from markup as the reader tells them (an odd quote in a tag is
        // enough), so "&<" is refused wherever it stands, in a comment too.
        { "\"&<\" inside a comment",            "<FirmwareUpdaters><!-- &<b> --></FirmwareUpdaters>",     "\"&\" right before \"<\"" },
        { "an entity defined as markup",        "<!DOCTYPE FirmwareUpdaters [<!ENTITY x \"<a>&#x41\">]>"
                                                "<FirmwareUpdaters><a>&x;</a></FirmwareUpdaters>",         "a document type declaration" },
        { "\"&\" and \"<\" apart",                "<FirmwareUpdaters>&amp; &lt; & <a/></FirmwareUpdaters>", nullptr },
        { "a reference before an element",      "<FirmwareUpdaters>&amp;<a/></FirmwareUpdaters>",         nullptr },
    };

    for (const auto& row : rows)
    {
        write (file, text (row.text));
        const auto message = rejectionOf (file);

        if (row.refusal != nullptr)
        {
            EXPECT_TRUE (message.contains (juce::String ("hold ") + row.refusal + ", which this program does not read."))
                << row.what << ": " << message;
            EXPECT_TRUE (message.endsWith ("The app will quit.")) << row.what << ": " << message;
        }
        else
        {
            EXPECT_FALSE (message.contains ("does not read")) << row.what << ": " << message;
        }
    }
}

#if ! defined (_WIN32)
TEST (HostileDefinitions, OnlyARegularFileOfBoundedSizeIsRead)
{
    TestSupport::TemporaryFolder temp;

    const auto pipe = temp.folder.getChildFile ("pipe.xml");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);

    auto reading = std::async (std::launch::async, [&] { return rejectionOf (pipe); });

    if (reading.wait_for (generousLimit) != std::future_status::ready)
    {
        const auto writer = ::open (pipe.getFullPathName().toRawUTF8(), O_WRONLY);
        ::close (writer);
        FAIL() << "reading the definitions blocked on the pipe";
    }

    EXPECT_TRUE (reading.get().contains ("too large")) << "pipe";

    const auto large = temp.folder.getChildFile ("large.xml");
    ASSERT_TRUE (large.create());
    ASSERT_EQ (::truncate (large.getFullPathName().toRawUTF8(), (off_t) FirmwareUpdater::maxDefinitionsBytes + 1), 0);
    EXPECT_TRUE (rejectionOf (large).contains ("too large")) << "large";
}
#endif
