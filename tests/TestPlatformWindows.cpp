// The Windows side of TestPlatform.h. The tests run under Wine and start the Linux emulator: Wine
// starts a Linux program from CreateProcess, but hands it only files as its standard handles (a
// pipe arrives closed), and gives back no process handle. So the child runs inside a small bash
// script: its commands come from a file that the script follows (tail -f), its output goes to a
// file that a thread here follows, and its exit status is written to a file when it ends.
#include "TestPlatform.h"
#include "TestFolders.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <juce_core/juce_core.h>

namespace juce
{
    extern HWND juce_messageWindowHandle;   // JUCE's hidden message window (juce_events, Windows)
}

namespace TestPlatform
{

std::string messageLoopProblem()
{
    if (juce::juce_messageWindowHandle != nullptr)
        return {};

    return "JUCE's message window could not be made (CreateWindow failed; under Wine the X display "
           "may have refused the connection): no posted call would ever run";
}

void setEnvironment (const char* name, const std::string& value)
{
    ::_putenv_s (name, value.c_str());
}

int processId()
{
    return (int) ::GetCurrentProcessId();
}

double threadCpuSeconds()
{
    FILETIME created, ended, kernel, user;
    if (! ::GetThreadTimes (::GetCurrentThread(), &created, &ended, &kernel, &user))
        return 0.0;

    const auto ticks = [] (const FILETIME& f) { return ((ULONGLONG) f.dwHighDateTime << 32) | f.dwLowDateTime; };
    return (double) (ticks (kernel) + ticks (user)) / 1e7;   // 100 ns ticks
}

namespace
{
    // A byte-range lock of a handle: another handle, also one of this process, cannot take it,
    // and the system drops it when the handle closes or the process ends. The file is shared
    // for deleting, so that its staging name can be changed while it is held.
    class WindowsFileLock final : public FileLock
    {
    public:
        explicit WindowsFileLock (HANDLE h) : handle (h) {}
        ~WindowsFileLock() override { ::CloseHandle (handle); }

    private:
        const HANDLE handle;
    };

    std::unique_ptr<FileLock> lockOpened (HANDLE handle)
    {
        if (handle == INVALID_HANDLE_VALUE)
            return {};

        OVERLAPPED whole {};
        if (! ::LockFileEx (handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole))
        {
            ::CloseHandle (handle);
            return {};
        }
        return std::make_unique<WindowsFileLock> (handle);
    }

    HANDLE openForLocking (const std::string& file, DWORD disposition)
    {
        return ::CreateFileW (juce::String::fromUTF8 (file.c_str()).toWideCharPointer(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    }
}

std::unique_ptr<FileLock> createLockedFile (const std::string& file)
{
    return lockOpened (openForLocking (file, CREATE_NEW));
}

std::unique_ptr<FileLock> tryLockFile (const std::string& file)
{
    return lockOpened (openForLocking (file, OPEN_EXISTING));
}

std::string hostPath (const std::string& file)
{
    // Wine's own export; absent on a real Windows system, where the path stays as it is.
    using ToUnix = char* (CDECL*) (LPCWSTR);
    static const auto toUnix = reinterpret_cast<ToUnix> (
        reinterpret_cast<void*> (::GetProcAddress (::GetModuleHandleA ("kernel32.dll"), "wine_get_unix_file_name")));

    if (toUnix == nullptr)
        return file;

    const auto wide = juce::String::fromUTF8 (file.c_str());
    char* unixPath = toUnix (wide.toWideCharPointer());
    if (unixPath == nullptr)
        return file;

    std::string result (unixPath);
    ::HeapFree (::GetProcessHeap(), 0, unixPath);
    return result;
}

namespace
{
    using Clock = std::chrono::steady_clock;

    /** A bash word that stands for text exactly. */
    std::string quoted (const std::string& text)
    {
        std::string result = "'";
        for (const char c : text)
            result += c == '\'' ? std::string ("'\\''") : std::string (1, c);
        return result + "'";
    }

    /** A Windows path of bash's own, for CreateProcess to find the Linux program by. */
    std::string windowsPathOfBash()
    {
        return "Z:\\bin\\bash";
    }

    class WineChild final : public ChildProcess
    {
    public:
        WineChild (juce::File folderToUse, OutputCallback callback)
            : folder (std::move (folderToUse)), onOutput (std::move (callback))
        {
        }

        ~WineChild() override
        {
            if (! hasEnded())
            {
                writeInput ("quit\n");
                waitForExit (5000);
            }

            quit = true;
            if (reader.joinable())
                reader.join();

            folder.deleteRecursively();
        }

        bool launch (const std::string& program, const std::vector<std::string>& arguments)
        {
            commands().create();
            output().create();

            std::string command = quoted (program);
            for (const auto& a : arguments)
                command += " " + quoted (a);

            // The process substitution's tail ends with the script; the status file appears whole.
            const std::string script =
                command + " < <(exec tail -n +1 -s 0.05 -f " + quoted (hostPath (commands().getFullPathName().toStdString())) + ")"
                          " 2> " + quoted (hostPath (errors().getFullPathName().toStdString())) + "\n"
                "status=$?\n"
                "kill $! 2>/dev/null\n"
                "echo $status > " + quoted (hostPath (statusFile().getFullPathName().toStdString()) + ".tmp") + "\n"
                "mv " + quoted (hostPath (statusFile().getFullPathName().toStdString()) + ".tmp") + " "
                      + quoted (hostPath (statusFile().getFullPathName().toStdString())) + "\n";

            const auto scriptFile = folder.getChildFile ("run.sh");
            if (! scriptFile.replaceWithText (juce::String::fromUTF8 (script.c_str()), false, false, "\n"))
                return false;

            if (! startBash (hostPath (scriptFile.getFullPathName().toStdString())))
                return false;

            reader = std::thread ([this] { readLoop(); });
            return true;
        }

        void writeInput (const std::string& text) override
        {
            juce::FileOutputStream stream (commands());   // appends
            stream.write (text.data(), text.size());
        }

        std::string errorOutput() const override
        {
            return errors().loadFileAsString().toStdString();
        }

        void signal (int number) override
        {
            if (number == SIGTERM || number == SIGINT)
                writeInput ("quit\n");
            else
                writeInput ("bootloader\n");   // SIGUSR1, the only other signal the emulator takes
        }

        int waitForExit (int timeoutMs) override
        {
            const auto end = Clock::now() + std::chrono::milliseconds (timeoutMs);
            while (! hasEnded())
            {
                if (Clock::now() >= end)
                    return -1;
                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
            return statusFile().loadFileAsString().trim().getIntValue();
        }

    private:
        juce::File commands() const   { return folder.getChildFile ("commands"); }
        juce::File output() const     { return folder.getChildFile ("output"); }
        juce::File errors() const     { return folder.getChildFile ("errors"); }
        juce::File statusFile() const { return folder.getChildFile ("status"); }
        bool hasEnded() const         { return statusFile().existsAsFile(); }

        bool startBash (const std::string& scriptPath)
        {
            SECURITY_ATTRIBUTES inherit { sizeof (SECURITY_ATTRIBUTES), nullptr, TRUE };
            // Wine hands a Linux child only handles with plain read or write access (not append).
            const HANDLE out = ::CreateFileW (output().getFullPathName().toWideCharPointer(), GENERIC_READ | GENERIC_WRITE,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              &inherit, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (out == INVALID_HANDLE_VALUE)
                return false;

            STARTUPINFOA startup {};
            startup.cb = sizeof (startup);
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = out;    // never read: the commands come through the script
            startup.hStdOutput = out;
            startup.hStdError = out;

            std::string commandLine = "\"" + windowsPathOfBash() + "\" \"" + scriptPath + "\"";
            PROCESS_INFORMATION info {};
            const bool started = ::CreateProcessA (nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                                   nullptr, nullptr, &startup, &info);
            ::CloseHandle (out);

            // A Linux program started by Wine comes without handles; a Windows one would have them.
            if (info.hThread != nullptr)
                ::CloseHandle (info.hThread);
            if (info.hProcess != nullptr)
                ::CloseHandle (info.hProcess);
            return started;
        }

        /** Follows the output file until the child has ended and everything has been read. */
        void readLoop()
        {
            juce::int64 position = 0;
            char buffer[1024];

            while (! quit)
            {
                const bool ended = hasEnded();
                juce::FileInputStream stream (output());
                stream.setPosition (position);

                const auto n = stream.openedOk() ? stream.read (buffer, (int) sizeof (buffer)) : 0;
                if (n > 0)
                {
                    position += n;
                    onOutput (buffer, (std::size_t) n);
                    continue;
                }

                if (ended)
                    return;

                std::this_thread::sleep_for (std::chrono::milliseconds (10));
            }
        }

        const juce::File folder;
        const OutputCallback onOutput;
        std::atomic<bool> quit { false };
        std::thread reader;
    };
}

std::unique_ptr<ChildProcess> ChildProcess::start (const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   OutputCallback onOutput)
{
    // Inside the process's own folder, where no other process makes or removes anything.
    static std::atomic<int> children { 0 };
    const auto folder = TestFolders::processFolder().getChildFile ("child-" + juce::String (++children));
    if (! folder.createDirectory())
        return {};

    auto child = std::make_unique<WineChild> (folder, std::move (onOutput));
    if (! child->launch (program, arguments))
        return {};
    return child;
}

} // namespace TestPlatform
