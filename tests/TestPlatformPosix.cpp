/*
 * Gives the test support its POSIX services: the environment, the process id, thread CPU time,
 * exclusive file locks and child processes. Locks are flock locks on descriptors opened
 * close-on-exec, and each lock object owns its descriptor. start makes three pipes, spawns the
 * program on them and hands the parent's ends to a PosixChild. That child's reader thread polls
 * standard output and error until both end; its destructor stops the process, closes the input,
 * joins the reader and only then closes the read ends.
 */
#include "TestPlatform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn is handed this process's current environment, so values set through setEnvironment
// reach every child started afterwards.
extern char** environ;

namespace TestPlatform
{

std::string messageLoopProblem()
{
    // Nothing is checked on this platform: the message loop is always reported as working.
    return {};
}

void setEnvironment (const char* name, const std::string& value)
{
    ::setenv (name, value.c_str(), 1);
}

int processId()
{
    return (int) ::getpid();
}

double threadCpuSeconds()
{
    timespec t {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    // For example, tv_sec 2 and tv_nsec 500000000 give 2.5 seconds.
    return (double) t.tv_sec + (double) t.tv_nsec / 1e9;
}

namespace
{
    // flock, not fcntl's record locks: those belong to the process, so a second open of the file
    // in the same process would take the lock too, and closing any descriptor of the file would
    // drop it.
    class PosixFileLock final : public FileLock
    {
    public:
        explicit PosixFileLock (int descriptor) : fd (descriptor) {}
        ~PosixFileLock() override { ::close (fd); }

    private:
        const int fd;
    };

    // Takes ownership of fd: on failure it is closed here, and on success the lock object closes
    // it, which drops the lock. A negative fd (a failed open) becomes nullptr.
    std::unique_ptr<FileLock> lockOpened (int fd)
    {
        if (fd < 0)
            return {};

        // LOCK_NB makes a held lock fail at once instead of waiting; only an interrupted call is
        // retried.
        int result;
        do
            result = ::flock (fd, LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);

        if (result != 0)
        {
            ::close (fd);
            return {};
        }
        return std::make_unique<PosixFileLock> (fd);
    }
}

std::unique_ptr<FileLock> createLockedFile (const std::string& file)
{
    // O_EXCL makes the open fail when the file already exists, so only one creator gets it.
    // O_CLOEXEC keeps a spawned child from inheriting the descriptor, which would hold the lock
    // past this process's end.
    return lockOpened (::open (file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
}

std::unique_ptr<FileLock> tryLockFile (const std::string& file)
{
    // A read-only open is enough for flock; a missing file yields nullptr.
    return lockOpened (::open (file.c_str(), O_RDONLY | O_CLOEXEC));
}

std::string hostPath (const std::string& file)
{
    return file;
}

namespace
{
    class PosixChild final : public ChildProcess
    {
    public:
        PosixChild (pid_t childPid, int input, int output, int errorOutputPipe, OutputCallback callback)
            : pid (childPid), stdinPipe (input), stdoutPipe (output), stderrPipe (errorOutputPipe), onOutput (std::move (callback))
        {
            // reader is the last member, so every field it uses is initialised before the thread
            // starts.
            reader = std::thread ([this] { readLoop(); });
        }

        ~PosixChild() override
        {
            if (pid > 0)
            {
                ::kill (pid, SIGTERM);
                // Each wait lasts up to 5 s, so the destructor can block about 10 s before the
                // reader is joined.
                if (waitForExit (5000) == -1 && pid > 0)
                {
                    ::kill (pid, SIGKILL);
                    waitForExit (5000);
                }
            }

            ::close (stdinPipe);
            // The join returns once both output pipes report end of file. The pipes are
            // close-on-exec, so no other child keeps a write end open.
            reader.join();   // ends at the end of the child's output
            ::close (stdoutPipe);
            ::close (stderrPipe);
        }

        void writeInput (const std::string& text) override
        {
            // A partial or failed write is ignored.
            [[maybe_unused]] auto written = ::write (stdinPipe, text.data(), text.size());
        }

        std::string errorOutput() const override
        {
            const std::lock_guard<std::mutex> l (errorLock);
            return errors;
        }

        void signal (int number) override
        {
            if (pid > 0)
                ::kill (pid, number);
        }

        int waitForExit (int timeoutMs) override
        {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

            while (pid > 0)
            {
                int status = 0;
                // Polls with WNOHANG every 10 ms. Setting pid to -1 after the reap makes signal()
                // do nothing and later waits return -1. A child killed by SIGTERM (15) gives 143.
                if (::waitpid (pid, &status, WNOHANG) == pid)
                {
                    pid = -1;
                    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
                }

                if (std::chrono::steady_clock::now() >= end)
                    return -1;

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }

            return -1;
        }

    private:
        /** Reads both outputs until both have ended. The error output is kept for errorOutput()
            and passed on to this process's own, as if the child had written there. */
        void readLoop()
        {
            pollfd fds[2] { { stdoutPipe, POLLIN, 0 }, { stderrPipe, POLLIN, 0 } };
            char buffer[1024];

            while (fds[0].fd >= 0 || fds[1].fd >= 0)
            {
                // Waits with no timeout; any error other than EINTR ends the loop.
                if (::poll (fds, 2, -1) < 0)
                {
                    if (errno == EINTR)
                        continue;
                    return;
                }

                for (auto& f : fds)
                {
                    // The hang-up at the end sets revents, and the read then returns 0.
                    if (f.fd < 0 || f.revents == 0)
                        continue;

                    const auto n = ::read (f.fd, buffer, sizeof (buffer));
                    if (n < 0 && errno == EINTR)
                        continue;
                    if (n <= 0)
                    {
                        f.fd = -1;   // poll passes over it from now on; the destructor closes it
                        continue;
                    }

                    if (f.fd == stdoutPipe)
                    {
                        // Runs on the reader thread, with no lock held.
                        onOutput (buffer, (std::size_t) n);
                    }
                    else
                    {
                        {
                            const std::lock_guard<std::mutex> l (errorLock);
                            errors.append (buffer, (std::size_t) n);
                        }
                        [[maybe_unused]] auto written = ::write (STDERR_FILENO, buffer, (std::size_t) n);
                    }
                }
            }
        }

        pid_t pid;
        const int stdinPipe, stdoutPipe, stderrPipe;
        const OutputCallback onOutput;
        mutable std::mutex errorLock;
        std::string errors;
        std::thread reader;
    };
}

std::unique_ptr<ChildProcess> ChildProcess::start (const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   OutputCallback onOutput)
{
    // Each failure closes the pipes already made.
    int in[2], out[2], err[2];
    if (::pipe2 (in, O_CLOEXEC) != 0)
        return {};
    if (::pipe2 (out, O_CLOEXEC) != 0)
    {
        ::close (in[0]);
        ::close (in[1]);
        return {};
    }
    if (::pipe2 (err, O_CLOEXEC) != 0)
    {
        for (const int fd : { in[0], in[1], out[0], out[1] })
            ::close (fd);
        return {};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    // The child's ends become descriptors 0, 1 and 2; dup2 clears close-on-exec on the copies,
    // while the originals close at exec.
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);
    posix_spawn_file_actions_adddup2 (&actions, err[1], 2);

    // args owns the strings that argv points into, so it must outlive the spawn. posix_spawn does
    // not search PATH, so program must be a path.
    std::vector<std::string> args { program };
    args.insert (args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    pid_t child = -1;
    const bool started = posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    // The child's ends are closed in the parent; otherwise the reader would never see end of file
    // after the child exits.
    posix_spawn_file_actions_destroy (&actions);
    ::close (in[0]);
    ::close (out[1]);
    ::close (err[1]);

    if (! started)
    {
        ::close (in[1]);
        ::close (out[0]);
        ::close (err[0]);
        return {};
    }

    return std::make_unique<PosixChild> (child, in[1], out[0], err[0], std::move (onOutput));
}

} // namespace TestPlatform
