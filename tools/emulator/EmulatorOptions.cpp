/*
 * Turns the emulator's command line into EmulatorOptions and builds its --help text, both from one
 * table of options. Each entry pairs a name and argument placeholder with help text and a Setter.
 * Most setters are closures over a pointer to an EmulatorOptions member that check and store the
 * value. parseOptions starts from BRENLO_VIRTUAL_MIDI, looks up each argument in the table and
 * calls its setter, stopping at the first error or at --help. optionsHelp lays the same table out
 * in aligned columns, and usage wraps it in fixed text.
 */
#include "EmulatorOptions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <vector>

bool parseVersion (const std::string& text, int& a, int& b, int& c, int& d)
{
    static const std::regex form ("^([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})(p([0-9]{1,3}))?$");
    std::smatch m;
    if (! std::regex_match (text, m, form))
        return false;

    // stoi cannot fail or overflow here, because each group holds at most three digits.
    a = std::stoi (m[1].str());
    b = std::stoi (m[2].str());
    c = std::stoi (m[3].str());
    // Group 5 is the number inside the p part; without it d is 0, so "1.1.0" and "1.1.0p0" parse
    // alike.
    d = m[5].matched ? std::stoi (m[5].str()) : 0;
    return true;
}

namespace
{
    bool toNumber (const std::string& text, long long& value)
    {
        char* end = nullptr;
        // The base is 10 and the whole text must be consumed, so "12ms" and an empty value fail,
        // and negative numbers are refused.
        value = std::strtoll (text.c_str(), &end, 10);
        return ! text.empty() && *end == 0 && value >= 0;
    }

    bool toMs (const std::string& text, int& value)
    {
        long long v = 0;
        // 86400000 ms is one day; the cap keeps the value within int before the cast.
        if (! toNumber (text, v) || v > 86400000)
            return false;
        value = (int) v;
        return true;
    }

    bool validVersion (const std::string& text)
    {
        int a, b, c, d;
        // parseVersion accepts up to 999 per part, but each part travels as a 7-bit MIDI data
        // byte, so 128 or more is refused here.
        return parseVersion (text, a, b, c, d) && a < 128 && b < 128 && c < 128 && d < 128;
    }

    //==============================================================================================
    /** Sets an option from its value (empty for a flag); false for a bad value. error is left
        empty unless "bad value for OPTION: VALUE" would not say enough. */
    using Setter = std::function<bool (EmulatorOptions&, const std::string& value, std::string& error)>;

    /** One command-line option: the parser and the --help text both come from it. */
    struct Option
    {
        const char* name;
        const char* argument;     // the value in --help ("DIR"); null for a flag, which takes none
        const char* help;         // one line per '\n'
        Setter set;
    };

    /** Options listed together in --help, under title unless it is null. */
    struct Section
    {
        const char* title;
        std::vector<Option> options;
    };

    Setter flag (bool EmulatorOptions::* field)
    {
        // A flag ignores its value and can only be switched on; giving it twice changes nothing.
        return [field] (EmulatorOptions& o, const std::string&, std::string&) { o.*field = true; return true; };
    }

    Setter text (std::string EmulatorOptions::* field)
    {
        return [field] (EmulatorOptions& o, const std::string& value, std::string&) { o.*field = value; return true; };
    }

    /** A port name: it names a file in the folder, so it is not empty and has no '/'. */
    Setter portName (std::string EmulatorOptions::* field)
    {
        return [field] (EmulatorOptions& o, const std::string& value, std::string&)
        {
            // The value is stored before the check; a refused one still makes parseOptions fail. A
            // name becomes a file in the folder, hence no '/'.
            o.*field = value;
            return ! value.empty() && value.find ('/') == std::string::npos;
        };
    }

    Setter version (std::string EmulatorOptions::* field)
    {
        return [field] (EmulatorOptions& o, const std::string& value, std::string&)
        {
            o.*field = value;
            return validVersion (value);
        };
    }

    Setter milliseconds (int EmulatorOptions::* field, int least = 0)
    {
        return [field, least] (EmulatorOptions& o, const std::string& value, std::string&)
        {
            // toMs writes the field before least is checked, so --idle-ms 0 stores 0 and still
            // fails against least 1.
            return toMs (value, o.*field) && o.*field >= least;
        };
    }

    Setter number (long long EmulatorOptions::* field, long long least = 0)
    {
        return [field, least] (EmulatorOptions& o, const std::string& value, std::string&)
        {
            long long n = 0;
            // n is stored even when refused; least 1 keeps --progress-bytes above 0.
            const bool ok = toNumber (value, n) && n >= least;
            o.*field = n;
            return ok;
        };
    }

    bool setDevice (EmulatorOptions& o, const std::string& value, std::string&)
    {
        // Ids are accepted as four hex digits or as their last digit alone, with letters in either
        // case; "08" or "0x0B" are refused.
        if (value == "0008" || value == "8")                                           o.deviceId = 0x0008;
        else if (value == "000B" || value == "000b" || value == "B" || value == "b")   o.deviceId = 0x000B;
        else if (value == "000C" || value == "000c" || value == "C" || value == "c")   o.deviceId = 0x000C;
        else return false;

        return true;
    }

    bool setBootloaderStyle (EmulatorOptions& o, const std::string& value, std::string&)
    {
        // Only "family" sets the flag; "device" clears it, and any other value clears it and is
        // refused.
        o.bootloaderFamilyReply = value == "family";
        return value == "family" || value == "device";
    }

    bool setExpectFile (EmulatorOptions& o, const std::string& value, std::string& error)
    {
        o.expectFile = value;

        // The file is only opened, to see that it can be read.
        if (std::ifstream (value, std::ios::binary | std::ios::ate).good())
            return true;

        // Here the generic message would not say why, so the setter gives its own, which
        // parseOptions keeps.
        error = "cannot read " + value;
        return false;
    }

    bool setStay (EmulatorOptions& o, const std::string& value, std::string&)
    {
        // Anything but "forever" must be milliseconds; "forever" is stored as -1, which no
        // accepted millisecond value can be.
        if (value != "forever")
            return toMs (value, o.stayMs);

        o.stayMs = -1;
        return true;
    }

    bool setPanelState (EmulatorOptions& o, const std::string& value, std::string&)
    {
        // "none" is stored as -1; any other value must be a code 0..127, which goes into the reply
        // as a data byte.
        if (value == "none")
        {
            o.panelState = -1;
            return true;
        }

        long long code = 0;
        // The code is stored even when out of range; parsing then fails.
        const bool ok = toNumber (value, code) && code < 128;
        o.panelState = (int) code;
        return ok;
    }

    /** Ends the parsing wherever it stands, as -h does; the table lists it for --help only. */
    const std::string helpOption ("--help");

    const std::vector<Section>& sections()
    {
        using O = EmulatorOptions;

        // Built once, on first use by parseOptions or usage; the order here is the order of
        // --help.
        static const std::vector<Section> table
        {
            { "Port and instrument", {
                { "--folder", "DIR", "folder of the socket (default: $BRENLO_VIRTUAL_MIDI)", text (&O::folder) },
                { "--name", "NAME", "port (socket) name (default: Tessaril)", portName (&O::name) },
                { "--tcp", nullptr,
                  "serve a TCP port on 127.0.0.1 (chosen by the system) instead of\n"
                  "a socket: the file NAME holds \"tcp 127.0.0.1 PORT\" and a line\n"
                  "feed, written under a temporary name and renamed once listening", flag (&O::tcp) },
                { "--device", "ID", "0008 (Tessaril, default), 000B (Lumendrix) or 000C (Kelvo 52)", setDevice },
                { "--version", "V", "installed firmware, a.b.c or a.b.cpd (default: 1.1.0)", version (&O::version) },
                { "--bootloader", nullptr, "start in bootloader mode", flag (&O::startInBootloader) },
                { "--bootloader-style", "S",
                  "family (default): the bootloader answers the identity request\n"
                  "with family byte 0F: F0 7E 7F 06 02 04 00 0F 00 00 00 00 00 00 F7.\n"
                  "device: as the device itself does: 000B answers with member\n"
                  "00 01; 000C answers like its firmware but ignores the\n"
                  "alternative inquiry; 0008 uses the family form anyway.", setBootloaderStyle },
                { "--panel-state", "CODE|none",
                  "000C only: the code (0..127) of its panel-state reply\n"
                  "F0 04 0C 31 01 CODE F7, or none for no reply (default: 0)", setPanelState },
                { "--reply-delay-ms", "MS", "delay every reply by MS milliseconds (default: 0)", milliseconds (&O::replyDelayMs) },
                { "--replug-ms", "MS",
                  "how long the bootloader and normal commands (and SIGUSR1) keep\n"
                  "the port unplugged (default: 300)", milliseconds (&O::replugMs) },
                { "--silent", nullptr, "answer nothing (the port is there, the instrument mute)", flag (&O::silent) },
            } },
            { "Firmware update", {
                { "--record", "FILE",
                  "every firmware byte received after an erase is written to FILE\n"
                  "(emptied at each erase)", text (&O::recordFile) },
                { "--firmware-size", "N", "the update is complete after N firmware bytes", number (&O::firmwareSize) },
                { "--expect-file", "FILE",
                  "the update is complete after as many bytes as FILE holds; the\n"
                  "bytes received are then compared with it", setExpectFile },
                { "--idle-ms", "MS",
                  "the firmware stream has ended when no byte came for MS\n"
                  "milliseconds after the first one (default: 3000)", milliseconds (&O::idleMs, 1) },
                { "--new-version", "V", "version after a successful update (default: the installed one)", version (&O::newVersion) },
                { "--wrong-version", "V", "answer V after the update instead of the new version", version (&O::wrongVersion) },
                { "--erase-reattach-ms", "MS", "how long the erase keeps the port unplugged (default: 1000)", milliseconds (&O::eraseReattachMs) },
                { "--reboot-ms", "MS",
                  "how long the reboot after the firmware keeps it unplugged\n"
                  "(default: 2000)", milliseconds (&O::rebootMs) },
                { "--progress-bytes", "N", "a firmware-bytes line at least every N bytes (default: 4096)", number (&O::progressBytes, 1) },
                { "--stay-in-bootloader", "MS",
                  "after the last firmware byte, stay attached in bootloader mode\n"
                  "(answering as the bootloader) for MS milliseconds before the\n"
                  "reboot; forever: until the reboot command (default: 0)", setStay },
            } },
            { "Faults", {
                { "--unplug-after", "N",
                  "unplug after N firmware bytes (the rest is not taken), then\n"
                  "reattach in bootloader mode after --erase-reattach-ms", number (&O::unplugAfter) },
                { "--unplug-once", nullptr,
                  "--unplug-after cuts only the first firmware stream; the\n"
                  "streams after later erases are taken whole (a retry succeeds)", flag (&O::unplugOnce) },
                { "--never-reattach", nullptr, "after an erase, a reboot or --unplug-after, stay unplugged", flag (&O::neverReattach) },
                { "--reattach-as", "NAME",
                  "after an erase, a reboot or --unplug-after, reattach under NAME\n"
                  "(the port keeps that name from then on)", portName (&O::reattachAs) },
                { "--bootloader-name", "NAME",
                  "the port's name in bootloader mode (a bootloader with a USB\n"
                  "name of its own); normal mode keeps --name (or --reattach-as)", portName (&O::bootloaderName) },
            } },
            { nullptr, {
                { helpOption.c_str(), nullptr, "this text", {} },
            } },
        };

        return table;
    }

    const Option* findOption (const std::string& name)
    {
        // Entries without a setter, here only --help, are never found, so parseOptions must test
        // for --help before the lookup.
        for (const auto& section : sections())
            for (const auto& option : section.options)
                if (name == option.name && option.set)
                    return &option;

        return nullptr;
    }

    std::string optionsHelp()
    {
        size_t width = 0;

        // The widest "NAME ARG" is 23 characters ("--panel-state CODE|none", "--stay-in-bootloader
        // MS"), so with two spaces each side every help text starts at column 27.
        for (const auto& section : sections())
            for (const auto& option : section.options)
                width = std::max (width, std::strlen (option.name) + (option.argument != nullptr ? std::strlen (option.argument) + 1 : 0));

        const std::string indent (2 + width + 2, ' ');
        std::string help;

        for (const auto& section : sections())
        {
            // A blank line separates sections; the last, untitled section prints --help with no
            // heading.
            if (! help.empty())
                help += "\n";

            if (section.title != nullptr)
                help += std::string (section.title) + ":\n";

            for (const auto& option : section.options)
            {
                auto line = "  " + std::string (option.name);

                if (option.argument != nullptr)
                    line += " " + std::string (option.argument);

                // Pads the name out to the help column; width is the maximum, so no name is cut.
                line.resize (indent.size(), ' ');
                help += line;

                // Each '\n' in an option's help starts a new line at the same column, keeping
                // multi-line entries aligned.
                for (const char* c = option.help; *c != 0; ++c)
                    help += *c == '\n' ? "\n" + indent : std::string (1, *c);

                help += "\n";
            }
        }

        return help;
    }
}

//==================================================================================================
namespace
{
    /** --help before the options: what the emulator is. */
    const char* const helpIntro = R"(tessaril-emulator: plays a Brenlo instrument on one virtual MIDI port.

The port is a UNIX-domain socket named NAME in FOLDER (with --tcp, a file NAME
there naming a TCP port on 127.0.0.1), the wire of the updater's virtual MIDI
ports (BRENLO_VIRTUAL_MIDI=FOLDER). Connections that start with the byte 'O'
carry MIDI to the instrument; every reply goes to each connection that started
with 'I'. The emulator never touches a real MIDI device.

Usage: tessaril-emulator [options]

)";

    /** --help after the options: what the instrument does, its commands and status lines. */
    const char* const helpBehaviour = R"(Behaviour:
  Normal mode: the identity request F0 7E 7F 06 01 F7 gets the identity reply
    F0 7E 7F 06 02 04 00 DD m1 m2 r1 r2 r3 r4 F7 (DD = device id low byte):
      0008: m = 00 00, v = a*100 + b*10 + c, r1 = v & 7F, r2 = v >> 7, r3 = r4 = 00
      000B, 000C: m = 00 00, r1 = d (0 without a p part), r2 = a, r3 = b, r4 = c
    000C also answers the alternative inquiry F0 04 0C 16 01 F7 with
    F0 04 0C 16 00 00 00 00 00 00 00 00 64 00 00 F7 and the panel-state request
    F0 04 0C 31 (twelve 00) F7 as --panel-state says. An erase request is ignored.
  Bootloader mode: the identity request gets the bootloader reply (--bootloader-style).
    The erase request F0 04 DD 11 F7 empties the record file, unplugs the port and
    reattaches it after --erase-reattach-ms, still in bootloader mode, ready for firmware.
  Firmware: after an erase, the bytes of every output connection that does not carry a
    request (identity, alternative, panel-state, panel-update-state or erase) are firmware
    bytes, recorded in arrival order. When --firmware-size or --expect-file bytes have
    arrived, or the stream stops for --idle-ms, the instrument reboots (after the stay of
    --stay-in-bootloader, during which it still answers as its bootloader): it unplugs and
    after --reboot-ms reattaches in normal mode answering the new version (--wrong-version
    if given). When fewer bytes than expected came, or they differ from --expect-file, it
    reattaches in bootloader mode instead (a failed update).
  Unplug removes the socket file and closes every connection; reattach creates it again.
  With --tcp the same holds for the port file and the TCP listener (on a new port).

Commands on standard input, one per line (end of input is ignored):
  bootloader   the user holds the buttons and powers on: unplug, reattach after
               --replug-ms in bootloader mode (SIGUSR1 does the same)
  normal       power-cycle into normal mode: unplug, reattach after --replug-ms
  unplug       unplug and stay unplugged
  plug         reattach now, in the current mode
  panel CODE   set the panel-state code (or: panel none)
  reboot       end a --stay-in-bootloader stay now: the reboot after the firmware follows
  quit         stop, as SIGTERM and SIGINT do: the socket is removed

Status lines on standard output, one per event, flushed at once:
  ready                            listening, after the start
  identity-request                 an identity request arrived (also when --silent)
  alternative-request              an alternative device inquiry arrived
  panel-state-request              a panel-state request arrived
  panel-update-state-request       a panel-update-state request arrived
  erase-ignored                    an erase request arrived in normal mode
  erased                           an erase request was taken (bootloader mode)
  unplugged                        the socket is gone
  attached MODE NAME               the socket is there again; MODE is normal or bootloader
  bootloader                       the bootloader step is done (after its attached line)
  normal                           the normal power-cycle is done (after its attached line)
  firmware-start                   the first firmware byte after an erase
  firmware-bytes N                 N firmware bytes so far; always printed at the end too
  firmware-complete N              the expected number of bytes arrived
  firmware-idle N                  the stream stopped with N bytes
  firmware-match | firmware-mismatch   comparison with --expect-file
  staying                          the firmware has ended; the reboot waits (--stay-in-bootloader)
  reboot-ignored                   a reboot command without a firmware that waits for it
  rebooted VERSION                 reattached after a successful update, answering VERSION
  panel-state CODE|none            after a panel command
  stopped                          on quit, SIGTERM or SIGINT, after the socket was removed

Exit status: 0 after a clean stop, 2 for a bad command line, 1 when the socket (or port file)
cannot be made.
)";
}

const char* usage()
{
    // Built on the first call and kept, so the returned pointer stays valid for the rest of the
    // program.
    static const std::string text = helpIntro + optionsHelp() + "\n" + helpBehaviour;
    return text.c_str();
}

bool parseOptions (int argc, char** argv, EmulatorOptions& o, bool& help, std::string& error)
{
    // Reset first, so a caller sees false after every return but the help one.
    help = false;

    // The environment gives only the default; a --folder anywhere in argv overrides it.
    if (const char* folder = std::getenv ("BRENLO_VIRTUAL_MIDI"))
        o.folder = folder;

    for (int i = 1; i < argc; ++i)
    {
        const std::string name (argv[i]);

        // Help ends parsing at once, before the folder check, so it works without a folder.
        // Arguments after it are not read, but a bad option before it still fails first.
        if (name == helpOption || name == "-h")
        {
            help = true;
            return true;
        }

        // Lookup is by exact name: there are no abbreviations and no "--name=value" form.
        const auto* option = findOption (name);

        // Flags never take the next argument. Their setter's result is ignored, since flag setters
        // always return true.
        if (option != nullptr && option->argument == nullptr)
        {
            option->set (o, {}, error);
            continue;
        }

        // Reached for the last argument when it is unknown or lacks its value; one message covers
        // both cases.
        if (i + 1 >= argc)
        {
            error = "unknown option or missing value: " + name;
            return false;
        }

        // The value is taken even for an unknown name, so "--bogus x" reports the name without
        // reading x as an option.
        const std::string value (argv[++i]);

        if (option == nullptr)
        {
            error = "unknown option: " + name;
            return false;
        }

        // A setter that leaves error empty gets the generic text: "--idle-ms 0" gives "bad value
        // for --idle-ms: 0". A repeated option simply overwrites the earlier value.
        if (! option->set (o, value, error))
        {
            if (error.empty())
                error = "bad value for " + name + ": " + value;
            return false;
        }
    }

    // Empty only when neither the environment nor --folder gave a folder, or --folder gave an
    // empty value.
    if (o.folder.empty())
    {
        error = "no folder: give --folder or set BRENLO_VIRTUAL_MIDI";
        return false;
    }

    // Set after the loop, so newVersion follows --version wherever that appears on the line.
    if (o.newVersion.empty())
        o.newVersion = o.version;

    return true;
}
