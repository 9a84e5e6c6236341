#pragma once

#include "EmulatorOptions.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/** The emulator inside the calling process: the same instrument and port as the command-line
    program, run by a thread of its own, with its commands and status lines as function calls. */
class InProcessEmulator final
{
public:
    /** Attaches the port and starts the thread; isRunning() is false when the socket could not be
        made. */
    explicit InProcessEmulator (EmulatorOptions options);

    /** Stops the thread and removes the socket. */
    ~InProcessEmulator();

    bool isRunning() const { return running; }

    /** One command, as a line on the program's standard input ("bootloader", "unplug", ...). */
    void command (const std::string& line);

    /** Waits up to timeoutMs for a status line that starts with prefix, after those matched by
        earlier waits; returns it, or the empty text. */
    std::string waitForLine (const std::string& prefix, int timeoutMs = 10000);

    /** Every status line so far. */
    std::vector<std::string> lines() const;

private:
    void loop();
    void wake();

    EmulatorOptions options;
    int wakePipe[2] { -1, -1 };
    std::atomic<bool> running { false }, quit { false };

    mutable std::mutex lock;
    std::condition_variable lineArrived;
    std::deque<std::string> commands;
    std::vector<std::string> statusLines;
    size_t consumed = 0;
    std::thread thread;
};
