// TestPort over POSIX sockets: a UNIX-domain socket or a loopback TCP port with its port file.
#include "VirtualMidiTestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace VirtualMidiTest
{

//==================================================================================================
TestPort::TestPort (const juce::String& name, Responder r, PortKind kind)
    : path (folder().getChildFile (name).getFullPathName()), responder (std::move (r))
{
    // Any kind other than tcp listens on a UNIX-domain socket at path; tcp writes its chosen port
    // into the file at path instead.
    if (kind == PortKind::tcp)
        listenTcp();
    else
        listenLocal();

    ::pipe2 (wake, O_CLOEXEC | O_NONBLOCK);
    // Started last because loop polls both the listener and the wake pipe's read end, so both must
    // exist first.
    thread = std::thread ([this] { loop(); });
}

void TestPort::listenLocal()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps the terminating zero; a path longer than sun_path allows is cut
    // short.
    std::strncpy (address.sun_path, path.toRawUTF8(), sizeof (address.sun_path) - 1);

    // Non-blocking, so the accept4 loop in loop() ends when no connection is pending instead of
    // blocking. Unlinking first removes a socket file left at path, which would make bind fail.
    listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::unlink (path.toRawUTF8());
    ::bind ((int) listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address));
    ::listen ((int) listener, 64);
}

void TestPort::listenTcp()
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // Port 0 from the zeroed address lets the system pick a free loopback port; getsockname then
    // reads it back for the port file.
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    socklen_t length = sizeof (address);

    listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::bind ((int) listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address));
    ::listen ((int) listener, 64);
    ::getsockname ((int) listener, reinterpret_cast<sockaddr*> (&address), &length);
    writeTcpPortFile (juce::File (path), ntohs (address.sin_port));
}

TestPort::~TestPort()
{
    // Stops the thread before the wake pipe closes, since the loop polls wake[0].
    unplug();
    ::close (wake[0]);
    ::close (wake[1]);
}

void TestPort::unplug()
{
    // The joinable check lets unplug run more than once, as the destructor does after an explicit
    // call.
    if (thread.joinable())
    {
        // quit is set before the wake byte is written, so when poll returns the loop sees quit and
        // leaves.
        quit = true;
        const char byte = 0;
        [[maybe_unused]] auto w = ::write (wake[1], &byte, 1);
        thread.join();
    }

    // Removes the socket or port file at path; -1 marks the listener closed for later calls.
    if (listener >= 0)
    {
        ::unlink (path.toRawUTF8());
        ::close ((int) listener);
        listener = -1;
    }

    // Runs after the join, so no loop pass still uses the descriptors being closed.
    closeAll();
}

void TestPort::closeAll()
{
    // connections is shared with the loop thread and send, so every access takes this lock.
    const std::lock_guard<std::mutex> l (lock);
    for (auto& c : connections)
        ::close ((int) c.fd);
    connections.clear();
}

void TestPort::dropConnections()
{
    // The loop sees each end and closes it; closing here could hand its poll a reused descriptor.
    const std::lock_guard<std::mutex> l (lock);
    for (auto& c : connections)
        ::shutdown ((int) c.fd, SHUT_RDWR);
}

void TestPort::send (const Bytes& bytes)
{
    const std::lock_guard<std::mutex> l (lock);
    // Only connections marked 'I' receive; a new connection starts at direction 0 and gets nothing
    // until its direction becomes 'I'. MSG_NOSIGNAL turns a closed peer into an error return
    // rather than a SIGPIPE.
    for (auto& c : connections)
        if (c.direction == 'I')
            ::send ((int) c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void TestPort::loop()
{
    while (! quit)
    {
        // Rebuilt each pass: index 0 is the wake pipe, 1 the listener, and connections start at 2,
        // which the loop below relies on.
        std::vector<pollfd> fds { { wake[0], POLLIN, 0 }, { (int) listener, POLLIN, 0 } };
        {
            const std::lock_guard<std::mutex> l (lock);
            // While reading is off, 'O' connections aren't polled, so their incoming bytes wait in
            // the socket.
            for (auto& c : connections)
                if (reading || c.direction != 'O')
                    fds.push_back ({ (int) c.fd, POLLIN, 0 });
        }

        // There is no timeout, so only the wake byte, a new connection or data ends the wait; a
        // failed poll just retries.
        if (::poll (fds.data(), fds.size(), -1) <= 0 || quit)
            continue;

        if (fds[1].revents != 0)
        {
            // Drains every pending connection; the non-blocking listener returns -1 once none are
            // left.
            for (int fd; (fd = ::accept4 ((int) listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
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
            // MSG_DONTWAIT keeps the loop from blocking on an accepted descriptor, which is itself
            // blocking. At most 4096 bytes are read per pass; the rest waits for the next poll.
            const auto n = ::recv (fds[i].fd, buffer, sizeof (buffer), MSG_DONTWAIT);

            std::vector<Bytes> replies;
            {
                const std::lock_guard<std::mutex> l (lock);
                // The descriptor may have been closed since the poll list was built; in that case
                // it is skipped.
                auto c = std::find_if (connections.begin(), connections.end(),
                                       [&] (const Connection& x) { return x.fd == fds[i].fd; });
                if (c == connections.end())
                    continue;

                // A result of 0 means the peer closed, as after dropConnections. EAGAIN means
                // nothing to read yet and keeps the connection.
                if (n <= 0)
                {
                    if (n < 0 && errno == EAGAIN)
                        continue;
                    ::close ((int) c->fd);
                    connections.erase (c);
                    continue;
                }

                // take handles the bytes for this connection under the lock and returns any
                // replies.
                replies = take (*c, buffer, (size_t) n);
            }

            // Sent after the lock is released because send takes the same non-recursive mutex.
            // Each reply goes to every 'I' connection, not only this one.
            for (auto& reply : replies)
                send (reply);
        }
    }
}

} // namespace VirtualMidiTest
