#pragma once

// Helpers for tests that talk over the virtual MIDI ports (virtual-midi.md).
//
// Every core test executable uses the virtual ports of one folder per process, the folder "midi"
// in the process's own folder (TestFolders.h), set in BRENLO_VIRTUAL_MIDI before main()
// (VirtualMidiTestSupport.cpp), so that no test ever reaches a real MIDI device. Tests clear the
// folder when they begin. HOME is likewise set to the folder "home" beside it, so that parallel
// test processes do not write into one log file.

#include "midi/MidiPorts.h"
#include "TestPlatform.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace VirtualMidiTest
{
    using Bytes = std::vector<std::uint8_t>;

    /** The folder of this process's virtual ports. */
    juce::File folder();

    /** Removes every entry of the folder. */
    void clearFolder();

    /** The emulator executable of this build. */
    juce::File emulatorExecutable();

    /** The emulator that EmulatorProcess runs, as its system names it: BRENLO_TEST_EMULATOR when
        set (a Windows test names the Linux build's emulator so), else emulatorExecutable(). */
    std::string emulatorProgram();

    /** True when BRENLO_TEST_TCP_PORTS is 1, or where UNIX-domain sockets are missing (Windows):
        the emulator and the test ports then serve loopback TCP ports (port files). */
    bool usesTcpPorts();

    /** The two kinds of virtual port. */
    enum class PortKind { localSocket, tcp };

    /** The kind that this run's ports take (usesTcpPorts). */
    PortKind defaultPortKind();

    /** Writes a port file naming the loopback TCP port, atomically (a temporary name in a
        sub-folder, then a rename). */
    void writeTcpPortFile (const juce::File& file, int port);

    //==============================================================================================
    /** A small instrument port served inside the test: a listening socket in the folder, the
        connections it accepts, what its output connections carried, and replies on demand. */
    class TestPort final
    {
    public:
        /** Gets every complete SysEx message from an output connection; returns the replies. */
        using Responder = std::function<std::vector<Bytes> (const Bytes& message)>;

        explicit TestPort (const juce::String& name, Responder responder = {},
                           PortKind kind = defaultPortKind());
        ~TestPort();

        /** Removes the socket and closes every connection. */
        void unplug();

        void setResponder (Responder responder);

        /** From now on leaves what output connections carry unread, as a hung instrument does:
            a sender's writes stall once the connection's buffers are full. */
        void stopReading()   { reading = false; }

        /** Ends every connection but stays listed, as an instrument that re-enumerated under the
            same name: writes on an old connection fail. */
        void dropConnections();

        /** Writes bytes to every input connection open now. */
        void send (const Bytes& bytes);

        int inputsOpened() const   { return inputs.load(); }
        int outputsOpened() const  { return outputs.load(); }
        int openConnections() const;

        /** Everything the output connections carried, in arrival order. */
        Bytes received() const;

        /** The complete SysEx messages among them. */
        std::vector<Bytes> messages() const;

    private:
        struct Connection { std::intptr_t fd; char direction; Bytes pending; };

        /** Takes bytes that arrived on c (the lock held); returns the replies due. */
        std::vector<Bytes> take (Connection& c, const std::uint8_t* bytes, size_t size);

        void loop();
        void closeAll();
        void listenLocal();
        void listenTcp();

        juce::String path;
        std::intptr_t listener = -1;   // a socket of the platform's kind
        int wake[2] { -1, -1 };        // POSIX: a pipe that ends the loop's wait
        std::atomic<bool> quit { false };
        std::atomic<bool> reading { true };
        std::atomic<int> inputs { 0 }, outputs { 0 };

        mutable std::mutex lock;
        Responder responder;
        std::vector<Connection> connections;
        Bytes receivedBytes;
        std::vector<Bytes> receivedMessages;
        std::thread thread;
    };

    /** A responder that answers the identity request with reply. */
    TestPort::Responder answerIdentity (const Bytes& reply);

    /** The Tessaril's identity reply for version a.b.c. */
    Bytes tessarilIdentityReply (int a, int b, int c);

    //==============================================================================================
    /** Collects what an input delivers, for waiting on. */
    class MessageCollector final : public MidiPortCallback
    {
    public:
        void handleIncomingMidiMessage (MidiInputPort* source, const juce::MidiMessage& message) override;

        /** Waits until count messages have arrived in all. */
        bool waitFor (size_t count, int timeoutMs = 5000);

        std::vector<Bytes> messages() const;
        juce::StringArray sources() const;

    private:
        mutable std::mutex lock;
        std::condition_variable changed;
        std::vector<Bytes> received;
        juce::StringArray names;
    };

    /** Sends bytes on output 0, as they stand; false when the output cannot be opened. */
    bool sendOnFirstPort (const Bytes& bytes);

    /** Sends request on output 0 and returns the first reply on input 0 (empty: none within
        timeoutMs). */
    Bytes askOnFirstPort (const Bytes& request, int timeoutMs = 3000);

    //==============================================================================================
    /** The instrument emulator as a child process: its status lines and its standard input.
        With usesTcpPorts() it serves a loopback TCP port. */
    class EmulatorProcess final
    {
    public:
        /** Starts tessaril-emulator --folder <folder> plus arguments. */
        explicit EmulatorProcess (const juce::StringArray& arguments);

        /** Stops it with SIGTERM (SIGKILL when it does not end within 5 s). When the test has
            failed, prints what the emulator wrote to its error output. */
        ~EmulatorProcess();

        bool isRunning() const { return child != nullptr; }

        /** Waits for a status line that starts with prefix and comes after the line that the
            previous wait matched; returns it, or the empty text after timeoutMs. */
        juce::String waitForLine (const juce::String& prefix, int timeoutMs = 10000);

        /** Every status line so far. */
        juce::StringArray lines() const;

        /** Writes one command line to its standard input. */
        void command (const juce::String& line);

        /** A POSIX signal; where there are none, the emulator's command for the same. */
        void signal (int number);

        /** Waits for the process to end; returns its exit status, or -1 after timeoutMs. */
        int waitForExit (int timeoutMs);

    private:
        void addOutput (const char* bytes, std::size_t size);

        mutable std::mutex lock;
        juce::StringArray output;
        int consumed = 0;          // lines before this one were already matched
        std::string partial;       // the child's reader thread only
        std::unique_ptr<TestPlatform::ChildProcess> child;   // last: its reader ends first
    };
}
