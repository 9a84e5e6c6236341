#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <poll.h>

/** The instrument's side of one virtual MIDI port: the listening socket and its connections.

    A connection announces itself with 'I' (it receives the replies) or 'O' (it carries MIDI to
    the instrument). Unplugging removes the socket file and closes every connection.

    With tcp, the port is a TCP listener on 127.0.0.1 on a port the system chooses, and its file
    in the folder holds "tcp 127.0.0.1 <port>" and a line feed: the loopback variant for systems
    without UNIX-domain sockets.
*/
class PortServer final
{
public:
    using ConnectionId = std::uint64_t;

    /** Bytes that arrived on an output connection. */
    std::function<void (ConnectionId, const std::uint8_t*, std::size_t)> onOutputBytes;

    /** An output connection has been closed (by either side). */
    std::function<void (ConnectionId)> onOutputClosed;

    PortServer (std::string folder, bool tcp);
    ~PortServer();

    /** Creates the socket (or the TCP listener and its port file) under name; false when it
        cannot. */
    bool attach (const std::string& name);

    /** Removes the socket file (or port file) and closes every connection. */
    void unplug();

    bool isAttached() const { return listener >= 0; }
    const std::string& portName() const { return name; }

    /** Appends the descriptors to watch, then lets handle() look at the results. */
    void addPollFds (std::vector<pollfd>& fds) const;
    void handle (const std::vector<pollfd>& fds);

    /** Writes the message to every input connection open now; a connection that cannot take it
        at once loses it. */
    void sendToInputs (const std::vector<std::uint8_t>& message);

private:
    struct Connection
    {
        int fd = -1;
        ConnectionId id = 0;
        char direction = 0;   // 0 until the first byte, then 'I' or 'O'
    };

    int listenLocal();
    int listenLoopback();
    bool writePortFile (int port);
    void accept();
    bool readFrom (Connection& connection);   // false when it is to be closed
    void close (Connection& connection);

    std::string folder, name, path;
    const bool tcp;
    int listener = -1;
    ConnectionId nextId = 1;
    std::vector<Connection> connections;
};
