// The POSIX side of VirtualSockets.h: UNIX-domain sockets and TCP. The build compiles every file
// of midi/, so each platform's file guards itself as a whole.
#if ! defined (_WIN32)

#include "midi/VirtualSockets.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace VirtualSockets
{

namespace
{
    using Clock = std::chrono::steady_clock;

    // A full listen queue makes a UNIX-domain connect fail with EAGAIN at once; the instrument
    // is then busy accepting, so the connect is tried again in short steps.
    constexpr auto connectRetryPause = std::chrono::milliseconds (5);

    int msLeft (Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
        return left > 0 ? (int) left : 0;
    }

    bool waitFor (int fd, short events, int timeoutMs)
    {
        pollfd p { fd, events, 0 };
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            const int ready = ::poll (&p, 1, msLeft (deadline));
            if (ready > 0)
                return true;
            if (ready == 0 || errno != EINTR)
                return ready < 0;   // an error counts as ready: the next call reports it
        }
    }

    /** Connects fd to address within timeoutMs; closes fd and returns invalidHandle when not. */
    Handle connectWithin (int fd, const sockaddr* address, socklen_t length, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds (timeoutMs);

        for (;;)
        {
            if (::connect (fd, address, length) == 0)
                return fd;

            if (errno == EINTR)
                continue;

            if (errno == EAGAIN && msLeft (deadline) > 0)
            {
                std::this_thread::sleep_for (connectRetryPause);
                continue;
            }

            if (errno == EINPROGRESS && waitFor (fd, POLLOUT, msLeft (deadline)))
            {
                int error = 0;
                socklen_t size = sizeof (error);
                if (::getsockopt (fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
                    return fd;
            }

            ::close (fd);
            return invalidHandle;
        }
    }
}

bool supportsLocalSockets()
{
    return true;
}

bool readSmallFile (const std::string& path, std::size_t maxBytes, std::string& content)
{
    // O_NONBLOCK: a FIFO put in place of the file after the listing must not hold the open.
    const int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;

    struct stat info {};
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && (std::size_t) info.st_size <= maxBytes;

    content.clear();
    char buffer[256];

    while (ok)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;

        ok = n > 0 && content.size() + (std::size_t) n <= maxBytes;   // it may grow while read
        if (ok)
            content.append (buffer, (std::size_t) n);
    }

    ::close (fd);
    return ok;
}

Handle connectLocal (const std::string& path, int timeoutMs)
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof (address.sun_path))
        return invalidHandle;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return invalidHandle;

    return connectWithin (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address), timeoutMs);
}

Handle connectLoopback (int port, int timeoutMs)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((std::uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return invalidHandle;

    // MIDI messages are small and each one is due at once.
    const int on = 1;
    ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on));

    return connectWithin (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address), timeoutMs);
}

long sendSome (Handle socket, const void* data, std::size_t size)
{
    const auto written = ::send ((int) socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0)
        return (long) written;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

long receiveSome (Handle socket, void* buffer, std::size_t size)
{
    const auto received = ::recv ((int) socket, buffer, size, MSG_DONTWAIT);
    if (received >= 0)
        return (long) received;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

bool waitWritable (Handle socket, int timeoutMs)
{
    return waitFor ((int) socket, POLLOUT, timeoutMs);
}

bool waitReadable (Handle socket, int timeoutMs)
{
    return waitFor ((int) socket, POLLIN, timeoutMs);
}

void shutdown (Handle socket)
{
    ::shutdown ((int) socket, SHUT_RDWR);
}

void close (Handle socket)
{
    ::close ((int) socket);
}

} // namespace VirtualSockets

#endif
