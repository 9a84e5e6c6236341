#pragma once

#include "EmulatorOptions.h"
#include "PortServer.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

/** The instrument behind the port: its modes, its replies, the erase, the firmware stream and
    the reboot, and the faults that the options ask for. Single-threaded: everything happens in
    the caller's event loop (PortServer callbacks, commands, timers). */
class Instrument final
{
public:
    using Clock = std::chrono::steady_clock;

    Instrument (const EmulatorOptions& options, PortServer& server);
    ~Instrument();

    /** Attaches the port and prints "ready"; false when the socket cannot be made. */
    bool start();

    /** One line of standard input; false for "quit". */
    bool command (const std::string& line);

    /** The user holds the buttons and powers on. */
    void bootloaderStep();

    /** Milliseconds until the next timer is due (-1: none). */
    int msUntilNextTimer() const;

    /** Runs the timers that are due. */
    void runTimers();

private:
    enum class Mode { normal, bootloader };

    struct OutputStream
    {
        std::vector<std::uint8_t> pending;   // bytes not yet known to be a request or firmware
        bool firmware = false;
    };

    void status (const std::string& line);
    void after (int ms, std::function<void()> fn);

    void unplug();
    void reattach (Mode newMode, int delayMs, bool automatic, std::function<void()> then);
    void attachNow (const std::string& name, Mode newMode);

    /** The name to attach under in mode: --bootloader-name in bootloader mode; otherwise
        --reattach-as for an automatic reattachment, else the name the port had last. */
    std::string nameIn (Mode m, bool automatic) const;

    void outputBytes (PortServer::ConnectionId id, const std::uint8_t* bytes, std::size_t count);
    void processPending (OutputStream& stream);
    int matchRequest (const std::vector<std::uint8_t>& bytes, bool& isPrefix) const;
    void handleRequest (int request);

    void firmwareBytes (OutputStream& stream, const std::uint8_t* bytes, std::size_t count);
    void firmwareEnded (bool complete);
    void rebootAfterFirmware();   // the reboot that ends an update (or a --stay-in-bootloader stay)
    void reportCount();   // "firmware-bytes N" unless that count was just printed
    void reply (std::vector<std::uint8_t> message);
    std::vector<std::uint8_t> identityReply() const;

    const EmulatorOptions& options;
    PortServer& server;

    Mode mode;
    std::string installedVersion;
    std::string portName;
    std::string normalName;           // the name outside bootloader mode (see nameIn)
    int panelState;
    unsigned generation = 0;          // bumped at every unplug/attach: stale reattach timers do nothing

    // Firmware after an erase.
    bool takingFirmware = false;
    long long firmwareCount = 0;
    long long lastProgress = 0;
    long long expectedSize = -1;
    Clock::time_point lastFirmwareByte;
    std::FILE* record = nullptr;
    std::vector<std::uint8_t> received;   // kept for the comparison with --expect-file
    bool unplugDone = false;              // --unplug-after has cut a stream once
    bool rebootPending = false;           // staying in the bootloader after a firmware; any unplug ends it
    bool updateGood = false;              // what the pending reboot starts: the new firmware or the bootloader

    std::map<PortServer::ConnectionId, OutputStream> streams;
    std::multimap<Clock::time_point, std::function<void()>> timers;
};
