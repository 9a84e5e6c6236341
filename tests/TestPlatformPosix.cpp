#include "TestPlatform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace TestPlatform
{

std::string messageLoopProblem()
{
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

bool processExists (int pid)
{
    return ! (::kill ((pid_t) pid, 0) != 0 && errno == ESRCH);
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
        PosixChild (pid_t childPid, int input, int output, OutputCallback callback)
            : pid (childPid), stdinPipe (input), stdoutPipe (output), onOutput (std::move (callback))
        {
            reader = std::thread ([this] { readLoop(); });
        }

        ~PosixChild() override
        {
            if (pid > 0)
            {
                ::kill (pid, SIGTERM);
                if (waitForExit (5000) == -1 && pid > 0)
                {
                    ::kill (pid, SIGKILL);
                    waitForExit (5000);
                }
            }

            ::close (stdinPipe);
            reader.join();   // ends at the end of the child's output
            ::close (stdoutPipe);
        }

        void writeInput (const std::string& text) override
        {
            [[maybe_unused]] auto written = ::write (stdinPipe, text.data(), text.size());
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
        void readLoop()
        {
            char buffer[1024];
            for (;;)
            {
                const auto n = ::read (stdoutPipe, buffer, sizeof (buffer));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return;
                onOutput (buffer, (std::size_t) n);
            }
        }

        pid_t pid;
        const int stdinPipe, stdoutPipe;
        const OutputCallback onOutput;
        std::thread reader;
    };
}

std::unique_ptr<ChildProcess> ChildProcess::start (const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   OutputCallback onOutput)
{
    int in[2], out[2];
    if (::pipe2 (in, O_CLOEXEC) != 0)
        return {};
    if (::pipe2 (out, O_CLOEXEC) != 0)
    {
        ::close (in[0]);
        ::close (in[1]);
        return {};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);

    std::vector<std::string> args { program };
    args.insert (args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    pid_t child = -1;
    const bool started = posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    ::close (in[0]);
    ::close (out[1]);

    if (! started)
    {
        ::close (in[1]);
        ::close (out[0]);
        return {};
    }

    return std::make_unique<PosixChild> (child, in[1], out[0], std::move (onOutput));
}

} // namespace TestPlatform
