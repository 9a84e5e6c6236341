#pragma once

#include <juce_core/juce_core.h>

/** Opens (or re-opens) the program log: the flavour's log folder, "Brenlo Firmware Updater",
    "kpr-tessaril.log", cut to its last 1 MiB from a line start, with a header. */
void kpr_openLog();

/** Appends "%Y-%m-%dT%H:%M:%S - " + text + CR LF to the log; does nothing while it is closed. */
void kpr_log (const juce::String& text);

/** Closes the log: later lines are dropped. A line being written is finished first. */
void kpr_closeLog();

/** Appends lastLine as kpr_log does and closes the log in the same step, so that no line from
    another thread can land after it. */
void kpr_closeLog (const juce::String& lastLine);

/** The log file of this flavour (whether or not it exists). */
juce::File kpr_logFile();

/** Replaces the clock that stamps each line (null restores the system clock). For tests, which
    use it to look at the moment a line is stamped; the clock is read under the log's lock. */
void kpr_setLogClock (juce::Time (*clock)());

/** Replaces what writes the cut copy of an oversized log at opening (null restores the real
    writer). For tests, which play a disk that fills up while the copy is written: the writer may
    write part of the bytes and report failure, or report success all the same. */
void kpr_setLogCutWriter (bool (*writer) (const juce::File& copy, const void* data, size_t size));

/** Replaces what reads the last bytes of an oversized log at opening (null restores the real
    reader). For tests, which play a read that ends early: the reader may give fewer bytes than
    asked for. */
void kpr_setLogTailReader (juce::MemoryBlock (*reader) (const juce::File& log, juce::int64 position, size_t size));
