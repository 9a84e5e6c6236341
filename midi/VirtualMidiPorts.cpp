#include "midi/MidiPortBackends.h"

#include "midi/MidiStreamParser.h"
#include "midi/StoppableWait.h"
#include "midi/VirtualSockets.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{
    namespace fs = std::filesystem;
    using VirtualSockets::Handle;

    //==============================================================================================
    /** One port of the folder: a UNIX-domain socket file, or a file naming a loopback TCP port. */
    struct PortEntry
    {
        std::string name;
        int tcpPort = 0;   // 0 for a socket file
    };

    // The one accepted form is "tcp 127.0.0.1 65535\n" at its longest; a longer file is not a port
    // and is not read further.
    constexpr std::size_t maxPortFileBytes = 32;

    /** The TCP port that a port file's text names, or 0 when the text is not exactly that form. */
    int tcpPortOf (const std::string& text)
    {
        static const std::string prefix = "tcp 127.0.0.1 ";
        if (text.size() <= prefix.size() + 1 || text.compare (0, prefix.size(), prefix) != 0 || text.back() != '\n')
            return 0;

        const auto digits = text.substr (prefix.size(), text.size() - prefix.size() - 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of ("0123456789") != std::string::npos)
            return 0;

        const int port = std::stoi (digits);
        return port >= 1 && port <= 65535 ? port : 0;
    }

    /** The entry as a port, or false when it is none (by its own type: links are not followed). */
    bool toPortEntry (const fs::directory_entry& entry, PortEntry& port)
    {
        std::error_code error;
        const auto type = entry.symlink_status (error).type();
        if (error)
            return false;

        port.name = entry.path().filename().u8string();

        if (type == fs::file_type::socket)
            return VirtualSockets::supportsLocalSockets();

        std::string content;
        port.tcpPort = type == fs::file_type::regular
                         && VirtualSockets::readSmallFile (entry.path().u8string(), maxPortFileBytes, content)
                       ? tcpPortOf (content) : 0;
        return port.tcpPort != 0;
    }

    std::vector<PortEntry> listPorts (const std::string& folder)
    {
        std::vector<PortEntry> ports;
        std::error_code error;

        for (fs::directory_iterator it (fs::u8path (folder), error), end; ! error && it != end; it.increment (error))
        {
            PortEntry port;
            if (toPortEntry (*it, port))
                ports.push_back (port);
        }

        std::sort (ports.begin(), ports.end(), [] (const PortEntry& a, const PortEntry& b)
                   { return std::strcmp (a.name.c_str(), b.name.c_str()) < 0; });
        return ports;
    }

    /** Writes all bytes; drops the rest when the peer takes nothing for writeTimeoutMs, when it has
        gone, or when the calling thread is asked to stop. Never raises SIGPIPE. */
    bool sendAll (Handle socket, const void* data, size_t size)
    {
        auto* bytes = static_cast<const char*> (data);
        auto lastProgress = juce::Time::getMillisecondCounter();

        while (size > 0)
        {
            const auto written = VirtualSockets::sendSome (socket, bytes, size);

            if (written > 0)
            {
                bytes += written;
                size -= (size_t) written;
                lastProgress = juce::Time::getMillisecondCounter();
                continue;
            }

            if (written < 0)
                return false;   // the instrument has gone: the bytes go into the void

            const auto waited = (int) (juce::Time::getMillisecondCounter() - lastProgress);
            if (waited >= VirtualMidiPorts::writeTimeoutMs || StoppableWait::stopRequested())
                return false;

            VirtualSockets::waitWritable (socket, juce::jmin (StoppableWait::sliceMs, VirtualMidiPorts::writeTimeoutMs - waited));
        }

        return true;
    }

    /** Connects to the port and announces the connection's direction; invalidHandle when it fails. */
    Handle connectPort (const std::string& folder, const PortEntry& port, char direction)
    {
        const auto socket = port.tcpPort != 0
                              ? VirtualSockets::connectLoopback (port.tcpPort, VirtualMidiPorts::writeTimeoutMs)
                              : VirtualSockets::connectLocal (folder + "/" + port.name, VirtualMidiPorts::writeTimeoutMs);

        if (socket == VirtualSockets::invalidHandle)
            return socket;

        if (! sendAll (socket, &direction, 1))
        {
            VirtualSockets::close (socket);
            return VirtualSockets::invalidHandle;
        }

        return socket;
    }

    Handle connectPortAt (const juce::String& folder, int index, char direction, std::string& name)
    {
        const auto path = folder.toStdString();
        const auto ports = listPorts (path);
        if (index < 0 || (size_t) index >= ports.size())
            return VirtualSockets::invalidHandle;

        name = ports[(size_t) index].name;
        return connectPort (path, ports[(size_t) index], direction);
    }

    //==============================================================================================
    class VirtualOutputPort final : public MidiOutputPort
    {
    public:
        VirtualOutputPort (Handle socketToUse, const std::string& portName)
            : socket (socketToUse), name (juce::String::fromUTF8 (portName.c_str())) {}

        ~VirtualOutputPort() override { VirtualSockets::close (socket); }

        juce::String getName() const override { return name; }

        bool sendMessageNow (const juce::MidiMessage& message) override
        {
            return sendAll (socket, message.getRawData(), (size_t) message.getRawDataSize());
        }

    private:
        const Handle socket;
        const juce::String name;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (VirtualOutputPort)
    };

    //==============================================================================================
    /** Reads the instrument's bytes on a thread of its own from the open until destruction, and
        hands complete messages to the callback while started. */
    class VirtualInputPort final : public MidiInputPort
    {
    public:
        VirtualInputPort (Handle socketToUse, const std::string& portName, MidiPortCallback* callbackToUse)
            : socket (socketToUse),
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
            VirtualSockets::shutdown (socket);
            reader.join();
            VirtualSockets::close (socket);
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
            {
                const InputCallbackScope inCallback;
                callback->handleIncomingMidiMessage (this, message);
            }
        }

        void readLoop()
        {
            juce::uint8 buffer[4096];

            while (! quit)
            {
                // The time-out is a safety net where shutdown() does not wake the wait at once.
                if (! VirtualSockets::waitReadable (socket, readerWakeMs))
                    continue;

                const auto received = VirtualSockets::receiveSome (socket, buffer, sizeof (buffer));

                if (received > 0)
                    parser.feed (buffer, (size_t) received);
                else if (received == 0 || received == -2)
                    return;   // the instrument closed: the port stays open but silent
            }
        }

        // How often the reader looks at quit while no byte arrives.
        static constexpr int readerWakeMs = 250;

        const Handle socket;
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
    for (const auto& port : listPorts (folder.toStdString()))
        result.add (juce::String::fromUTF8 (port.name.c_str()));
    return result;
}

std::unique_ptr<MidiInputPort> openInput (const juce::String& folder, int index, MidiPortCallback* callback)
{
    std::string name;
    const auto socket = connectPortAt (folder, index, 'I', name);
    if (socket == VirtualSockets::invalidHandle)
        return {};

    return std::make_unique<VirtualInputPort> (socket, name, callback);
}

std::unique_ptr<MidiOutputPort> openOutput (const juce::String& folder, int index)
{
    std::string name;
    const auto socket = connectPortAt (folder, index, 'O', name);
    if (socket == VirtualSockets::invalidHandle)
        return {};

    return std::make_unique<VirtualOutputPort> (socket, name);
}

} // namespace VirtualMidiPorts
