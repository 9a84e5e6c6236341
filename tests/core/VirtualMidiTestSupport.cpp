#include "VirtualMidiTestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace VirtualMidiTest
{

namespace
{
    namespace fs = std::filesystem;

    // JUCE's directory iteration passes over socket files, so the folders are swept with
    // std::filesystem.
    void removeTree (const fs::path& path)
    {
        std::error_code ignored;
        fs::remove_all (path, ignored);
    }

    // A test process that crashed or was killed leaves its folders behind; the next one sweeps
    // up those whose process is gone.
    const bool staleFoldersRemoved = []
    {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator ("/tmp", error))
        {
            const auto name = entry.path().filename().string();
            const auto prefixLength = name.rfind ("brenlo-vmidi-", 0) == 0 ? 13
                                    : name.rfind ("brenlo-home-", 0) == 0 ? 12 : 0;
            const auto pid = name.substr ((size_t) prefixLength);

            if (prefixLength == 0 || pid.empty() || pid.find_first_not_of ("0123456789") != std::string::npos)
                continue;

            if (::kill ((pid_t) std::stoi (pid), 0) != 0 && errno == ESRCH)
                removeTree (entry.path());
        }
        return true;
    }();

    // Before main(), so before the port layer makes its once-per-process choice.
    const juce::String processFolder = []
    {
        const auto path = "/tmp/brenlo-vmidi-" + juce::String (::getpid());
        juce::File (path).createDirectory();
        ::setenv ("BRENLO_VIRTUAL_MIDI", path.toRawUTF8(), 1);
        return path;
    }();

    // Each test process gets a home of its own, so that parallel test processes never share a
    // log file or a settings file.
    const juce::String processHome = []
    {
        const auto path = "/tmp/brenlo-home-" + juce::String (::getpid());
        juce::File (path).createDirectory();
        ::setenv ("HOME", path.toRawUTF8(), 1);
        return path;
    }();

    struct FolderRemover
    {
        ~FolderRemover()
        {
            removeTree (processFolder.toStdString());
            removeTree (processHome.toStdString());
        }
    } folderRemover;
}

juce::File folder()
{
    return juce::File (processFolder);
}

void clearFolder()
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (processFolder.toStdString(), error))
        removeTree (entry.path());
}

juce::File emulatorExecutable()
{
    return juce::File (BRENLO_BINARY_DIR "/tools/emulator/tessaril-emulator");
}

bool usesTcpPorts()
{
    const char* value = std::getenv ("BRENLO_TEST_TCP_PORTS");
    return value != nullptr && std::strcmp (value, "1") == 0;
}

PortKind defaultPortKind()
{
    return usesTcpPorts() ? PortKind::tcp : PortKind::localSocket;
}

void writeTcpPortFile (const juce::File& file, int port)
{
    const auto staging = file.getParentDirectory().getChildFile (".staging-test").getNonexistentSibling (false);
    staging.createDirectory();
    const auto temporary = staging.getChildFile (file.getFileName());
    temporary.replaceWithText ("tcp 127.0.0.1 " + juce::String (port) + "\n", false, false, "\n");
    temporary.moveFileTo (file);
    staging.deleteRecursively();
}

//==================================================================================================
TestPort::TestPort (const juce::String& name, Responder r, PortKind kind)
    : path (folder().getChildFile (name).getFullPathName()), responder (std::move (r))
{
    if (kind == PortKind::tcp)
        listenTcp();
    else
        listenLocal();

    ::pipe2 (wake, O_CLOEXEC | O_NONBLOCK);
    thread = std::thread ([this] { loop(); });
}

void TestPort::listenLocal()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);

    listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink (path.toRawUTF8());
    ::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address));
    ::listen (listener, 64);
}

void TestPort::listenTcp()
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);

    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address));
    ::listen (listener, 64);
    ::getsockname (listener, reinterpret_cast<sockaddr*> (&address), &length);
    writeTcpPortFile (juce::File (path), ntohs (address.sin_port));
}

TestPort::~TestPort()
{
    unplug();
    ::close (wake[0]);
    ::close (wake[1]);
}

void TestPort::unplug()
{
    if (thread.joinable())
    {
        quit = true;
        const char byte = 0;
        [[maybe_unused]] auto w = ::write (wake[1], &byte, 1);
        thread.join();
    }

    if (listener >= 0)
    {
        ::unlink (path.toRawUTF8());
        ::close (listener);
        listener = -1;
    }

    closeAll();
}

void TestPort::closeAll()
{
    const std::lock_guard<std::mutex> l (lock);
    for (auto& c : connections)
        ::close (c.fd);
    connections.clear();
}

void TestPort::setResponder (Responder r)
{
    const std::lock_guard<std::mutex> l (lock);
    responder = std::move (r);
}

void TestPort::send (const Bytes& bytes)
{
    const std::lock_guard<std::mutex> l (lock);
    for (auto& c : connections)
        if (c.direction == 'I')
            ::send (c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

int TestPort::openConnections() const
{
    const std::lock_guard<std::mutex> l (lock);
    return (int) connections.size();
}

Bytes TestPort::received() const
{
    const std::lock_guard<std::mutex> l (lock);
    return receivedBytes;
}

std::vector<Bytes> TestPort::messages() const
{
    const std::lock_guard<std::mutex> l (lock);
    return receivedMessages;
}

void TestPort::loop()
{
    while (! quit)
    {
        std::vector<pollfd> fds { { wake[0], POLLIN, 0 }, { listener, POLLIN, 0 } };
        {
            const std::lock_guard<std::mutex> l (lock);
            for (auto& c : connections)
                fds.push_back ({ c.fd, POLLIN, 0 });
        }

        if (::poll (fds.data(), fds.size(), -1) <= 0 || quit)
            continue;

        if (fds[1].revents != 0)
        {
            for (int fd; (fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
            {
                const std::lock_guard<std::mutex> l (lock);
                connections.push_back ({ fd, 0, {} });
            }
        }

        for (size_t i = 2; i < fds.size(); ++i)
        {
            if (fds[i].revents == 0)
                continue;

            std::uint8_t buffer[4096];
            const auto n = ::recv (fds[i].fd, buffer, sizeof (buffer), MSG_DONTWAIT);

            std::vector<Bytes> replies;
            {
                const std::lock_guard<std::mutex> l (lock);
                auto c = std::find_if (connections.begin(), connections.end(),
                                       [&] (const Connection& x) { return x.fd == fds[i].fd; });
                if (c == connections.end())
                    continue;

                if (n <= 0)
                {
                    if (n < 0 && errno == EAGAIN)
                        continue;
                    ::close (c->fd);
                    connections.erase (c);
                    continue;
                }

                size_t start = 0;
                if (c->direction == 0)
                {
                    c->direction = (char) buffer[0];
                    (c->direction == 'I' ? inputs : outputs)++;
                    start = 1;
                }

                if (c->direction != 'O')
                    continue;

                for (auto k = (size_t) start; k < (size_t) n; ++k)
                {
                    const auto b = buffer[k];
                    receivedBytes.push_back (b);

                    if (b == 0xF0)
                        c->pending.clear();
                    c->pending.push_back (b);

                    if (b == 0xF7 && c->pending.front() == 0xF0)
                    {
                        receivedMessages.push_back (c->pending);
                        if (responder != nullptr)
                            for (auto& reply : responder (c->pending))
                                replies.push_back (reply);
                        c->pending.clear();
                    }
                }
            }

            for (auto& reply : replies)
                send (reply);
        }
    }
}

TestPort::Responder answerIdentity (const Bytes& reply)
{
    return [reply] (const Bytes& message) -> std::vector<Bytes>
    {
        if (message == Bytes { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 })
            return { reply };
        return {};
    };
}

Bytes tessarilIdentityReply (int a, int b, int c)
{
    const int v = a * 100 + b * 10 + c;
    return { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x08, 0x00, 0x00,
             (std::uint8_t) (v & 0x7F), (std::uint8_t) (v >> 7), 0x00, 0x00, 0xF7 };
}

//==================================================================================================
void MessageCollector::handleIncomingMidiMessage (MidiInputPort* source, const juce::MidiMessage& message)
{
    const std::lock_guard<std::mutex> l (lock);
    received.emplace_back (message.getRawData(), message.getRawData() + message.getRawDataSize());
    names.add (source->getName());
    changed.notify_all();
}

bool MessageCollector::waitFor (size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> l (lock);
    return changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return received.size() >= count; });
}

std::vector<Bytes> MessageCollector::messages() const
{
    const std::lock_guard<std::mutex> l (lock);
    return received;
}

juce::StringArray MessageCollector::sources() const
{
    const std::lock_guard<std::mutex> l (lock);
    return names;
}

//==================================================================================================
EmulatorProcess::EmulatorProcess (const juce::StringArray& arguments)
{
    int in[2], out[2];
    if (::pipe2 (in, O_CLOEXEC) != 0 || ::pipe2 (out, O_CLOEXEC) != 0)
        return;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, in[0], 0);
    posix_spawn_file_actions_adddup2 (&actions, out[1], 1);

    std::vector<std::string> args { emulatorExecutable().getFullPathName().toStdString(),
                                    "--folder", folder().getFullPathName().toStdString() };
    if (usesTcpPorts())
        args.push_back ("--tcp");
    for (const auto& a : arguments)
        args.push_back (a.toStdString());

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    pid_t child = -1;
    if (posix_spawn (&child, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        pid = child;

    posix_spawn_file_actions_destroy (&actions);
    ::close (in[0]);
    ::close (out[1]);
    stdinPipe = in[1];
    stdoutPipe = out[0];

    reader = std::thread ([this] { readLoop(); });
}

EmulatorProcess::~EmulatorProcess()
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

    if (stdinPipe >= 0)
        ::close (stdinPipe);
    if (reader.joinable())
        reader.join();   // ends at the end of the child's output
    if (stdoutPipe >= 0)
        ::close (stdoutPipe);
}

void EmulatorProcess::readLoop()
{
    std::string partial;
    char buffer[1024];

    for (;;)
    {
        const auto n = ::read (stdoutPipe, buffer, sizeof (buffer));
        if (n <= 0)
            return;

        partial.append (buffer, (size_t) n);
        for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
        {
            const std::lock_guard<std::mutex> l (lock);
            output.add (juce::String::fromUTF8 (partial.substr (0, end).c_str()));
            partial.erase (0, end + 1);
        }
    }
}

juce::String EmulatorProcess::waitForLine (const juce::String& prefix, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> l (lock);
            for (int i = consumed; i < output.size(); ++i)
            {
                if (output[i].startsWith (prefix))
                {
                    consumed = i + 1;
                    return output[i];
                }
            }
        }

        if (juce::Time::getMillisecondCounter() >= end)
            return {};

        juce::Thread::sleep (10);
    }
}

juce::StringArray EmulatorProcess::lines() const
{
    const std::lock_guard<std::mutex> l (lock);
    return output;
}

void EmulatorProcess::command (const juce::String& line)
{
    const auto text = line + "\n";
    [[maybe_unused]] auto w = ::write (stdinPipe, text.toRawUTF8(), text.getNumBytesAsUTF8());
}

void EmulatorProcess::signal (int number)
{
    if (pid > 0)
        ::kill (pid, number);
}

int EmulatorProcess::waitForExit (int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    while (pid > 0)
    {
        int status = 0;
        const auto r = ::waitpid (pid, &status, WNOHANG);

        if (r == pid)
        {
            pid = -1;
            return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
        }

        if (juce::Time::getMillisecondCounter() >= end)
            return -1;

        juce::Thread::sleep (10);
    }

    return -1;
}

} // namespace VirtualMidiTest
