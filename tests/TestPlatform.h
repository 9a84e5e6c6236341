#pragma once

// What the test support needs from the operating system, one implementation per platform:
// TestPlatformPosix.cpp and TestPlatformWindows.cpp (tests/CMakeLists.txt picks one).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TestPlatform
{
    /** Sets an environment variable of this process (setenv, or _putenv_s on Windows). */
    void setEnvironment (const char* name, const std::string& value);

    int processId();

    /** The processor time the calling thread has used, in seconds: work done, which, unlike the
        wall time, a busy machine does not stretch by keeping the thread waiting for a core. */
    double threadCpuSeconds();

    /** Empty when JUCE's messages can reach the message thread; otherwise why not. Under Wine
        JUCE's hidden message window is made through the X display, and when the display refuses
        the connection (all its client slots taken) it is silently not made: every posted call
        is then lost and the engine's first report never arrives. */
    std::string messageLoopProblem();

    //==============================================================================================
    /** An exclusive lock on a file, held until the object goes or the process ends, however it
        ends (the system then drops it). Two opens of one file are two holders, also within one
        process. */
    class FileLock
    {
    public:
        virtual ~FileLock() = default;
    };

    /** Creates file, which must not exist yet, and locks it; nullptr when either fails. */
    std::unique_ptr<FileLock> createLockedFile (const std::string& file);

    /** Locks an existing file without waiting; nullptr when it does not exist or is held. */
    std::unique_ptr<FileLock> tryLockFile (const std::string& file);

    /** The path by which a program of the host system reaches file: the same path, except for
        a Windows test under Wine, which hands the Linux emulator the Linux path. */
    std::string hostPath (const std::string& file);

    //==============================================================================================
    /** A child process with its standard input and output. */
    class ChildProcess
    {
    public:
        using OutputCallback = std::function<void (const char* bytes, std::size_t size)>;

        /** Starts program with arguments (host paths). onOutput gets the standard output in
            pieces, on a thread of the child's own, until it ends. nullptr when it cannot start. */
        static std::unique_ptr<ChildProcess> start (const std::string& program,
                                                    const std::vector<std::string>& arguments,
                                                    OutputCallback onOutput);

        /** Ends the process if it still runs (a stop request, then force after 5 s). */
        virtual ~ChildProcess() = default;

        virtual void writeInput (const std::string& text) = 0;

        /** Everything the child has written to its error output so far. */
        virtual std::string errorOutput() const = 0;

        /** Sends a POSIX signal. Where the child cannot get signals, a stop (SIGTERM, SIGINT)
            becomes the line "quit" and SIGUSR1 the line "bootloader", the emulator's commands
            for the same. */
        virtual void signal (int number) = 0;

        /** Waits for the end; its exit status (128 + the signal when killed), or -1 after
            timeoutMs. */
        virtual int waitForExit (int timeoutMs) = 0;
    };
}
