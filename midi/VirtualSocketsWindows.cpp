// The Windows side of VirtualSockets.h: TCP on 127.0.0.1 through Winsock. UNIX-domain sockets are
// not offered (AF_UNIX fails under Wine). The build compiles every file of midi/, so each
// platform's file guards itself as a whole.
#if defined (_WIN32)

#include "midi/VirtualSockets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <filesystem>
#include <fstream>

namespace VirtualSockets
{

namespace
{
    /** Winsock wants one WSAStartup per process before its first call. */
    bool winsockReady()
    {
        // Initialised once per process on first use, even across threads; a failed WSAStartup is
        // remembered, so every later connect fails at once without trying again.
        static const bool ready = []
        {
            WSADATA data {};
            return WSAStartup (MAKEWORD (2, 2), &data) == 0;
        }();
        return ready;
    }

    SOCKET toSocket (Handle handle)   { return (SOCKET) handle; }

    /** select() on one socket; an exception (a failed connect) counts as ready. */
    bool waitFor (Handle handle, bool forWriting, int timeoutMs)
    {
        fd_set wanted, failed;
        FD_ZERO (&wanted);
        FD_ZERO (&failed);
        FD_SET (toSocket (handle), &wanted);
        FD_SET (toSocket (handle), &failed);

        // The milliseconds are split into seconds and microseconds: 1500 ms gives { 1, 500000 }.
        timeval timeout { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
        const int ready = ::select (0, forWriting ? nullptr : &wanted, forWriting ? &wanted : nullptr,
                                    &failed, &timeout);
        // select returns 0 only on time-out; SOCKET_ERROR (-1) counts as ready like an exception,
        // so the following call reports the error.
        return ready != 0;
    }

    bool isTransient (int error)
    {
        // A non-blocking connect that is still under way reports WSAEWOULDBLOCK here, so that code
        // leads connectLoopback into its wait.
        return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
    }
}

bool supportsLocalSockets()
{
    return false;
}

bool readSmallFile (const std::string& path, std::size_t maxBytes, std::string& content)
{
    std::ifstream file (std::filesystem::u8path (path), std::ios::binary);   // the path is UTF-8
    if (! file)
        return false;

    // One byte more than allowed is read, so a longer file is detected: with maxBytes 4 and a
    // 6-byte file, 5 bytes arrive, 5 > 4, and the result is false.
    content.assign (maxBytes + 1, '\0');
    file.read (&content[0], (std::streamsize) content.size());
    content.resize ((std::size_t) file.gcount());
    return content.size() <= maxBytes;
}

Handle connectLocal (const std::string&, int)
{
    // Always fails; supportsLocalSockets returns false here, so socket files are not listed.
    return invalidHandle;
}

Handle connectLoopback (int port, int timeoutMs)
{
    if (! winsockReady())
        return invalidHandle;

    const SOCKET s = ::socket (AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return invalidHandle;

    u_long nonBlocking = 1;
    const BOOL on = TRUE;
    ::ioctlsocket (s, static_cast<long> (FIONBIO), &nonBlocking);
    ::setsockopt (s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*> (&on), sizeof (on));

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((u_short) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    bool connected = ::connect (s, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0;

    // A failed connect lands in select's exception set and counts as ready, so SO_ERROR decides
    // whether the connection really stands.
    if (! connected && isTransient (WSAGetLastError()) && waitFor ((Handle) s, true, timeoutMs))
    {
        int error = 0;
        int length = sizeof (error);
        connected = ::getsockopt (s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*> (&error), &length) == 0
                    && error == 0;
    }

    if (! connected)
    {
        ::closesocket (s);
        return invalidHandle;
    }

    return (Handle) s;
}

long sendSome (Handle socket, const void* data, std::size_t size)
{
    // The count is capped so it fits send's int; a caller with 100000 bytes gets at most 65536
    // back and sends the rest in a later call.
    const int chunk = (int) (size < 65536 ? size : 65536);
    const int written = ::send (toSocket (socket), static_cast<const char*> (data), chunk, 0);
    if (written >= 0)
        return written;
    return isTransient (WSAGetLastError()) ? 0 : -1;
}

long receiveSome (Handle socket, void* buffer, std::size_t size)
{
    const int chunk = (int) (size < 65536 ? size : 65536);
    const int received = ::recv (toSocket (socket), static_cast<char*> (buffer), chunk, 0);
    if (received >= 0)
        return received;
    // Mapped as the header states: -1 for nothing there yet, -2 for any other failure.
    return isTransient (WSAGetLastError()) ? -1 : -2;
}

bool waitWritable (Handle socket, int timeoutMs)
{
    return waitFor (socket, true, timeoutMs);
}

bool waitReadable (Handle socket, int timeoutMs)
{
    return waitFor (socket, false, timeoutMs);
}

void shutdown (Handle socket)
{
    ::shutdown (toSocket (socket), SD_BOTH);
}

void close (Handle socket)
{
    ::closesocket (toSocket (socket));
}

} // namespace VirtualSockets

#endif
