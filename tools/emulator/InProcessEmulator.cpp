/*
 * Runs the emulated instrument and its port server on a worker thread inside the calling process.
 * The constructor sends status lines into a locked list, starts the thread, and waits until the
 * port has been attached or has failed. Callers queue commands under the lock and write a byte to
 * a wake pipe. On each pass the thread polls that pipe with the server's sockets, runs the queued
 * commands and fires the instrument's timers. waitForLine scans the status list starting after the
 * last line it matched.
 */
#include "InProcessEmulator.h"
#include "Instrument.h"
#include "PortServer.h"

#include <chrono>
#include <future>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

InProcessEmulator::InProcessEmulator (EmulatorOptions o)
    : options (std::move (o))
{
    // Status lines land in statusLines instead of standard output, and each one wakes every
    // waitForLine.
    options.statusSink = [this] (const std::string& line)
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            statusLines.push_back (line);
        }
        lineArrived.notify_all();
    };

    // Without the pipe no thread starts, so running stays false and the destructor has nothing to
    // join.
    if (::pipe2 (wakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;

    std::promise<void> started;
    auto startDone = started.get_future();

    thread = std::thread ([this, &started]
    {
        // The server and instrument live on the thread's stack, so both are destroyed when the
        // loop ends.
        PortServer server (options.folder, options.tcp);
        Instrument instrument (options, server);
        running = instrument.start();
        started.set_value();   // the constructor may return (and drop started) from here on

        if (! running)
            return;

        while (! quit)
        {
            std::vector<pollfd> fds { { wakePipe[0], POLLIN, 0 } };
            server.addPollFds (fds);

            // The timeout is the instrument's next due timer, or -1 to wait until a socket or the
            // wake pipe stirs.
            if (::poll (fds.data(), fds.size(), instrument.msUntilNextTimer()) > 0)
            {
                if (fds[0].revents != 0)
                {
                    char drained[64];
                    // The pipe is non-blocking, so this empties every queued wake byte and then
                    // stops.
                    while (::read (wakePipe[0], drained, sizeof (drained)) > 0) {}
                }

                server.handle (std::vector<pollfd> (fds.begin() + 1, fds.end()));
            }

            std::deque<std::string> pending;
            {
                const std::lock_guard<std::mutex> sl (lock);
                // The commands are taken under the lock and run after it is released, because each
                // command's status lines take the same lock.
                pending.swap (commands);
            }

            for (const auto& line : pending)
                if (! instrument.command (line))
                    quit = true;

            instrument.runTimers();
        }

        server.unplug();
        running = false;
    });

    startDone.wait();
}

InProcessEmulator::~InProcessEmulator()
{
    // quit is set before the wake byte, so the loop sees it as soon as poll returns.
    quit = true;
    wake();

    if (thread.joinable())
        thread.join();

    for (int fd : wakePipe)
        if (fd >= 0)
            ::close (fd);
}

void InProcessEmulator::command (const std::string& line)
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        commands.push_back (line);
    }
    wake();
}

void InProcessEmulator::wake()
{
    const char byte = 'w';
    // On a full non-blocking pipe this write fails without blocking, and a wake byte is already
    // waiting.
    [[maybe_unused]] const auto written = ::write (wakePipe[1], &byte, 1);
}

std::string InProcessEmulator::waitForLine (const std::string& prefix, int timeoutMs)
{
    std::unique_lock<std::mutex> sl (lock);
    std::string found;

    // The predicate runs first, so a line that has already arrived returns at once. Lines passed
    // over before a match are never searched again: with lines ready and attached, a wait for
    // attached sets consumed to 2, and a later wait for ready finds nothing.
    lineArrived.wait_for (sl, std::chrono::milliseconds (timeoutMs), [&]
    {
        for (auto i = consumed; i < statusLines.size(); ++i)
        {
            if (statusLines[i].rfind (prefix, 0) == 0)
            {
                found = statusLines[i];
                consumed = i + 1;
                return true;
            }
        }
        return false;
    });

    return found;
}

std::vector<std::string> InProcessEmulator::lines() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return statusLines;
}
