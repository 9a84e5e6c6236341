#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

/** The few socket and file calls of the virtual MIDI ports, one implementation per platform:
    VirtualSocketsPosix.cpp (UNIX-domain sockets and TCP) and VirtualSocketsWindows.cpp (Winsock:
    TCP only, since AF_UNIX fails there, under Wine too). Every socket is non-blocking; the waits
    are bounded by the caller's time-out. */
namespace VirtualSockets
{
    /** A connected socket; a Winsock SOCKET fits, and invalidHandle is its INVALID_SOCKET too. */
    using Handle = std::intptr_t;
    constexpr Handle invalidHandle = -1;

    /** False where UNIX-domain sockets cannot be opened: their files are then not listed. */
    bool supportsLocalSockets();

    /** Reads a regular file of at most maxBytes (never waits on a FIFO or a device); false when
        it is not a regular file, cannot be read or is longer. */
    bool readSmallFile (const std::string& path, std::size_t maxBytes, std::string& content);

    /** Connects to a UNIX-domain socket file, or to a TCP port on 127.0.0.1, waiting at most
        timeoutMs; invalidHandle when it fails. */
    Handle connectLocal (const std::string& path, int timeoutMs);
    Handle connectLoopback (int port, int timeoutMs);

    /** Sends what the socket takes now: the count, 0 when it takes nothing now (full or
        interrupted), -1 when the peer has gone. Never raises SIGPIPE. */
    long sendSome (Handle socket, const void* data, std::size_t size);

    /** Receives what has arrived: the count, 0 when the peer closed, -1 when nothing is there
        now, -2 when the connection failed. */
    long receiveSome (Handle socket, void* buffer, std::size_t size);

    /** Waits at most timeoutMs until the socket can take bytes (or has news to read); false on
        time-out. An error counts as ready: the next call reports it. */
    bool waitWritable (Handle socket, int timeoutMs);
    bool waitReadable (Handle socket, int timeoutMs);

    /** Ends both directions, which also wakes a waiting reader on most systems. */
    void shutdown (Handle socket);
    void close (Handle socket);
}
