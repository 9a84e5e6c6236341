#include "midi/Log.h"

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

    /** Cuts a log file larger than maxInitialLogSize down to the part of its last
        maxInitialLogSize bytes that begins at the first CR or LF among them (that byte stays).

        FileLogger does the same cut itself, but it stops scanning at a zero byte and then keeps the
        whole file, and it keeps the whole file when no line break is found; a log that a crash left
        with zero-filled blocks would then grow without bound. Doing the cut here first keeps the
        limit in every case; FileLogger then finds nothing left to cut. */
    void trimLogFile (const juce::File& file)
    {
        const auto size = file.getSize();

        if (size <= maxInitialLogSize)
            return;

        juce::MemoryBlock tail;

        {
            juce::FileInputStream in (file);

            if (! in.openedOk() || ! in.setPosition (size - maxInitialLogSize))
                return;

            in.readIntoMemoryBlock (tail, (juce::pointer_sized_int) maxInitialLogSize);
        }

        const auto* bytes = static_cast<const char*> (tail.getData());
        size_t start = 0;

        while (start < tail.getSize() && bytes[start] != '\r' && bytes[start] != '\n')
            ++start;

        juce::TemporaryFile kept (file);

        {
            juce::FileOutputStream out (kept.getFile());

            if (! out.openedOk())
                return;

            if (start < tail.getSize() && ! out.write (bytes + start, tail.getSize() - start))
                return;

            out.flush();

            if (out.getStatus().failed())
                return;
        }

        kept.overwriteTargetFileWithTemporary();
    }
}

juce::File kpr_logFile()
{
   #if BRENLO_WINDOWS_BUILD
    const auto logFolder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
   #else
    const auto logFolder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                               .getChildFile ("Library")
                               .getChildFile ("Logs");
   #endif

    return logFolder.getChildFile ("Brenlo Firmware Updater").getChildFile ("kpr-tessaril.log");
}

void kpr_openLog()
{
    const auto file = kpr_logFile();

    const juce::ScopedLock lock (_logLock);

    // The old logger goes first, so that it has finished with the file before it is cut.
    _logger.reset();
    trimLogFile (file);
    _logger = std::make_unique<juce::FileLogger> (file, "Brenlo Firmware Updater for Tessaril v" BRENLO_PROGRAM_VERSION,
                                                  maxInitialLogSize);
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
