#include "midi/Log.h"
#include "midi/Flavour.h"

#include <atomic>

namespace
{
    const juce::int64 maxInitialLogSize = 1024 * 1024;

    /** Null while the log is closed. Only the log's own functions touch it. */
    std::unique_ptr<juce::FileLogger> _logger;

    /** Guards _logger: held while a line is handed over and while the logger is replaced. */
    juce::CriticalSection _logLock;

    juce::Time systemClock() { return juce::Time::getCurrentTime(); }

    /** Stamps each line; replaced only by tests. */
    std::atomic<juce::Time (*)()> logClock { systemClock };

    /** Writes a whole file; false when it could not. */
    bool writeFile (const juce::File& file, const void* data, size_t size)
    {
        juce::FileOutputStream out (file);

        if (! out.openedOk() || ! out.write (data, size))
            return false;

        out.flush();
        return out.getStatus().wasOk();
    }

    /** Writes the cut copy of the log; replaced only by tests, which play a disk that fills up. */
    std::atomic<bool (*) (const juce::File&, const void*, size_t)> cutCopyWriter { writeFile };

    /** Reads at most size bytes of file from position on; fewer when it ends or a read fails. */
    juce::MemoryBlock readFrom (const juce::File& file, juce::int64 position, size_t size)
    {
        juce::MemoryBlock bytes;
        juce::FileInputStream in (file);

        if (in.openedOk() && in.setPosition (position))
            in.readIntoMemoryBlock (bytes, (juce::pointer_sized_int) size);

        return bytes;
    }

    /** Reads the part of the log that the cut keeps; replaced only by tests, which play a read
        that ends early. */
    std::atomic<juce::MemoryBlock (*) (const juce::File&, juce::int64, size_t)> tailReader { readFrom };

    /** Cuts a log file larger than maxInitialLogSize down to the part of its last
        maxInitialLogSize bytes that begins at the first CR or LF among them (that byte stays).

        The cut copy replaces the log only when all of it is on the disk; otherwise the log stays
        whole and simply grows past the limit this time. A disk that fills up can take part of a
        copy without any error (a short write whose buffered rest is lost), so the copy's size,
        measured against the part that was to be kept, is what decides; a read of the old log
        that ended early is never copied. Its newest lines are what support needs after a
        failed update.

        A log that is a symbolic link is never cut. The copy renamed over the link would stand in
        its place, and later lines would no longer reach the file it points to; cutting that file
        instead would rewrite a file that the program does not own, wherever the link leads.
        Appending, which the logger does anyway, never takes a byte from it.

        FileLogger can do this cut too, but it replaces the log with whatever part of the copy it
        managed to write, it stops scanning at a zero byte and then keeps the whole file (a log
        that a crash left with zero-filled blocks would grow without bound), and it keeps the
        whole file when no line break is found. So the cut is done here only. */
    void trimLogFile (const juce::File& file)
    {
        const auto size = file.getSize();

        if (size <= maxInitialLogSize || file.isSymbolicLink())
            return;

        const auto tail = tailReader.load() (file, size - maxInitialLogSize, (size_t) maxInitialLogSize);

        // A short read lacks the newest lines, which are what the cut is there to keep.
        if (tail.getSize() != (size_t) maxInitialLogSize)
            return;

        const auto* bytes = static_cast<const char*> (tail.getData());
        size_t start = 0;

        while (start < tail.getSize() && bytes[start] != '\r' && bytes[start] != '\n')
            ++start;

        const auto keptSize = (size_t) maxInitialLogSize - start;
        juce::TemporaryFile kept (file);   // deletes an unfinished copy

        if (! cutCopyWriter.load() (kept.getFile(), bytes + start, keptSize)
              || kept.getFile().getSize() != (juce::int64) keptSize)
            return;

        kept.overwriteTargetFileWithTemporary();
    }
}

juce::File kpr_logFile()
{
    const auto logFolder = Flavour::logsInApplicationData
                               ? juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                               : juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                                     .getChildFile ("Library")
                                     .getChildFile ("Logs");

    return logFolder.getChildFile ("Brenlo Firmware Updater").getChildFile ("kpr-tessaril.log");
}

void kpr_openLog()
{
    const auto file = kpr_logFile();

    const juce::ScopedLock lock (_logLock);

    // The old logger goes first, so that it has finished with the file before it is cut.
    _logger.reset();
    trimLogFile (file);
    // A negative limit: FileLogger must not cut the file again (see trimLogFile).
    _logger = std::make_unique<juce::FileLogger> (file, "Brenlo Firmware Updater for Tessaril v" BRENLO_PROGRAM_VERSION, -1);
}

namespace
{
    void writeLineLocked (const juce::String& text)
    {
        if (_logger == nullptr)
            return;

        // The time is read under the lock, so that lines from two threads land in time order.
        _logger->logMessage (logClock.load()().formatted ("%Y-%m-%dT%H:%M:%S - ") + text);
    }
}

void kpr_log (const juce::String& text)
{
    const juce::ScopedLock lock (_logLock);
    writeLineLocked (text);
}

void kpr_setLogClock (juce::Time (*clock)())
{
    logClock = clock != nullptr ? clock : systemClock;
}

void kpr_setLogCutWriter (bool (*writer) (const juce::File&, const void*, size_t))
{
    cutCopyWriter = writer != nullptr ? writer : writeFile;
}

void kpr_setLogTailReader (juce::MemoryBlock (*reader) (const juce::File&, juce::int64, size_t))
{
    tailReader = reader != nullptr ? reader : readFrom;
}

namespace
{
    /** Takes the logger out under the lock (after writing lastLine, when given) and deletes it
        after the lock is released. */
    void closeLogAfter (const juce::String* lastLine)
    {
        std::unique_ptr<juce::FileLogger> closing;

        {
            const juce::ScopedLock lock (_logLock);

            if (lastLine != nullptr)
                writeLineLocked (*lastLine);

            closing = std::move (_logger);
        }
    }
}

void kpr_closeLog()                              { closeLogAfter (nullptr); }
void kpr_closeLog (const juce::String& lastLine) { closeLogAfter (&lastLine); }
