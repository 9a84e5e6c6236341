// tessaril-emulator: plays the instrument on one virtual MIDI port; see --help.
#include "EmulatorOptions.h"
#include "Instrument.h"
#include "PortServer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace
{
    // The self-pipe that carries signals into the poll loop: the loop polls element 0 and the
    // handler writes to element 1; both stay -1 until installSignals runs.
    int signalPipe[2] = { -1, -1 };

    // Signals only leave a byte in the pipe; the loop does the work.
    void onSignal (int number)
    {
        // The write below may change errno, and the code the signal interrupted could still be
        // about to read it.
        const int saved = errno;
        // SIGUSR1 becomes 'B' (a bootloader step); SIGTERM and SIGINT become 'Q' (quit).
        const char code = number == SIGUSR1 ? 'B' : 'Q';
        // The write end is non-blocking, so a full pipe makes this write fail rather than block
        // inside the handler.
        [[maybe_unused]] const auto written = ::write (signalPipe[1], &code, 1);
        errno = saved;
    }

    // Must run before the loop and before any socket exists, so that a signal never arrives before
    // the pipe is there to receive it.
    void installSignals()
    {
        ::pipe2 (signalPipe, O_CLOEXEC | O_NONBLOCK);

        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset (&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction (SIGTERM, &action, nullptr);
        ::sigaction (SIGINT, &action, nullptr);
        ::sigaction (SIGUSR1, &action, nullptr);

        // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
        std::signal (SIGPIPE, SIG_IGN);
    }
}

int main (int argc, char** argv)
{
    EmulatorOptions options;
    bool help = false;
    std::string error;

    // Exit codes: 2 for bad arguments, 1 when the port cannot be created, 0 otherwise.
    if (! parseOptions (argc, argv, options, help, error))
    {
        std::fprintf (stderr, "tessaril-emulator: %s\n(see --help)\n", error.c_str());
        return 2;
    }

    if (help)
    {
        std::fputs (usage(), stdout);
        return 0;
    }

    // Keep descriptor 0 taken, so that no socket ever gets it when standard input is closed.
    if (::fcntl (0, F_GETFD) < 0)
        ::open ("/dev/null", O_RDONLY);

    installSignals();

    PortServer server (options.folder, options.tcp);
    // The instrument keeps a reference to the server; declared after it, the instrument is
    // destroyed first.
    Instrument instrument (options, server);

    if (! instrument.start())
    {
        std::fprintf (stderr, "tessaril-emulator: cannot create the %s %s/%s\n",
                      options.tcp ? "TCP port file" : "socket", options.folder.c_str(), options.name.c_str());
        return 1;
    }

    bool watchStdin = true;
    bool running = true;
    std::string input;

    while (running)
    {
        // The layout is fixed: element 0 is the signal pipe, element 1 is standard input only
        // while it is watched, and the server's descriptors begin at serverStart.
        std::vector<pollfd> fds { { signalPipe[0], POLLIN, 0 } };
        if (watchStdin)
            fds.push_back ({ 0, POLLIN, 0 });

        const auto serverStart = fds.size();
        server.addPollFds (fds);

        // Wake at least every 200 ms: under ThreadSanitizer a signal that arrives inside poll is
        // only delivered once poll returns.
        const int due = instrument.msUntilNextTimer();
        // For example, a timer due in 50 ms gives 50, one due in 1000 ms gives 200, and no timer
        // gives 200.
        const int ready = ::poll (fds.data(), fds.size(), due < 0 ? 200 : std::min (due, 200));

        // EINTR is no error: the signal's byte waits in the pipe and is read on the next round.
        if (ready < 0 && errno != EINTR)
            break;

        if (ready > 0)
        {
            if (fds[0].revents != 0)
            {
                char codes[64];
                // One read takes up to 64 queued codes, and they are handled in the order they
                // arrived.
                const auto n = ::read (signalPipe[0], codes, sizeof (codes));
                for (long i = 0; i < n; ++i)
                {
                    if (codes[i] == 'Q')
                        running = false;
                    else if (codes[i] == 'B')
                        instrument.bootloaderStep();
                }
            }

            if (watchStdin && fds[1].revents != 0)
            {
                char buffer[1024];
                const auto n = ::read (0, buffer, sizeof (buffer));

                // An error is treated like end of input: standard input is no longer polled.
                if (n <= 0)
                {
                    watchStdin = false;   // end of input: the emulator runs on
                }
                else
                {
                    input.append (buffer, (std::size_t) n);

                    // Each complete line is one command; a partial line stays in input until its
                    // line feed arrives, and lines after "quit" are left unrun.
                    for (auto end = input.find ('\n'); end != std::string::npos && running; end = input.find ('\n'))
                    {
                        const auto line = input.substr (0, end);
                        input.erase (0, end + 1);
                        running = instrument.command (line);
                    }
                }
            }

            // Skipped after "quit", so no port traffic is handled once the loop is ending.
            if (running)
                server.handle (std::vector<pollfd> (fds.begin() + (long) serverStart, fds.end()));
        }

        // Runs even when poll only timed out (ready is 0), which is how timers fire on time.
        if (running)
            instrument.runTimers();
    }

    // The port file is gone before "stopped" is printed, so a reader of the output never sees
    // "stopped" while the port still exists.
    server.unplug();
    std::fputs ("stopped\n", stdout);
    std::fflush (stdout);
    return 0;
}
