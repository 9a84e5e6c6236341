/*
 * Emulates the instrument's side of a MIDI link. It answers requests written to the port, switches
 * between normal and bootloader modes by unplugging and reattaching the port, and receives a
 * firmware image after an erase. PortServer hands each connection's bytes to outputBytes, which
 * buffers them in a per-connection stream and matches them against request templates. Requests go
 * to handleRequest; during an update, firmware bytes go to firmwareBytes. Delayed actions are
 * queued by after() and run by runTimers when the owner's poll loop, timed by msUntilNextTimer,
 * comes round. A generation counter, raised by every unplug and attach, voids delayed
 * reattachments and replies scheduled before it.
 */
#include "Instrument.h"

#include <algorithm>
#include <fstream>
#include <iterator>

namespace
{
    // These values index both the templates in matchRequest and the lengths in processPending, so
    // all three must keep the same order.
    enum Request { none = 0, identityRequest, alternativeRequest, panelStateRequest, panelUpdateStateRequest, eraseRequest };

    const char* modeName (bool bootloader) { return bootloader ? "bootloader" : "normal"; }
}

Instrument::Instrument (const EmulatorOptions& o, PortServer& s)
    : options (o),
      server (s),
      mode (o.startInBootloader ? Mode::bootloader : Mode::normal),
      installedVersion (o.version),
      normalName (o.name),
      panelState (o.panelState)
{
    // The first port name follows the starting mode; for example, --bootloader together with
    // --bootloader-name starts under that name.
    portName = nameIn (mode, false);

    server.onOutputBytes = [this] (PortServer::ConnectionId id, const std::uint8_t* bytes, std::size_t count)
    {
        outputBytes (id, bytes, count);
    };

    // A closed connection loses any partial request and its firmware flag.
    server.onOutputClosed = [this] (PortServer::ConnectionId id) { streams.erase (id); };
}

Instrument::~Instrument()
{
    // Both callbacks capture this, so they are cleared to keep the server from calling into a
    // destroyed instrument.
    server.onOutputBytes = nullptr;
    server.onOutputClosed = nullptr;

    if (record != nullptr)
        std::fclose (record);
}

bool Instrument::start()
{
    if (! server.attach (portName))
        return false;

    status ("ready");
    return true;
}

void Instrument::status (const std::string& line)
{
    if (options.statusSink)
    {
        options.statusSink (line);
        return;
    }

    // Without a sink, each line goes to standard output and is flushed at once, so a process
    // reading the pipe sees it immediately.
    std::fputs ((line + "\n").c_str(), stdout);
    std::fflush (stdout);
}

void Instrument::after (int ms, std::function<void()> fn)
{
    // The function is not checked against generation here, so callers that may be voided capture
    // generation and compare it themselves.
    timers.emplace (Clock::now() + std::chrono::milliseconds (ms), std::move (fn));
}

//==================================================================================================
bool Instrument::command (const std::string& rawLine)
{
    std::string line (rawLine);
    // Trailing carriage returns, spaces and tabs are trimmed, so lines with CRLF endings still
    // match.
    while (! line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.pop_back();

    // false tells the caller to stop its loop.
    if (line == "quit")
        return false;

    if (line == "bootloader")
    {
        bootloaderStep();
    }
    else if (line == "normal")
    {
        takingFirmware = false;
        unplug();
        // A manual switch is not automatic, so --never-reattach and --reattach-as do not apply to
        // it.
        reattach (Mode::normal, options.replugMs, false, [this] { status ("normal"); });
    }
    else if (line == "unplug")
    {
        unplug();
    }
    else if (line == "plug")
    {
        // plug reattaches at once under the last name and mode, without a mode status line.
        if (! server.isAttached())
            attachNow (portName, mode);
    }
    else if (line == "reboot")
    {
        // A reboot is pending only after a finished update. The unplug in rebootAfterFirmware then
        // voids any stay timer.
        if (rebootPending)
            rebootAfterFirmware();
        else
            status ("reboot-ignored");
    }
    else if (line.rfind ("panel ", 0) == 0)
    {
        const auto value = line.substr (6);
        if (value == "none")
            panelState = -1;
        else
            panelState = std::clamp (std::atoi (value.c_str()), 0, 127);

        status ("panel-state " + (panelState < 0 ? std::string ("none") : std::to_string (panelState)));
    }
    else if (! line.empty())
    {
        std::fprintf (stderr, "tessaril-emulator: unknown command: %s\n", line.c_str());
    }

    return true;
}

void Instrument::bootloaderStep()
{
    takingFirmware = false;
    unplug();
    reattach (Mode::bootloader, options.replugMs, false, [this] { status ("bootloader"); });
}

//==================================================================================================
void Instrument::unplug()
{
    ++generation;   // pending reattachments are void
    // A finished update that is waiting to reboot is cancelled as well.
    rebootPending = false;

    if (server.isAttached())
    {
        // Streams belong to the old attachment, so they are all dropped with it; the status line
        // appears only if a port was attached.
        server.unplug();
        streams.clear();
        status ("unplugged");
    }
}

void Instrument::reattach (Mode newMode, int delayMs, bool automatic, std::function<void()> then)
{
    // --never-reattach stops only automatic returns, such as those after an erase, a cut or a
    // reboot.
    if (automatic && options.neverReattach)
        return;

    const auto name = nameIn (newMode, automatic);
    // Captured so that an unplug or another attach before the delay ends cancels this
    // reattachment.
    const auto expected = generation;

    after (delayMs, [this, name, newMode, expected, then]
    {
        if (generation != expected)
            return;

        attachNow (name, newMode);

        if (then != nullptr)
            then();
    });
}

std::string Instrument::nameIn (Mode m, bool automatic) const
{
    // Precedence: a set --bootloader-name in bootloader mode, then --reattach-as for automatic
    // returns, then the last name used.
    if (m == Mode::bootloader && ! options.bootloaderName.empty())
        return options.bootloaderName;

    return automatic && ! options.reattachAs.empty() ? options.reattachAs : normalName;
}

void Instrument::attachNow (const std::string& name, Mode newMode)
{
    // Raising generation here voids replies and reattachments scheduled against the previous
    // attachment.
    ++generation;
    portName = name;
    if (name != options.bootloaderName)
        normalName = name;   // every name but the bootloader's own, --reattach-as included
    mode = newMode;

    // mode and portName change even when the socket cannot be made, so a later plug retries with
    // them.
    if (server.attach (name))
        status (std::string ("attached ") + modeName (mode == Mode::bootloader) + " " + name);
    else
        std::fprintf (stderr, "tessaril-emulator: cannot create the socket %s\n", name.c_str());
}

//==================================================================================================
int Instrument::msUntilNextTimer() const
{
    // Returns -1 when nothing is due, which poll takes as waiting without limit.
    auto next = Clock::time_point::max();

    if (! timers.empty())
        next = timers.begin()->first;

    // The idle deadline counts only once at least one firmware byte has arrived.
    if (takingFirmware && firmwareCount > 0)
        next = std::min (next, lastFirmwareByte + std::chrono::milliseconds (options.idleMs));

    if (next == Clock::time_point::max())
        return -1;

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (next - Clock::now()).count();
    // One millisecond is added because the cast truncates: a timer 250.6 ms away gives 250 + 1 =
    // 251, so poll does not wake just before it is due. An overdue timer gives 0, and the wait is
    // capped at one minute.
    return (int) std::clamp<long long> (left + 1, 0, 60000);
}

void Instrument::runTimers()
{
    const auto now = Clock::now();

    while (! timers.empty() && timers.begin()->first <= now)
    {
        // The function is moved out and erased before it runs, because it may schedule new timers.
        auto fn = std::move (timers.begin()->second);
        timers.erase (timers.begin());
        fn();
    }

    // After idleMs with no firmware bytes, the update ends as idle, and firmwareEnded then judges
    // it by size and the expect file.
    if (takingFirmware && firmwareCount > 0
        && Clock::now() - lastFirmwareByte >= std::chrono::milliseconds (options.idleMs))
        firmwareEnded (false);
}

//==================================================================================================
void Instrument::outputBytes (PortServer::ConnectionId id, const std::uint8_t* bytes, std::size_t count)
{
    auto& stream = streams[id];

    // A connection already carrying firmware skips request matching.
    if (stream.firmware)
    {
        firmwareBytes (stream, bytes, count);
        return;
    }

    stream.pending.insert (stream.pending.end(), bytes, bytes + count);
    processPending (stream);
}

int Instrument::matchRequest (const std::vector<std::uint8_t>& bytes, bool& isPrefix) const
{
    // Only the low seven bits of the device id are used.
    const auto dd = (std::uint8_t) (options.deviceId & 0x7F);

    const std::vector<std::uint8_t> templates[] =
    {
        {},
        { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 },
        { 0xF0, 0x04, 0x0C, 0x16, 0x01, 0xF7 },
        { 0xF0, 0x04, dd, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7 },
        { 0xF0, 0x04, dd, 0x31, 0x00, 0xF7 },
        { 0xF0, 0x04, dd, 0x11, 0xF7 }
    };

    isPrefix = false;

    // Templates are tried in enum order and the first complete match wins. A partial match only
    // sets isPrefix, and the search goes on.
    for (int request = identityRequest; request <= eraseRequest; ++request)
    {
        const auto& t = templates[request];
        const auto n = std::min (t.size(), bytes.size());

        // Only the shorter length is compared, so pending bytes shorter than a template count when
        // they equal its start; for example, F0 04 alone is a prefix of the last four templates.
        if (! std::equal (t.begin(), t.begin() + (long) n, bytes.begin()))
            continue;

        if (bytes.size() >= t.size())
            return request;

        isPrefix = true;
    }

    return none;
}

void Instrument::processPending (OutputStream& stream)
{
    // Captured so the loop can tell when a request unplugged the port, which also destroyed this
    // stream.
    const auto expected = generation;

    while (! stream.pending.empty())
    {
        if (stream.firmware)
        {
            auto bytes = std::move (stream.pending);
            stream.pending.clear();
            firmwareBytes (stream, bytes.data(), bytes.size());
            return;
        }

        bool isPrefix = false;
        const int request = matchRequest (stream.pending, isPrefix);

        if (request != none)
        {
            // These are the template sizes from matchRequest. Only the matched bytes are removed,
            // so any bytes after them are examined next.
            const std::size_t lengths[] = { 0, 6, 6, 17, 6, 5 };
            stream.pending.erase (stream.pending.begin(), stream.pending.begin() + (long) lengths[request]);
            handleRequest (request);

            if (generation != expected)
                return;   // unplugged: the stream is gone
            continue;
        }

        if (isPrefix)
            return;   // wait for the rest of a request

        if (takingFirmware)
        {
            // After an erase, a connection that carries no request carries the firmware.
            stream.firmware = true;
            continue;
        }

        // Not for us: drop the message up to the next status byte F0.
        const auto next = std::find (stream.pending.begin() + 1, stream.pending.end(), (std::uint8_t) 0xF0);
        // When no later F0 follows, everything pending is dropped.
        stream.pending.erase (stream.pending.begin(), next);
    }
}

void Instrument::handleRequest (int request)
{
    // Only device 000C answers the alternative and panel-state requests, and only in normal mode.
    // --silent keeps the status lines but sends no replies.
    const bool kelvo = options.deviceId == 0x000C;

    switch (request)
    {
        case identityRequest:
            status ("identity-request");
            if (! options.silent)
                reply (identityReply());
            break;

        case alternativeRequest:
            status ("alternative-request");
            if (! options.silent && kelvo && mode == Mode::normal)
                reply ({ 0xF0, 0x04, 0x0C, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 0, 0xF7 });
            break;

        case panelStateRequest:
            status ("panel-state-request");
            if (! options.silent && kelvo && mode == Mode::normal && panelState >= 0)
                reply ({ 0xF0, 0x04, 0x0C, 0x31, 0x01, (std::uint8_t) panelState, 0xF7 });
            break;

        case panelUpdateStateRequest:
            status ("panel-update-state-request");
            break;

        case eraseRequest:
            // Outside the bootloader the erase is reported and nothing else changes.
            if (mode != Mode::bootloader)
            {
                status ("erase-ignored");
                break;
            }

            status ("erased");
            takingFirmware = true;
            firmwareCount = 0;
            lastProgress = 0;
            received.clear();
            // When the expect file opens, its size replaces --firmware-size; an unreadable file
            // leaves the size unlimited (-1).
            expectedSize = options.firmwareSize;

            if (! options.expectFile.empty())
            {
                std::ifstream file (options.expectFile, std::ios::binary | std::ios::ate);
                expectedSize = file.good() ? (long long) file.tellg() : -1;
            }

            if (record != nullptr)
                std::fclose (record);
            // The record file is reopened on each erase, which truncates whatever an earlier
            // attempt wrote.
            record = options.recordFile.empty() ? nullptr : std::fopen (options.recordFile.c_str(), "wb");
            if (record != nullptr)
                std::fflush (record);

            // The port drops and returns automatically as the bootloader, so with --never-reattach
            // it stays gone. takingFirmware stays set because unplug does not clear it.
            unplug();
            reattach (Mode::bootloader, options.eraseReattachMs, true, nullptr);
            break;

        default:
            break;
    }
}

void Instrument::reply (std::vector<std::uint8_t> message)
{
    if (options.replyDelayMs <= 0)
    {
        server.sendToInputs (message);
        return;
    }

    const auto expected = generation;
    after (options.replyDelayMs, [this, message, expected]
    {
        if (generation == expected)
            server.sendToInputs (message);
    });
}

std::vector<std::uint8_t> Instrument::identityReply() const
{
    const auto id = (std::uint8_t) (options.deviceId & 0x7F);

    if (mode == Mode::bootloader)
    {
        // With the family-style reply, or for device 0008 in either style, the bootloader sends a
        // fixed reply without the version.
        if (options.bootloaderFamilyReply || options.deviceId == 0x0008)
            return { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0F, 0, 0, 0, 0, 0, 0, 0xF7 };

        if (options.deviceId == 0x000B)
            return { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x0B, 0x00, 0x01, 0, 0, 0, 0, 0xF7 };

        // The Kelvo 52's bootloader answers like its firmware; only the alternative inquiry
        // tells them apart.
    }

    int a = 0, b = 0, c = 0, d = 0;
    parseVersion (installedVersion, a, b, c, d);

    if (options.deviceId == 0x0008)
    {
        // The three version parts become one number split over two seven-bit bytes; for example,
        // 2.3.4 gives 234, sent as 106 and then 1.
        const int v = a * 100 + b * 10 + c;
        return { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x08, 0x00, 0x00,
                 (std::uint8_t) (v & 0x7F), (std::uint8_t) ((v >> 7) & 0x7F), 0x00, 0x00, 0xF7 };
    }

    // Other devices send the fourth version part first and then the other three, each as one byte.
    return { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, id, 0x00, 0x00,
             (std::uint8_t) d, (std::uint8_t) a, (std::uint8_t) b, (std::uint8_t) c, 0xF7 };
}

//==================================================================================================
void Instrument::firmwareBytes (OutputStream&, const std::uint8_t* bytes, std::size_t count)
{
    if (! takingFirmware || count == 0)
        return;

    // The cut applies on every update, unless --unplug-once is set and a cut has already happened.
    const bool cuts = options.unplugAfter >= 0 && ! (options.unplugOnce && unplugDone);

    long long take = (long long) count;
    if (expectedSize >= 0)
        take = std::min (take, expectedSize - firmwareCount);
    if (cuts)
        take = std::min (take, options.unplugAfter - firmwareCount);
    // Bytes beyond the expected size or the cut point are dropped; for example, with 4000
    // received, a cut at 5000 and 2048 arriving, take is 1000 and the rest is discarded.
    take = std::max (take, 0LL);

    if (firmwareCount == 0 && take > 0)
        status ("firmware-start");

    if (record != nullptr && take > 0)
    {
        std::fwrite (bytes, 1, (std::size_t) take, record);
        std::fflush (record);
    }

    received.insert (received.end(), bytes, bytes + take);
    firmwareCount += take;
    // Every call with bytes resets the idle deadline, even when it takes none of them.
    lastFirmwareByte = Clock::now();

    // A progress line appears once at least progressBytes more bytes have arrived since the last
    // one.
    if (firmwareCount - lastProgress >= options.progressBytes)
    {
        lastProgress = firmwareCount;
        status ("firmware-bytes " + std::to_string (firmwareCount));
    }

    if (cuts && firmwareCount >= options.unplugAfter)
    {
        // The instrument drops off in the middle of the update.
        unplugDone = true;
        // The count is reported before the unplug, and the port then returns automatically as the
        // bootloader, as after an erase.
        reportCount();
        takingFirmware = false;
        if (record != nullptr)
            std::fclose (record);
        record = nullptr;
        unplug();
        reattach (Mode::bootloader, options.eraseReattachMs, true, nullptr);
        return;
    }

    // Reaching the expected size ends the update at once, without waiting for idleMs.
    if (expectedSize >= 0 && firmwareCount >= expectedSize)
        firmwareEnded (true);
}

void Instrument::reportCount()
{
    // The report is skipped when the last progress line already showed this count, but a zero
    // count is always reported.
    if (lastProgress != firmwareCount || firmwareCount == 0)
        status ("firmware-bytes " + std::to_string (firmwareCount));
    lastProgress = firmwareCount;
}

void Instrument::firmwareEnded (bool complete)
{
    reportCount();
    status ((complete ? "firmware-complete " : "firmware-idle ") + std::to_string (firmwareCount));

    // The update is good when any expected size was reached and, with an expect file, the received
    // bytes equal its contents.
    bool good = expectedSize < 0 || firmwareCount >= expectedSize;

    if (! options.expectFile.empty())
    {
        std::ifstream file (options.expectFile, std::ios::binary);
        const std::vector<std::uint8_t> wanted ((std::istreambuf_iterator<char> (file)), std::istreambuf_iterator<char>());
        const bool match = wanted == received;
        status (match ? "firmware-match" : "firmware-mismatch");
        good = good && match;
    }

    takingFirmware = false;
    if (record != nullptr)
        std::fclose (record);
    record = nullptr;

    rebootPending = true;
    updateGood = good;

    // A stay of 0 reboots at once, a positive stay reboots after that many milliseconds, and a
    // negative stay waits for the reboot command.
    if (options.stayMs == 0)
    {
        rebootAfterFirmware();
        return;
    }

    // Still attached and answering as the bootloader until the stay ends (or an unplug voids it).
    status ("staying");

    if (options.stayMs > 0)
    {
        const auto expected = generation;
        after (options.stayMs, [this, expected]
        {
            if (generation == expected && rebootPending)
                rebootAfterFirmware();
        });
    }
}

void Instrument::rebootAfterFirmware()
{
    // The unplug clears rebootPending and voids any stay timer still waiting.
    unplug();

    if (updateGood)
    {
        // After a good update, --wrong-version, when given, is reported instead of the new
        // version.
        installedVersion = options.wrongVersion.empty() ? options.newVersion : options.wrongVersion;
        reattach (Mode::normal, options.rebootMs, true, [this] { status ("rebooted " + installedVersion); });
    }
    else
    {
        // A broken update leaves the instrument in its bootloader.
        reattach (Mode::bootloader, options.rebootMs, true, nullptr);
    }
}
