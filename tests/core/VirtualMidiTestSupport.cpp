/*
 * Sets up the per-process test environment and gives tests their virtual MIDI helpers. Two
 * namespace-scope initializers create this process's "midi" and "home" folders and export them as
 * BRENLO_VIRTUAL_MIDI and HOME before main runs. TestPort's socket-independent half turns each
 * connection's bytes into a byte log and complete SysEx messages, with the caller holding the port
 * lock, and asks the responder for replies. MessageCollector gathers what an input delivers so a
 * test can wait for a count. EmulatorProcess starts the emulator with the same folder and port
 * kind, then splits its standard output into status lines that waitForLine consumes in order.
 */
#include "VirtualMidiTestSupport.h"
#include "TestFolders.h"
#include "TestPlatform.h"
#include "midi/VirtualSockets.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

namespace VirtualMidiTest
{

namespace
{
    namespace fs = std::filesystem;

    // JUCE's directory iteration passes over socket files, so the folder is cleared with
    // std::filesystem.
    void removeTree (const fs::path& path)
    {
        // Errors are discarded, so an entry that vanished or cannot be removed is left as it is
        // and the clearing goes on.
        std::error_code ignored;
        fs::remove_all (path, ignored);
    }

    /** A sub-folder of this process's own folder, made now. */
    juce::String makeProcessSubFolder (const char* name)
    {
        const auto folder = TestFolders::processFolder().getChildFile (name);
        folder.createDirectory();
        return folder.getFullPathName();
    }

    // Before main(), so before the port layer makes its once-per-process choice.
    const juce::String portsFolder = []
    {
        // These initializers run in the order they appear here, before main, so the variable is
        // set before any port is opened.
        const auto path = makeProcessSubFolder ("midi");
        TestPlatform::setEnvironment ("BRENLO_VIRTUAL_MIDI", path.toStdString());
        return path;
    }();

    // Each test process gets a home of its own, so that parallel test processes never share a
    // log file or a settings file.
    const juce::String processHome = []
    {
        const auto path = makeProcessSubFolder ("home");
        TestPlatform::setEnvironment ("HOME", path.toStdString());
        return path;
    }();
}

juce::File folder()
{
    return juce::File (portsFolder);
}

void clearFolder()
{
    // With the error_code overload, a missing or unreadable folder yields an empty range, and
    // clearing it does nothing. Only the entries go; the folder itself stays, since the port layer
    // was pointed at it once.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (portsFolder.toStdString(), error))
        removeTree (entry.path());
}

juce::File emulatorExecutable()
{
    return juce::File (BRENLO_BINARY_DIR "/tools/emulator/tessaril-emulator");
}

std::string emulatorProgram()
{
    // A test built for Windows runs the Linux build's emulator, which that build cannot name.
    if (const char* program = std::getenv ("BRENLO_TEST_EMULATOR"); program != nullptr && *program != 0)
        return program;
    // Reached when BRENLO_TEST_EMULATOR is unset or empty; an empty value counts as unset.
    return TestPlatform::hostPath (emulatorExecutable().getFullPathName().toStdString());
}

bool usesTcpPorts()
{
    // Only the exact text "1" forces TCP. Where local sockets are missing, TCP is used whatever
    // the variable says.
    const char* value = std::getenv ("BRENLO_TEST_TCP_PORTS");
    return (value != nullptr && std::strcmp (value, "1") == 0) || ! VirtualSockets::supportsLocalSockets();
}

PortKind defaultPortKind()
{
    return usesTcpPorts() ? PortKind::tcp : PortKind::localSocket;
}

void writeTcpPortFile (const juce::File& file, int port)
{
    // A staging name not yet taken, so two writers in one folder do not share it. Because it sits
    // beside the port file, the final move stays within one folder tree and the port file appears
    // only with its whole line in it.
    const auto staging = file.getParentDirectory().getChildFile (".staging-test").getNonexistentSibling (false);
    staging.createDirectory();
    const auto temporary = staging.getChildFile (file.getFileName());
    temporary.replaceWithText ("tcp 127.0.0.1 " + juce::String (port) + "\n", false, false, "\n");
    temporary.moveFileTo (file);
    // The staging folder goes whether or not the move succeeded.
    staging.deleteRecursively();
}

//==================================================================================================
// TestPort: what does not depend on the socket calls (VirtualMidiTestPortPosix.cpp and
// VirtualMidiTestPortWindows.cpp hold the rest).
void TestPort::setResponder (Responder r)
{
    // The loop thread may be taking bytes meanwhile; the lock makes each message see either the
    // old or the new responder.
    const std::lock_guard<std::mutex> l (lock);
    responder = std::move (r);
}

int TestPort::openConnections() const
{
    const std::lock_guard<std::mutex> l (lock);
    // Counts connections held now, while inputsOpened and outputsOpened count every direction byte
    // ever seen.
    return (int) connections.size();
}

Bytes TestPort::received() const
{
    const std::lock_guard<std::mutex> l (lock);
    return receivedBytes;
}

std::vector<Bytes> TestPort::messages() const
{
    const std::lock_guard<std::mutex> l (lock);
    return receivedMessages;
}

std::vector<Bytes> TestPort::take (Connection& c, const std::uint8_t* bytes, size_t size)
{
    // The first byte a connection sends names its direction and is not data: 'I' counts as an
    // input, any other byte as an output, and the data starts at index 1. A first chunk 'O' F0 7E
    // ... logs from F0 on.
    size_t start = 0;
    if (c.direction == 0 && size > 0)
    {
        c.direction = (char) bytes[0];
        (c.direction == 'I' ? inputs : outputs)++;
        start = 1;
    }

    std::vector<Bytes> replies;
    // Nothing is recorded for input connections or for those opened with a byte other than 'O'. An
    // empty first chunk leaves the direction at 0 and also returns here.
    if (c.direction != 'O')
        return replies;

    for (auto k = start; k < size; ++k)
    {
        const auto b = bytes[k];
        receivedBytes.push_back (b);

        // A new F0 discards any unfinished message, so F0 7E F0 01 F7 yields only F0 01 F7. Bytes
        // outside SysEx sit in pending until the next F0 clears them.
        if (b == 0xF0)
            c.pending.clear();
        c.pending.push_back (b);

        // pending cannot be empty here, since b was just appended; an F7 without a leading F0
        // completes nothing.
        if (b == 0xF7 && c.pending.front() == 0xF0)
        {
            receivedMessages.push_back (c.pending);
            // The responder runs on the reading thread with the port lock held; its replies are
            // returned in order.
            if (responder != nullptr)
                for (auto& reply : responder (c.pending))
                    replies.push_back (reply);
            c.pending.clear();
        }
    }

    return replies;
}

TestPort::Responder answerIdentity (const Bytes& reply)
{
    return [reply] (const Bytes& message) -> std::vector<Bytes>
    {
        // Only this exact six-byte request is answered; any other message, including one with a
        // device id other than 7F, gets no reply.
        if (message == Bytes { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 })
            return { reply };
        return {};
    };
}

Bytes tessarilIdentityReply (int a, int b, int c)
{
    // Version 2.5.3 gives v = 253, sent as the 7-bit pair 253 & 0x7F = 125 and 253 >> 7 = 1.
    const int v = a * 100 + b * 10 + c;
    return { 0xF0, 0x7E, 0x7F, 0x06, 0x02, 0x04, 0x00, 0x08, 0x00, 0x00,
             (std::uint8_t) (v & 0x7F), (std::uint8_t) (v >> 7), 0x00, 0x00, 0xF7 };
}

//==================================================================================================
bool sendOnFirstPort (const Bytes& bytes)
{
    // A fresh output is opened per call; the bytes go out unchanged as one MidiMessage.
    auto output = MidiPorts::openOutput (0);
    if (output == nullptr)
        return false;

    output->sendMessageNow (juce::MidiMessage (bytes.data(), (int) bytes.size()));
    return true;
}

Bytes askOnFirstPort (const Bytes& request, int timeoutMs)
{
    MessageCollector collector;
    // The input is started before the request goes out, so a reply that comes back at once is not
    // missed.
    auto input = MidiPorts::openInput (0, &collector);
    if (input == nullptr)
        return {};

    input->start();
    sendOnFirstPort (request);
    // A timeout is not reported apart. Whatever arrived is read after stopping, and the first
    // message is returned even if it does not answer request.
    collector.waitFor (1, timeoutMs);
    input->stop();
    const auto messages = collector.messages();
    return messages.empty() ? Bytes() : messages.front();
}

void MessageCollector::handleIncomingMidiMessage (MidiInputPort* source, const juce::MidiMessage& message)
{
    const std::lock_guard<std::mutex> l (lock);
    // received and names grow together, so sources()[i] names the port that delivered
    // messages()[i].
    received.emplace_back (message.getRawData(), message.getRawData() + message.getRawDataSize());
    names.add (source->getName());
    changed.notify_all();
}

bool MessageCollector::waitFor (size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> l (lock);
    // The predicate counts messages that came before the wait and guards against spurious wakeups;
    // false means fewer than count arrived in time.
    return changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] { return received.size() >= count; });
}

std::vector<Bytes> MessageCollector::messages() const
{
    const std::lock_guard<std::mutex> l (lock);
    return received;
}

juce::StringArray MessageCollector::sources() const
{
    const std::lock_guard<std::mutex> l (lock);
    return names;
}

//==================================================================================================
EmulatorProcess::EmulatorProcess (const juce::StringArray& arguments)
{
    // --tcp is passed exactly when this process's ports use TCP, so the emulator serves the kind
    // of port the test side expects.
    std::vector<std::string> args { "--folder", TestPlatform::hostPath (folder().getFullPathName().toStdString()) };
    if (usesTcpPorts())
        args.push_back ("--tcp");

    // Files are handed over as the emulator's system names them.
    for (const auto& a : arguments)
        args.push_back (juce::File::isAbsolutePath (a) ? TestPlatform::hostPath (a.toStdString()) : a.toStdString());

    // The output callback runs on the child's reader thread; a null child makes command, signal
    // and waitForExit do nothing.
    child = TestPlatform::ChildProcess::start (emulatorProgram(), args,
                                               [this] (const char* bytes, std::size_t size) { addOutput (bytes, size); });
}

EmulatorProcess::~EmulatorProcess()
{
    // What the emulator said on its error output (say, that it cannot create its socket) belongs
    // beside the failure it may explain, not only somewhere in the test's output before it.
    if (child != nullptr && ::testing::Test::HasFailure())
        if (const auto errors = child->errorOutput(); ! errors.empty())
            std::cout << "The emulator's error output:\n" << errors << (errors.back() == '\n' ? "" : "\n") << std::flush;
}

void EmulatorProcess::addOutput (const char* bytes, std::size_t size)
{
    // partial is touched only by the reader thread, so only the shared line list takes the lock.
    // Chunks "rea" and "dy\nfirm" give the line "ready" and leave "firm" waiting for its newline.
    partial.append (bytes, size);
    for (auto end = partial.find ('\n'); end != std::string::npos; end = partial.find ('\n'))
    {
        const std::lock_guard<std::mutex> l (lock);
        output.add (juce::String::fromUTF8 (partial.substr (0, end).c_str()));
        partial.erase (0, end + 1);
    }
}

juce::String EmulatorProcess::waitForLine (const juce::String& prefix, int timeoutMs)
{
    // The scan below runs at least once, so a timeoutMs of 0 still finds a line already present.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> l (lock);
            for (int i = consumed; i < output.size(); ++i)
            {
                if (output[i].startsWith (prefix))
                {
                    // A later wait never returns this line or an earlier one, even one with the
                    // same prefix.
                    consumed = i + 1;
                    return output[i];
                }
            }
        }

        if (juce::Time::getMillisecondCounter() >= end)
            return {};

        // The wait polls every 10 ms rather than being woken by addOutput.
        juce::Thread::sleep (10);
    }
}

juce::StringArray EmulatorProcess::lines() const
{
    const std::lock_guard<std::mutex> l (lock);
    return output;
}

void EmulatorProcess::command (const juce::String& line)
{
    if (child != nullptr)
        child->writeInput ((line + "\n").toStdString());
}

void EmulatorProcess::signal (int number)
{
    if (child != nullptr)
        child->signal (number);
}

int EmulatorProcess::waitForExit (int timeoutMs)
{
    // -1 means either no child or a timeout.
    return child != nullptr ? child->waitForExit (timeoutMs) : -1;
}

} // namespace VirtualMidiTest
