/*
 * Serves one virtual port, either as a UNIX-domain socket file at folder/name or as a loopback TCP
 * listener whose port number is written to a file at that same path. The caller's loop appends the
 * descriptors with addPollFds, polls them, and passes the results to handle, which reads from
 * existing connections before it accepts new ones. The first byte of each connection fixes its
 * direction: bytes on 'O' connections go to onOutputBytes, and sendToInputs broadcasts to 'I'
 * connections. attach and the destructor both go through unplug, which removes the file and closes
 * the connections, calling onOutputClosed for each output connection.
 */
#include "PortServer.h"

#include <cerrno>
#include <cstring>

#include <cstdio>
#include <fstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

PortServer::PortServer (std::string folderToUse, bool useTcp)
    : folder (std::move (folderToUse)), tcp (useTcp)
{
}

PortServer::~PortServer()
{
    unplug();
}

bool PortServer::attach (const std::string& newName)
{
    // Attaching again, even under a new name, first removes the old file and drops every
    // connection.
    if (isAttached())
        unplug();

    name = newName;
    path = folder + "/" + name;
    listener = tcp ? listenLoopback() : listenLocal();
    return isAttached();
}

int PortServer::listenLocal()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path; a path that is too long fails instead
    // of being cut short.
    if (path.size() >= sizeof (address.sun_path))
        return -1;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;

    ::unlink (path.c_str());   // a socket file left behind by a killed emulator

    // bind fails when any file already exists at the path, which is why the unlink above comes
    // first.
    if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (fd, SOMAXCONN) != 0)
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

int PortServer::listenLoopback()
{
    // 127.0.0.1 only: the port must not be reachable from another machine.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = 0;   // the system chooses
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // This is both the input and output length for getsockname, which writes the chosen port back
    // into address.
    socklen_t length = sizeof (address);

    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;

    if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (fd, SOMAXCONN) != 0
        || ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0
        || ! writePortFile (ntohs (address.sin_port)))
    {
        ::close (fd);
        return -1;
    }

    return fd;
}

bool PortServer::writePortFile (int port)
{
    // Written under a temporary name and renamed, so that a reader never sees half a file. The
    // temporary file sits in a sub-folder, which is no port, so that no lister takes it for one.
    const auto staging = folder + "/.staging-" + std::to_string (::getpid());
    // For example, with pid 4242 and name "X" the file is written as folder/.staging-4242/X and
    // then renamed to folder/X.
    const auto temporary = staging + "/" + name;
    ::mkdir (staging.c_str(), 0700);

    bool written = false;
    {
        std::ofstream file (temporary, std::ios::binary | std::ios::trunc);
        file << "tcp 127.0.0.1 " << port << '\n';
        file.close();
        // close flushes the data, so the stream's state afterwards shows whether the whole line
        // was written.
        written = (bool) file;
    }

    // rename replaces any existing file at the path in one step.
    const bool renamed = written && std::rename (temporary.c_str(), path.c_str()) == 0;
    if (! renamed)
        ::unlink (temporary.c_str());

    ::rmdir (staging.c_str());
    return renamed;
}

void PortServer::unplug()
{
    if (listener >= 0)
    {
        ::unlink (path.c_str());
        ::close (listener);
        listener = -1;
    }

    // Moved out first so that an onOutputClosed callback, even one that calls attach or unplug,
    // sees an empty list and not the one being walked; clear() leaves the moved-from vector
    // definitely empty.
    auto closing = std::move (connections);
    connections.clear();

    for (auto& connection : closing)
        close (connection);
}

void PortServer::addPollFds (std::vector<pollfd>& fds) const
{
    if (listener >= 0)
        fds.push_back ({ listener, POLLIN, 0 });

    for (const auto& connection : connections)
        fds.push_back ({ connection.fd, POLLIN, 0 });
}

void PortServer::handle (const std::vector<pollfd>& fds)
{
    // Results are collected before any reading, because a callback can change both the connections
    // and the listener.
    std::vector<int> readable;
    bool listenerReady = false;

    for (const auto& p : fds)
    {
        if (p.revents == 0)
            continue;

        if (p.fd == listener)
            listenerReady = true;
        else
            readable.push_back (p.fd);
    }

    for (const int fd : readable)
    {
        for (std::size_t i = 0; i < connections.size(); ++i)
        {
            if (connections[i].fd != fd)
                continue;

            if (! readFrom (connections[i]))
            {
                // A copy, because erasing invalidates the reference; it is erased before closing
                // so that the callback sees a list without it.
                auto gone = connections[i];
                connections.erase (connections.begin() + (long) i);
                close (gone);
            }
            break;   // a callback may have unplugged: the list is looked up afresh per fd
        }
    }

    // Checked again because a callback may have unplugged; new connections enter the list only
    // after this round's reads.
    if (listenerReady && listener >= 0)
        accept();
}

void PortServer::accept()
{
    // Accepts until the non-blocking listener has nothing left (EAGAIN) or any other error occurs.
    for (;;)
    {
        const int fd = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;

        if (tcp)
        {
            const int on = 1;   // every reply is due at once
            ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));
        }

        Connection connection;
        connection.fd = fd;
        // Ids start at 1 and are never reused, unlike descriptors, so a stale id never matches a
        // newer connection.
        connection.id = nextId++;
        connections.push_back (connection);
    }
}

bool PortServer::readFrom (Connection& connection)
{
    std::uint8_t buffer[8192];
    const auto received = ::recv (connection.fd, buffer, sizeof (buffer), 0);

    // Zero means the peer closed its end.
    if (received == 0)
        return false;

    if (received < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;

    std::size_t offset = 0;

    if (connection.direction == 0)
    {
        // For example, "O" followed by MIDI bytes in the same read sets direction 'O' with offset
        // 1, and the bytes after it are passed on.
        if (buffer[0] != 'I' && buffer[0] != 'O')
            return false;   // not a MIDI port client

        connection.direction = (char) buffer[0];
        offset = 1;
    }

    // Bytes from an input connection mean nothing; they are read only to see it close.
    if (connection.direction == 'O' && offset < (std::size_t) received && onOutputBytes != nullptr)
    {
        const auto id = connection.id;
        onOutputBytes (id, buffer + offset, (std::size_t) received - offset);
    }

    return true;
}

void PortServer::close (Connection& connection)
{
    ::close (connection.fd);

    // Only output connections report closing; input connections and those that never sent a byte
    // close silently.
    if (connection.direction == 'O' && onOutputClosed != nullptr)
        onOutputClosed (connection.id);
}

void PortServer::sendToInputs (const std::vector<std::uint8_t>& message)
{
    for (const auto& connection : connections)
        if (connection.direction == 'I')
            ::send (connection.fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}
