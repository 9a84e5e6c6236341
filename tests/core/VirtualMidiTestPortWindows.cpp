// TestPort over Winsock: loopback TCP ports only (no UNIX-domain sockets there). The loop wakes
// every few milliseconds to see whether it is to end, in place of the POSIX side's wake pipe.
#include "VirtualMidiTestSupport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace VirtualMidiTest
{

namespace
{
    // unplug waits up to about this long, since the loop notices quit only between select calls.
    constexpr int loopWakeMs = 20;   // how soon unplug() ends the loop

    // Sockets are stored as std::intptr_t in the shared fields and cast back here.
    SOCKET toSocket (std::intptr_t handle)   { return (SOCKET) handle; }

    bool winsockReady()
    {
        // A function-local static, so WSAStartup runs once on first use and later calls reuse its
        // result.
        static const bool ready = []
        {
            WSADATA data {};
            return WSAStartup (MAKEWORD (2, 2), &data) == 0;
        }();
        return ready;
    }
}

//==================================================================================================
TestPort::TestPort (const juce::String& name, Responder r, PortKind)
    : path (folder().getChildFile (name).getFullPathName()), responder (std::move (r))
{
    // The port kind is ignored: every port is loopback TCP.
    listenTcp();
    thread = std::thread ([this] { loop(); });
}

void TestPort::listenLocal()
{
}

void TestPort::listenTcp()
{
    // If Winsock failed to start, there is no listener and no port file.
    if (! winsockReady())
        return;

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 from the zeroed address lets the system pick a free port, which getsockname reads
    // back for the port file.
    int length = sizeof (address);

    const SOCKET s = ::socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ::bind (s, reinterpret_cast<const sockaddr*> (&address), sizeof (address));
    ::listen (s, 64);
    ::getsockname (s, reinterpret_cast<sockaddr*> (&address), &length);
    // Stored only after bind and listen, so loop() selects on a listening socket.
    listener = (std::intptr_t) s;
    writeTcpPortFile (juce::File (path), ntohs (address.sin_port));
}

TestPort::~TestPort()
{
    unplug();
}

void TestPort::unplug()
{
    // With no wake pipe, join waits for the current select to time out; the joinable check lets a
    // second unplug skip it.
    if (thread.joinable())
    {
        quit = true;
        thread.join();
    }

    if (listener != -1)
    {
        // Deletes the port file written by listenTcp; -1 then marks the listener closed.
        juce::File (path).deleteFile();
        ::closesocket (toSocket (listener));
        listener = -1;
    }

    closeAll();
}

void TestPort::closeAll()
{
    const std::lock_guard<std::mutex> l (lock);
    for (auto& c : connections)
        ::closesocket (toSocket (c.fd));
    connections.clear();
}

void TestPort::dropConnections()
{
    // The loop sees each end and closes it.
    const std::lock_guard<std::mutex> l (lock);
    // SD_BOTH makes each socket readable with recv returning 0, which the loop treats as the end.
    for (auto& c : connections)
        ::shutdown (toSocket (c.fd), SD_BOTH);
}

void TestPort::send (const Bytes& bytes)
{
    const std::lock_guard<std::mutex> l (lock);
    // Flags are 0, since Winsock raises no SIGPIPE for a closed peer.
    for (auto& c : connections)
        if (c.direction == 'I')
            ::send (toSocket (c.fd), reinterpret_cast<const char*> (bytes.data()), (int) bytes.size(), 0);
}

void TestPort::loop()
{
    while (! quit)
    {
        // Rebuilt each pass, since select overwrites it with only the ready sockets.
        fd_set readable;
        FD_ZERO (&readable);
        FD_SET (toSocket (listener), &readable);
        // Remembers which sockets went into the set, so the loop below can ask FD_ISSET about each
        // one.
        std::vector<SOCKET> open;
        {
            const std::lock_guard<std::mutex> l (lock);
            for (auto& c : connections)
            {
                // While reading is off, 'O' connections are left out and their data waits in the
                // socket.
                if (! reading && c.direction == 'O')
                    continue;

                FD_SET (toSocket (c.fd), &readable);
                open.push_back (toSocket (c.fd));
            }
        }

        // The timeout is in microseconds: 20 ms becomes { 0, 20000 }.
        timeval timeout { 0, loopWakeMs * 1000 };
        // Winsock ignores the first argument. A timeout returns 0 and goes round to check quit
        // again.
        if (::select (0, &readable, nullptr, nullptr, &timeout) <= 0 || quit)
            continue;

        if (FD_ISSET (toSocket (listener), &readable))
        {
            // Accepts one connection per pass; any others keep the listener readable and are
            // accepted on later passes.
            const SOCKET s = ::accept (toSocket (listener), nullptr, nullptr);
            if (s != INVALID_SOCKET)
            {
                const std::lock_guard<std::mutex> l (lock);
                connections.push_back ({ (std::intptr_t) s, 0, {} });
            }
        }

        for (const SOCKET s : open)
        {
            if (! FD_ISSET (s, &readable))
                continue;

            char buffer[4096];
            // A blocking recv, called only on sockets that select marked readable; at most 4096
            // bytes are read per pass.
            const int n = ::recv (s, buffer, (int) sizeof (buffer), 0);

            std::vector<Bytes> replies;
            {
                const std::lock_guard<std::mutex> l (lock);
                auto c = std::find_if (connections.begin(), connections.end(),
                                       [&] (const Connection& x) { return toSocket (x.fd) == s; });
                // Skips a socket closed since the set was built.
                if (c == connections.end())
                    continue;

                // A result of 0 means the peer closed, and SOCKET_ERROR means a failure; both
                // close and drop the connection.
                if (n <= 0)
                {
                    ::closesocket (s);
                    connections.erase (c);
                    continue;
                }

                // take handles the bytes under the lock and returns any replies.
                replies = take (*c, reinterpret_cast<const std::uint8_t*> (buffer), (size_t) n);
            }

            // Sent after the lock is released because send takes the same mutex. Each reply goes
            // to every 'I' connection.
            for (auto& reply : replies)
                send (reply);
        }
    }
}

} // namespace VirtualMidiTest
