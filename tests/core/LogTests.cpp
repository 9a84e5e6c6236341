/*
 * Tests the log behind kpr_openLog, kpr_log and kpr_closeLog: opening writes a CR LF header, each
 * kpr_log appends one time-stamped line, closing stops further writes, and an opened file over one
 * mebibyte is first cut back to its last mebibyte from a line break. LogTest points HOME at a
 * fresh folder for each test and, in TearDown, closes the log and clears the cut-writer and
 * tail-reader hooks. kpr_setLogCutWriter, kpr_setLogTailReader and kpr_setLogClock let tests
 * replace the copy's write, the old log's read and the clock, which is how a full disk, a short
 * read and two racing stamps are produced. Contents are checked with regexes built from
 * headerPattern and prefixPattern, and linesAfterHeader splits what follows the first header into
 * lines.
 */
#include "midi/Flavour.h"
#include "midi/Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    // The product of two ints, 1048576, fits in int before it widens to int64; the cut tests
    // compare file sizes against it.
    const juce::int64 mebibyte = 1024 * 1024;

    /** Points HOME at a fresh folder for one test (ctest runs tests in parallel processes, each
        with its own log) and closes the log afterwards. */
    class LogTest : public ::testing::Test
    {
    protected:
        // HOME is saved first so TearDown can put it back; if HOME was unset, previousHome stays
        // empty.
        void SetUp() override
        {
            if (const char* current = std::getenv ("HOME"))
                previousHome = current;

            // On other platforms kpr_logFile is expected under this folder, as
            // TheFileLiesInTheFlavoursLogFolderUnderHome checks.
            TestPlatform::setEnvironment ("HOME", home.folder.getFullPathName().toStdString());

           #ifdef _WIN32
            // On Windows the log lies in the user's application-data folder, which HOME does not
            // move: each test process has a Wine prefix of its own (tools/windows/wine-run.sh
            // --private), and each test starts without the log's folder.
            kpr_logFile().getParentDirectory().deleteRecursively();
           #endif
        }

        void TearDown() override
        {
            // The log is closed and the hooks cleared here as well, so a test that an ASSERT ends
            // early leaves no fake writer or reader installed for the next test.
            kpr_closeLog();
            kpr_setLogCutWriter (nullptr);
            kpr_setLogTailReader (nullptr);
            TestPlatform::setEnvironment ("HOME", previousHome);

           #ifdef _WIN32
            kpr_logFile().getParentDirectory().deleteRecursively();
           #endif
        }

        // Returns the log's bytes unchanged, zero bytes and CR LF included; a missing or empty
        // file gives an empty string.
        static std::string contents()
        {
            juce::MemoryBlock block;
            if (! kpr_logFile().loadFileAsData (block) || block.getSize() == 0)
                return {};
            // Building from pointer and size keeps embedded zero bytes, which a C-string
            // constructor would stop at.
            return std::string (static_cast<const char*> (block.getData()), block.getSize());
        }

        // Seeds the log before kpr_openLog. An ASSERT in a void helper only returns from the
        // helper, so the calling test goes on with the failure recorded.
        static void writeFile (const std::string& bytes)
        {
            ASSERT_TRUE (kpr_logFile().getParentDirectory().createDirectory());
            ASSERT_TRUE (kpr_logFile().replaceWithData (bytes.data(), bytes.size()));
        }

        TestSupport::TemporaryFolder home;
        std::string previousHome;
    };

    // One whole header: CR LF, 58 asterisks, the name and version line with its dots escaped, a
    // Log started line with any text up to its end, then an empty line.
    const std::string headerPattern = "\r\n\\*{58}\r\nBrenlo Firmware Updater for Tessaril v2\\.2\\.0\r\n"
                                      "Log started: [^\r\n]+\r\n\r\n";
    // The local-time stamp yyyy-mm-ddThh:mm:ss followed by space, hyphen, space, which starts
    // every logged line.
    const std::string prefixPattern = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d - ";

    bool matchesWhole (const std::string& text, const std::string& pattern)
    {
        // regex_match needs the whole text to match, unlike regex_search, and the pattern is
        // compiled on each call.
        return std::regex_match (text, std::regex (pattern));
    }

    /** The lines written after the (single) header, each without its CR LF. */
    std::vector<std::string> linesAfterHeader (const std::string& text)
    {
        std::smatch match;
        const std::regex header (headerPattern);
        std::vector<std::string> lines;

        // Only the first header is skipped, so a second header would show up as lines that fail
        // the callers' patterns.
        if (! std::regex_search (text, match, header))
            return lines;

        auto rest = text.substr ((size_t) (match.position (0) + match.length (0)));

        // Splits on CR LF only, so a bare LF stays inside its line; "a\r\nb\r\n" gives "a" and
        // "b", and no empty line follows, since start then equals rest.size().
        for (size_t start = 0; start < rest.size();)
        {
            const auto end = rest.find ("\r\n", start);
            if (end == std::string::npos)
            {
                // A last piece without CR LF gets a marker, so a line cut short fails the caller's
                // pattern instead of vanishing.
                lines.push_back (rest.substr (start) + "<no line end>");
                break;
            }
            lines.push_back (rest.substr (start, end - start));
            start = end + 2;
        }

        return lines;
    }
}

TEST_F (LogTest, WritesNothingBeforeOpeningOrAfterClosing)
{
    kpr_log ("before");
    // kpr_log before any open must not create the file.
    EXPECT_FALSE (kpr_logFile().exists());

    kpr_openLog();
    kpr_log ("while open");
    kpr_closeLog();
    kpr_log ("after");
    kpr_closeLog();   // closing twice is harmless

    const auto text = contents();
    // Exactly one header and one line: nothing from before the open or after the close.
    EXPECT_TRUE (matchesWhole (text, headerPattern + prefixPattern + "while open\r\n")) << text;
}

TEST_F (LogTest, OpeningAFreshFileCreatesItsFolderAndWritesTheHeader)
{
    // The folder must be absent to begin with, which the fresh HOME, or the deletion in SetUp on
    // Windows, ensures.
    ASSERT_FALSE (kpr_logFile().getParentDirectory().exists());
    kpr_openLog();

    EXPECT_TRUE (kpr_logFile().existsAsFile());
    EXPECT_TRUE (matchesWhole (contents(), headerPattern)) << contents();
}

TEST_F (LogTest, EachLineIsTheLocalTimePrefixTheTextUnchangedAndOneCrLf)
{
    struct Case { juce::String text; std::string written; };
    const Case cases[] = {
        { "",                            "" },
        { "shutdown",                    "shutdown" },
        { "first\nsecond",               "first\nsecond" },
        { "  padded \t",                 "  padded \t" },
        { juce::String::fromUTF8 ("Gr\xc3\xbc\xc3\x9f" "e"), "Gr\xc3\xbc\xc3\x9f" "e" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        // The file is deleted at the end of each round, so each case starts with a new file whose
        // only content before the line is the header.
        kpr_openLog();

        // The stamp must fall between before and after; string comparison works because the format
        // is fixed-width with the largest field first, so 14:05:07 sorts before 14:05:08.
        const auto before = juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S - ").toStdString();
        kpr_log (c.text);
        const auto after = juce::Time::getCurrentTime().formatted ("%Y-%m-%dT%H:%M:%S - ").toStdString();

        const auto text = contents();
        ASSERT_TRUE (matchesWhole (text, headerPattern + prefixPattern + "[\\s\\S]*")) << text;

        // Strips the header, leaving stamp, text and line end.
        const auto lineStart = std::regex_replace (text, std::regex (headerPattern), "");
        ASSERT_GE (lineStart.size(), before.size());
        const auto prefix = lineStart.substr (0, before.size());
        EXPECT_GE (prefix, before);
        EXPECT_LE (prefix, after);
        // An empty text still gets its stamp and CR LF, and an embedded LF is written as it is,
        // not turned into CR LF.
        EXPECT_EQ (lineStart.substr (before.size()), c.written + "\r\n");

        kpr_closeLog();
        kpr_logFile().deleteFile();
    }
}

TEST_F (LogTest, AFileOverOneMebibyteIsCutFromALineBreakWithinItsLastMebibyte)
{
    struct Case { const char* name; std::string existing; std::string kept; };

    std::string crlfLines;
    // About 1.5 MiB of CR LF lines, so the cut falls well inside the file.
    for (int i = 0; crlfLines.size() < (size_t) (mebibyte + mebibyte / 2); ++i)
        crlfLines += "2024-03-09T14:05:07 - line " + std::to_string (i) + "\r\n";

    std::string lfLines;
    // Just over 1 MiB of LF-only lines, showing a bare LF counts as a break.
    for (int i = 0; lfLines.size() < (size_t) (mebibyte + 1000); ++i)
        lfLines += "line " + std::to_string (i) + "\n";

    const auto cutPoint = [] (const std::string& s)
    {
        // The expected kept part runs from the first CR or LF at or after size minus 1 MiB to the
        // end, the break included; for a 1,500,000-byte file the search starts at 451,424.
        return s.substr (s.find_first_of ("\r\n", s.size() - (size_t) mebibyte));
    };

    // Zero bytes before the first line break (as a crash can leave them) do not stop the cut.
    std::string withZeros (600000, 'a');
    // 1,400,204 bytes in all: the search starts at 351,628 in the 'a' run, passes the zeros at
    // 600,000 and stops at the CR at 1,100,200, keeping 300,004 bytes.
    withZeros += std::string (200, '\0') + std::string (500000, 'b') + "\r\n" + std::string (300000, 'c') + "\r\n";

    // Exactly 1 MiB is not over the limit, so it is kept whole.
    std::string exactlyOneMebibyte ((size_t) mebibyte - 2, 'x');
    exactlyOneMebibyte += "\r\n";

    // Over 1 MiB with no break in the last mebibyte keeps none of the old bytes; a file of 1 MiB
    // or less is kept whole, with or without a final line end.
    const Case cases[] = {
        { "CR LF lines",                 crlfLines,                  cutPoint (crlfLines) },
        { "LF lines",                    lfLines,                    cutPoint (lfLines) },
        { "zero bytes before the break", withZeros,                  cutPoint (withZeros) },
        { "no line break at all",        std::string ((size_t) mebibyte + 10, 'z'), "" },
        { "exactly one mebibyte",        exactlyOneMebibyte,         exactlyOneMebibyte },
        { "small file",                  "old line\r\n",             "old line\r\n" },
        { "small file without line end", "old",                      "old" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        writeFile (c.existing);

        kpr_openLog();
        kpr_log ("new");
        kpr_closeLog();

        const auto text = contents();
        ASSERT_GE (text.size(), c.kept.size());
        EXPECT_TRUE (text.compare (0, c.kept.size(), c.kept) == 0);
        // After the kept bytes come a fresh header and the new line.
        EXPECT_TRUE (matchesWhole (text.substr (c.kept.size()), headerPattern + prefixPattern + "new\r\n"));
        EXPECT_LE (c.kept.size(), (size_t) mebibyte);

        if (c.kept.size() < c.existing.size())
        {
            // When anything was dropped, the kept part starts at a line break, never inside a
            // line.
            EXPECT_TRUE (c.kept.empty() || c.kept[0] == '\r' || c.kept[0] == '\n');
        }
    }
}

namespace
{
    /** A disk that fills up while the cut copy is written: it takes the first diskRoom bytes of
        the copy and then reports the failure or, as a short write whose buffered rest is lost at
        flush does, nothing at all. */
    size_t diskRoom = 0;
    bool diskReportsFull = true;

    // Writes at most diskRoom bytes of the copy; with diskRoom 100 and size 400 it returns false
    // if diskReportsFull is set and true otherwise, so a short copy can pass as written.
    bool writeOnNearlyFullDisk (const juce::File& copy, const void* data, size_t size)
    {
        juce::FileOutputStream out (copy);
        const auto taken = std::min (size, diskRoom);

        if (! out.openedOk() || ! out.write (data, taken))
            return false;

        return taken == size || ! diskReportsFull;
    }
}

TEST_F (LogTest, ACutCopyThatDoesNotFitOnTheDiskLeavesTheLogWhole)
{
    // An update's log of 1.24 MB, its newest lines last.
    std::string existing;
    for (int i = 0; existing.size() < 1240000; ++i)
        existing += "2024-03-09T14:05:07 - line " + std::to_string (i) + "\r\n";
    existing += "2024-03-09T14:06:00 - Send 'tessaril-fw-2.2.1.syx' : 100 %%\r\n";

    const auto cut = existing.substr (existing.find_first_of ("\r\n", existing.size() - (size_t) mebibyte));

    struct Case { const char* name; size_t room; bool reportsFull; std::string kept; };
    // Every short copy, reported or not, must leave the old log whole, so the log cannot go by the
    // writer's return value alone; only a copy with room for all of it replaces the log.
    const Case cases[] = {
        { "no room at all",                            0,              true,  existing },
        { "room for a quarter, reported",              cut.size() / 4, true,  existing },
        { "room for a quarter, not reported",          cut.size() / 4, false, existing },
        { "room for all but one byte, not reported",   cut.size() - 1, false, existing },
        { "room for the whole copy",                   cut.size(),     true,  cut },
    };

    // Set once for the whole loop; TearDown clears it as well if an assertion ends the test early.
    kpr_setLogCutWriter (writeOnNearlyFullDisk);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Read by writeOnNearlyFullDisk when kpr_openLog makes the copy.
        diskRoom = c.room;
        diskReportsFull = c.reportsFull;
        writeFile (existing);

        kpr_openLog();
        kpr_log ("new");
        kpr_closeLog();

        const auto text = contents();
        EXPECT_TRUE (text.compare (0, c.kept.size(), c.kept) == 0) << "the log holds " << text.size() << " bytes";
        EXPECT_TRUE (text.size() >= c.kept.size()
                     && matchesWhole (text.substr (c.kept.size()), headerPattern + prefixPattern + "new\r\n"));

        // Nothing but the log is left in its folder: an unfinished copy is removed.
        EXPECT_EQ (kpr_logFile().getParentDirectory().getNumberOfChildFiles (juce::File::findFilesAndDirectories), 1);
    }

    kpr_setLogCutWriter (nullptr);
}

namespace
{
    /** A read of the old log that ends readShortBy bytes before the size asked for, as a read
        error part of the way does. */
    size_t readShortBy = 0;

    // Reads size minus readShortBy bytes from position; std::min keeps a readShortBy larger than
    // size from wrapping around, giving zero bytes. A failed open or seek returns an empty block.
    juce::MemoryBlock readEndingEarly (const juce::File& log, juce::int64 position, size_t size)
    {
        juce::MemoryBlock bytes;
        juce::FileInputStream in (log);

        if (in.openedOk() && in.setPosition (position))
            in.readIntoMemoryBlock (bytes, (juce::pointer_sized_int) (size - std::min (size, readShortBy)));

        return bytes;
    }
}

TEST_F (LogTest, AnOversizeLogIsLeftWholeWhenItsCutCouldLoseItsNewestLines)
{
    std::string existing;
    for (int i = 0; existing.size() < 1240000; ++i)
        existing += "2024-03-09T14:05:07 - line " + std::to_string (i) + "\r\n";

    const auto cut = existing.substr (existing.find_first_of ("\r\n", existing.size() - (size_t) mebibyte));

    // linked: the log is a symbolic link to a file elsewhere, which is what must hold the lines.
    struct Case { const char* name; bool linked; size_t readShortBy; std::string kept; };
    // Any short read, even of one byte, must keep the file whole, and a log that is a symbolic
    // link must not be cut but must still take the new lines through the link.
    const Case cases[] = {
        { "the old log read whole",              false, 0,                      cut },
        { "the old log read one byte short",     false, 1,                      existing },
        { "the old log read half",               false, (size_t) mebibyte / 2,  existing },
       #if ! defined (_WIN32)
        { "the log a link to an oversize file",  true,  0,                      existing },
       #endif
    };

    kpr_setLogTailReader (readEndingEarly);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        readShortBy = c.readShortBy;
        // Removes the log folder and any link left in it; the elsewhere folder is written only in
        // the linked case.
        kpr_logFile().getParentDirectory().deleteRecursively();
        const auto elsewhere = home.folder.getChildFile ("elsewhere/kept.log");

        if (c.linked)
        {
           #if ! defined (_WIN32)
            ASSERT_TRUE (elsewhere.getParentDirectory().createDirectory());
            ASSERT_TRUE (elsewhere.replaceWithData (existing.data(), existing.size()));
            ASSERT_TRUE (kpr_logFile().getParentDirectory().createDirectory());
            // The link is made at the log's path and points to elsewhere; false leaves an existing
            // file at that path alone.
            ASSERT_TRUE (elsewhere.createSymbolicLink (kpr_logFile(), false));
           #endif
        }
        else
        {
            writeFile (existing);
        }

        kpr_openLog();
        kpr_log ("new");
        kpr_closeLog();

        // Through a link the lines reach the linked file, and the link stays.
        EXPECT_EQ (kpr_logFile().isSymbolicLink(), c.linked);
        const auto text = contents();
        EXPECT_TRUE (text.compare (0, c.kept.size(), c.kept) == 0) << "the log holds " << text.size() << " bytes";
        EXPECT_TRUE (text.size() >= c.kept.size()
                     && matchesWhole (text.substr (c.kept.size()), headerPattern + prefixPattern + "new\r\n"));

        if (c.linked)
        {
            // The linked file must hold exactly what reading through the link gave.
            EXPECT_TRUE (elsewhere.loadFileAsString().toStdString() == text) << "the linked file is not what the log shows";
        }
    }

    kpr_setLogTailReader (nullptr);
}

TEST_F (LogTest, ReopeningAppendsASecondHeaderToTheSameFile)
{
    kpr_openLog();
    kpr_log ("first run");
    // A second open without a close appends a new header to the same file instead of starting it
    // over.
    kpr_openLog();
    kpr_log ("second run");

    const auto text = contents();
    EXPECT_TRUE (matchesWhole (text, headerPattern + prefixPattern + "first run\r\n"
                                   + headerPattern + prefixPattern + "second run\r\n")) << text;
}

TEST_F (LogTest, LinesFromTwoThreadsNeverInterleave)
{
    kpr_openLog();

    const int linesPerThread = 300;
    const std::string payloads[] = { std::string (300, 'A'), std::string (300, 'B') };

    struct Writer : juce::Thread
    {
        Writer (const std::string& p, int n) : juce::Thread ("log writer"), payload (p), count (n) {}
        void run() override
        {
            // The true in go's constructor makes it a manual-reset event, so the signal releases
            // the waiting thread, and the 5000 ms cap keeps a missed signal from blocking it for
            // good.
            go.wait (5000);
            for (int i = 0; i < count; ++i)
                kpr_log (payload);
        }
        std::string payload;
        int count;
        juce::WaitableEvent go { true };
    };

    Writer a (payloads[0], linesPerThread), b (payloads[1], linesPerThread);
    a.startThread();
    b.startThread();
    a.go.signal();
    b.go.signal();
    ASSERT_TRUE (a.waitForThreadToExit (60000));
    ASSERT_TRUE (b.waitForThreadToExit (60000));

    // A line that mixes A and B, or is cut short, fails this match.
    const std::regex line (prefixPattern + "(A{300}|B{300})");
    int counts[2] = {};

    for (const auto& l : linesAfterHeader (contents()))
    {
        std::smatch m;
        ASSERT_TRUE (std::regex_match (l, m, line)) << l.substr (0, 80);
        // The first captured character tells which writer wrote the line.
        ++counts[m[1].str()[0] == 'A' ? 0 : 1];
    }

    EXPECT_EQ (counts[0], linesPerThread);
    EXPECT_EQ (counts[1], linesPerThread);
}

/** Logs one line after another until stopped, as the engine thread does while it polls. */
struct BusyLogWriter : juce::Thread
{
    BusyLogWriter() : juce::Thread ("log writer") {}

    // started is signalled after 20 lines so the test knows writing is under way; the loop keeps
    // calling kpr_log after the log is closed.
    void run() override
    {
        while (! threadShouldExit())
        {
            kpr_log ("line from the writer");
            if (++written == 20)
                started.signal();
        }
    }

    std::atomic<int> written { 0 };
    juce::WaitableEvent started;
};

TEST_F (LogTest, ClosingWhileAnotherThreadWritesFinishesOrDropsWholeLines)
{
    kpr_openLog();

    BusyLogWriter writer;
    writer.startThread();
    ASSERT_TRUE (writer.started.wait (10000));
    kpr_closeLog();
    // The 20 ms sleep gives the writer time for more kpr_log calls, which must not grow the file
    // past this size.
    const auto sizeAtClose = kpr_logFile().getSize();
    juce::Thread::sleep (20);
    // The writer checks threadShouldExit after each line, so it stops promptly.
    ASSERT_TRUE (writer.stopThread (5000));

    EXPECT_EQ (kpr_logFile().getSize(), sizeAtClose);

    const auto lines = linesAfterHeader (contents());
    // At least the 20 lines written before started fired.
    EXPECT_GE (lines.size(), 20u);
    for (const auto& l : lines)
        ASSERT_TRUE (matchesWhole (l, prefixPattern + "line from the writer")) << l;
}

TEST_F (LogTest, ALastLineWrittenWhileClosingStaysLastThoughAnotherThreadKeepsWriting)
{
    // Each round gives the writer a fresh chance to land between the last line and the close.
    for (int round = 0; round < 30; ++round)
    {
        SCOPED_TRACE (round);
        kpr_logFile().deleteFile();
        kpr_openLog();

        BusyLogWriter writer;
        writer.startThread();
        ASSERT_TRUE (writer.started.wait (10000));
        // kpr_closeLog with a text writes that line while closing; it must end the file though the
        // writer keeps calling kpr_log.
        kpr_closeLog ("shutdown");
        ASSERT_TRUE (writer.stopThread (5000));

        const auto lines = linesAfterHeader (contents());
        // 21 is the 20 lines before started plus the closing line.
        ASSERT_GE (lines.size(), 21u);
        EXPECT_TRUE (matchesWhole (lines.back(), prefixPattern + "shutdown")) << lines.back();
    }
}

TEST_F (LogTest, TheFileLiesInTheFlavoursLogFolderUnderHome)
{
    const auto homeFolder = home.folder;

   #if defined (_WIN32)
    // The user's application-data folder, inside the user's profile folder.
    const auto userFolder = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto expected = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                              .getChildFile ("Brenlo Firmware Updater/kpr-tessaril.log");
    EXPECT_TRUE (expected.getFullPathName().endsWithIgnoreCase ("\\AppData\\Roaming\\Brenlo Firmware Updater\\kpr-tessaril.log"))
        << expected.getFullPathName();
   #else
    // The user's application-data folder is ~/.config on this platform.
    const auto expected = homeFolder.getChildFile (Flavour::logsInApplicationData
                                                       ? ".config/Brenlo Firmware Updater/kpr-tessaril.log"
                                                       : "Library/Logs/Brenlo Firmware Updater/kpr-tessaril.log");
   #endif

    // The path must be exactly this one, checked before the log is opened.
    EXPECT_EQ (kpr_logFile(), expected);

    kpr_openLog();
    kpr_log ("here");
    EXPECT_TRUE (expected.existsAsFile());
   #if defined (_WIN32)
    EXPECT_TRUE (expected.isAChildOf (userFolder)) << expected.getFullPathName();
    juce::ignoreUnused (homeFolder);
   #else
    EXPECT_TRUE (expected.isAChildOf (homeFolder));
   #endif
}

TEST_F (LogTest, LinesFromTwoThreadsLandInTimeOrder)
{
    kpr_openLog();

    // The first writer is stamped at 10:00:00 and then held until the second writer, stamped a
    // second later, has written its line (or 1.5 s have passed). Stamping under the lock keeps
    // the second writer out until the first line is written, so the file stays in time order.
    static juce::WaitableEvent secondWritten;
    // Static because the clock is a lambda without captures, which can reach only variables of
    // static storage; they are reset below since they outlive one run.
    static std::atomic<int> stamps;
    secondWritten.reset();
    stamps = 0;

    kpr_setLogClock ([]
    {
        // juce::Time counts months from zero, so 2 gives month 03 in the expected stamps.
        const auto base = juce::Time (2024, 2, 9, 10, 0, 0, 0, true);   // 9 March, local time

        // Only the clock's first call, made from the first thread, is held back.
        if (stamps++ == 0)
        {
            secondWritten.wait (1500);
            return base;
        }

        return base + juce::RelativeTime::seconds (1);
    });

    std::thread first ([] { kpr_log ("first"); });

    // Waits until the first thread is inside the clock, so the second thread starts while the
    // first is still in kpr_log.
    while (stamps.load() == 0)
        juce::Thread::sleep (1);

    std::thread second ([] { kpr_log ("second"); secondWritten.signal(); });
    first.join();
    second.join();
    // TearDown does not reset the clock, so this line is what puts it back.
    kpr_setLogClock (nullptr);

    const auto lines = linesAfterHeader (contents());
    EXPECT_EQ (lines, (std::vector<std::string> { "2024-03-09T10:00:00 - first", "2024-03-09T10:00:01 - second" }));
}
