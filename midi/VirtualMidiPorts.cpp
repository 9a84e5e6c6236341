#include "midi/MidiPortBackends.h"

#ifdef _WIN32
// No UNIX-domain sockets on Windows: no virtual ports there.
namespace VirtualMidiPorts
{
juce::StringArray getPortNames (const juce::String&) { return {}; }
std::unique_ptr<MidiInputPort> openInput (const juce::String&, int, MidiPortCallback*) { return {}; }
std::unique_ptr<MidiOutputPort> openOutput (const juce::String&, int) { return {}; }
}
#else
#include "midi/MidiStreamParser.h"
#include "midi/StoppableWait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{
    //==============================================================================================
    std::vector<std::string> listSockets (const std::string& folder)
    {
        std::vector<std::string> names;

        if (DIR* dir = ::opendir (folder.c_str()))
        {
            while (const dirent* entry = ::readdir (dir))
            {
                const std::string name (entry->d_name);
                if (name == "." || name == "..")
                    continue;

                struct stat info {};
                if (::lstat ((folder + "/" + name).c_str(), &info) == 0 && S_ISSOCK (info.st_mode))
                    names.push_back (name);
            }

            ::closedir (dir);
        }

        std::sort (names.begin(), names.end(),
                   [] (const std::string& a, const std::string& b) { return std::strcmp (a.c_str(), b.c_str()) < 0; });
        return names;
    }

    /** Writes all bytes; drops the rest when the peer takes nothing for writeTimeoutMs, when it has
        gone, or when the calling thread is asked to stop. Never raises SIGPIPE. */
    bool sendAll (int fd, const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);
        auto lastProgress = juce::Time::getMillisecondCounter();

        while (size > 0)
        {
            const auto written = ::send (fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);

            if (written > 0)
            {
                bytes += written;
                size -= (size_t) written;
                lastProgress = juce::Time::getMillisecondCounter();
                continue;
            }

            if (written < 0 && errno == EINTR)
                continue;

            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                const auto waited = (int) (juce::Time::getMillisecondCounter() - lastProgress);
                if (waited >= VirtualMidiPorts::writeTimeoutMs || StoppableWait::stopRequested())
                    return false;

                pollfd p { fd, POLLOUT, 0 };
                ::poll (&p, 1, juce::jmin (StoppableWait::sliceMs, VirtualMidiPorts::writeTimeoutMs - waited));
                continue;
            }

            return false;   // the instrument has gone: the bytes go into the void
        }

        return true;
    }

    /** Connects to the socket and announces the connection's direction; -1 when it fails. */
    int connectPort (const std::string& path, char direction)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof (address.sun_path))
            return -1;
        std::memcpy (address.sun_path, path.c_str(), path.size() + 1);

        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;

        bool connected = ::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;

        if (! connected && errno == EINPROGRESS)
        {
            pollfd p { fd, POLLOUT, 0 };
            int error = 0;
            socklen_t length = sizeof (error);
            connected = ::poll (&p, 1, VirtualMidiPorts::writeTimeoutMs) == 1
                        && ::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0
                        && error == 0;
        }

        if (! connected || ! sendAll (fd, &direction, 1))
        {
            ::close (fd);
            return -1;
        }

        return fd;
    }

    int connectPortAt (const juce::String& folder, int index, char direction, std::string& name)
    {
        const auto path = folder.toStdString();
        const auto names = listSockets (path);
        if (index < 0 || (size_t) index >= names.size())
            return -1;

        name = names[(size_t) index];
        return connectPort (path + "/" + name, direction);
    }

    //==============================================================================================
    class VirtualOutputPort final : public MidiOutputPort
    {
    public:
        VirtualOutputPort (int socket, const std::string& portName)
            : fd (socket), name (juce::String::fromUTF8 (portName.c_str())) {}

        ~VirtualOutputPort() override { ::close (fd); }

        juce::String getName() const override { return name; }

        void sendMessageNow (const juce::MidiMessage& message) override
        {
            sendAll (fd, message.getRawData(), (size_t) message.getRawDataSize());
        }

    private:
        const int fd;
        const juce::String name;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualOutputPort)
    };

    //==============================================================================================
    /** Reads the instrument's bytes on a thread of its own from the open until destruction, and
        hands complete messages to the callback while started. */
    class VirtualInputPort final : public MidiInputPort
    {
    public:
        VirtualInputPort (int socket, const std::string& portName, MidiPortCallback* callbackToUse)
            : fd (socket),
              name (juce::String::fromUTF8 (portName.c_str())),
              callback (callbackToUse),
              parser ([this] (const juce::MidiMessage& m) { deliver (m); })
        {
            reader = std::thread ([this] { readLoop(); });
        }

        ~VirtualInputPort() override
        {
            // Unblock the reader first, then wait for it: no callback runs once this returns.
            jassert (std::this_thread::get_id() != reader.get_id());
            quit = true;
            ::shutdown (fd, SHUT_RDWR);
            reader.join();
            ::close (fd);
        }

        juce::String getName() const override { return name; }

        void start() override { setStarted (true); }
        void stop() override { setStarted (false); }

    private:
        void setStarted (bool shouldDeliver)
        {
            // From inside the callback the delivery lock is already ours.
            if (std::this_thread::get_id() == reader.get_id())
            {
                started = shouldDeliver;
                return;
            }

            const std::lock_guard<std::mutex> lock (deliveryLock);
            started = shouldDeliver;
        }

        void deliver (const juce::MidiMessage& message)
        {
            const std::lock_guard<std::mutex> lock (deliveryLock);
            if (started && callback != nullptr)
                callback->handleIncomingMidiMessage (this, message);
        }

        void readLoop()
        {
            juce::uint8 buffer[4096];

            while (! quit)
            {
                // The time-out is only a safety net: shutdown() wakes the poll at once.
                pollfd p { fd, POLLIN, 0 };
                const int ready = ::poll (&p, 1, 250);

                if (ready < 0 && errno != EINTR)
                    return;
                if (ready <= 0)
                    continue;

                const auto received = ::recv (fd, buffer, sizeof (buffer), MSG_DONTWAIT);

                if (received > 0)
                    parser.feed (buffer, (size_t) received);
                else if (received == 0)
                    return;   // the instrument closed: the port stays open but silent
                else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return;
            }
        }

        const int fd;
        const juce::String name;
        MidiPortCallback* const callback;
        MidiStreamParser parser;
        std::mutex deliveryLock;
        bool started = false;
        std::atomic<bool> quit { false };
        std::thread reader;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualInputPort)
    };
}

namespace VirtualMidiPorts
{

juce::StringArray getPortNames (const juce::String& folder)
{
    juce::StringArray result;
    for (const auto& name : listSockets (folder.toStdString()))
        result.add (juce::String::fromUTF8 (name.c_str()));
    return result;
}

std::unique_ptr<MidiInputPort> openInput (const juce::String& folder, int index, MidiPortCallback* callback)
{
    std::string name;
    const int fd = connectPortAt (folder, index, 'I', name);
    if (fd < 0)
        return {};

    return std::make_unique<VirtualInputPort> (fd, name, callback);
}

std::unique_ptr<MidiOutputPort> openOutput (const juce::String& folder, int index)
{
    std::string name;
    const int fd = connectPortAt (folder, index, 'O', name);
    if (fd < 0)
        return {};

    return std::make_unique<VirtualOutputPort> (fd, name);
}

} // namespace VirtualMidiPorts
#endif
