// The packaging tools run as a builder runs them: make-syx, make-package, append-packages.sh on a
// real executable, and the program that the build appended packages to.
#include "core/PackageFixtures.h"
#include "TestPlatform.h"
#include "TestSupport.h"
#include "updater/FirmwareUpdater.h"

#include <gtest/gtest.h>

using namespace PackageFixtures;

namespace
{
    const juce::File toolsFolder (BRENLO_BINARY_DIR "/tools/packaging");
    const juce::File appendScript (BRENLO_SOURCE_DIR "/tools/packaging/append-packages.sh");

    struct Run
    {
        int exitCode = -1;
        juce::String output;
    };

    Run run (const juce::StringArray& command, const juce::File& workingFolder = {})
    {
        // ChildProcess has no working folder of its own: go through the shell for that.
        juce::StringArray arguments (command);

        if (workingFolder != juce::File())
            arguments = { "/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", workingFolder.getFullPathName() },
            arguments.addArray (command);

        juce::ChildProcess process;

        if (! process.start (arguments, juce::ChildProcess::wantStdOut))
            return {};

        Run result;
        result.output = process.readAllProcessOutput();
        process.waitForProcessToFinish (60000);
        // On Windows JUCE stops reading when it finds the pipe empty and then the child ended: a
        // child that wrote its last line and ended between those two looks leaves that line in
        // the pipe (a busy machine lost a tool's whole output so). Once the child has ended, what
        // the pipe still holds is read; elsewhere the first read already went to the end.
        result.output += process.readAllProcessOutput();
        result.exitCode = (int) process.getExitCode();
       #ifdef _WIN32
        result.output = result.output.replace ("\r\n", "\n");   // standard output in text mode
       #endif
        return result;
    }

    /** The path by which a program of the build machine reaches file (the same path, except
        under Wine). */
    juce::String hostFile (const juce::File& file)
    {
        return TestPlatform::hostPath (file.getFullPathName().toStdString());
    }

    /** Runs a program of the build machine (the append script, sha256sum), given host paths: a
        test built for Windows runs it as a Linux program from Wine. */
    Run runOnHost (const juce::StringArray& command, const juce::File& workingFolder = {})
    {
       #ifdef _WIN32
        std::vector<std::string> arguments { "-c", "cd \"$0\" && exec \"$@\"",
                                             (workingFolder != juce::File() ? hostFile (workingFolder) : juce::String (".")).toStdString() };
        for (const auto& word : command)
            arguments.push_back (word.toStdString());

        auto child = TestPlatform::ChildProcess::start ("/bin/sh", arguments, [] (const char*, std::size_t) {});
        if (child == nullptr)
            return {};

        Run result;
        result.exitCode = child->waitForExit (60000);
        return result;
       #else
        return run (command, workingFolder);
       #endif
    }

    /** A program of this build by its name; on Windows its file name ends in .exe. */
    juce::String executableName (const char* name)
    {
       #ifdef _WIN32
        return juce::String (name) + ".exe";
       #else
        return name;
       #endif
    }

    juce::String tool (const char* name)
    {
        return toolsFolder.getChildFile (executableName (name)).getFullPathName();
    }

    juce::MemoryBlock load (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    /** Splits a synthetic firmware file into its messages; empty when the framing is broken. */
    std::vector<size_t> messageSizes (const juce::MemoryBlock& block)
    {
        std::vector<size_t> sizes;
        const auto* bytes = static_cast<const juce::uint8*> (block.getData());
        size_t start = 0;

        for (size_t i = 0; i < block.getSize(); ++i)
        {
            const bool first = i == start, status = bytes[i] >= 0x80;

            if (first != (bytes[i] == 0xf0) || (status && ! first && bytes[i] != 0xf7))
                return {};

            if (bytes[i] == 0xf7)
            {
                sizes.push_back (i + 1 - start);
                start = i + 1;
            }
        }

        return start == block.getSize() ? sizes : std::vector<size_t>();
    }
}

//==================================================================================================
TEST (PackagingTools, MakeSyxWritesFramedDeterministicMessages)
{
    TestSupport::TemporaryFolder temp;

    struct Case { int size; std::vector<size_t> messages; };
    const std::vector<Case> cases {
        { 3, { 3 } },
        { 256, { 256 } },
        { 257, { 254, 3 } },      // a tail of 1 byte becomes a message of 3
        { 258, { 255, 3 } },
        { 259, { 256, 3 } },
        { 600, { 256, 256, 88 } },
    };

    for (const auto& c : cases)
    {
        const auto file = temp.folder.getChildFile ("f" + juce::String (c.size) + ".syx");
        ASSERT_EQ (run ({ tool ("make-syx"), "--size", juce::String (c.size), "--out", file.getFullPathName() }).exitCode, 0);
        EXPECT_EQ (file.getSize(), c.size);
        EXPECT_EQ (messageSizes (load (file)), c.messages) << c.size;
    }

    const auto a = temp.folder.getChildFile ("a.syx"), b = temp.folder.getChildFile ("b.syx"), c = temp.folder.getChildFile ("c.syx");
    run ({ tool ("make-syx"), "--size", "5000", "--seed", "3", "--out", a.getFullPathName() });
    run ({ tool ("make-syx"), "--size", "5000", "--seed", "3", "--out", b.getFullPathName() });
    run ({ tool ("make-syx"), "--size", "5000", "--seed", "4", "--out", c.getFullPathName() });
    EXPECT_EQ (load (a), load (b));
    EXPECT_NE (load (a), load (c));

    EXPECT_NE (run ({ tool ("make-syx"), "--size", "2", "--out", a.getFullPathName() }).exitCode, 0);
    EXPECT_NE (run ({ tool ("make-syx"), "--size", "100" }).exitCode, 0);
}

TEST (PackagingTools, MakePackageWritesAPackageInSha256sumLayout)
{
    TestSupport::TemporaryFolder temp;
    const auto firmware = temp.folder.getChildFile ("tessaril-fw-2.2.1.syx");
    const auto boot = temp.folder.getChildFile ("boot.syx");
    write (firmware, sysEx (30000, 1));
    write (boot, sysEx (700, 2));

    for (const juce::String mode : { "", "--binary", "--store" })
    {
        const auto out = temp.folder.getChildFile ("out" + mode);
        juce::StringArray command { tool ("make-package"), "--version", "2.2.1", "--out", out.getFullPathName() };
        if (mode.isNotEmpty())
            command.add (mode);
        command.addArray ({ firmware.getFullPathName(), boot.getFullPathName() });

        const auto made = run (command);
        ASSERT_EQ (made.exitCode, 0) << mode;

        const auto package = out.getChildFile ("tessaril-fw-2.2.1.kpf");
        EXPECT_EQ (made.output.trim(), package.getFullPathName());

        auto stream = package.createInputStream();
        ASSERT_NE (stream, nullptr);
        EXPECT_EQ (FirmwareUpdater::checkFirmwareFile (*stream), 2020199) << mode;

        // sha256sum itself accepts the digest list against the unpacked files.
        const auto unpacked = out.getChildFile ("unpacked");
        juce::ZipFile (package).uncompressTo (unpacked);
        EXPECT_EQ (load (unpacked.getChildFile ("tessaril-fw-2.2.1.syx")), load (firmware));

        const auto digestList = unpacked.getChildFile ("tessaril-fw-2.2.1.sha").loadFileAsString();
        EXPECT_TRUE (digestList.contains (mode == "--binary" ? " *boot.syx\n" : "  boot.syx\n")) << digestList;
        EXPECT_EQ (runOnHost ({ "sha256sum", "--check", "--quiet", "--strict", "tessaril-fw-2.2.1.sha" }, unpacked).exitCode, 0) << mode;
    }
}

TEST (PackagingTools, MakePackageRefusesWhatTheUpdaterWouldReject)
{
    TestSupport::TemporaryFolder temp;
    const auto firmware = write (temp.folder.getChildFile ("fw.syx"), sysEx (1000));
    const auto capital = write (temp.folder.getChildFile ("FW.SYX"), sysEx (1000));
    const auto out = temp.folder.getChildFile ("out").getFullPathName();

    EXPECT_EQ (run ({ tool ("make-package"), "--version", "2.2.1", "--prefix", "tessaril", "--out", out, firmware.getFullPathName() }).exitCode, 1)
        << "no dash or fw. before the version";
    EXPECT_EQ (run ({ tool ("make-package"), "--version", "2.2.1", "--out", out, capital.getFullPathName() }).exitCode, 1)
        << "extension in capitals";
    EXPECT_EQ (run ({ tool ("make-package"), "--version", "2.2.1", "--out", out, temp.folder.getChildFile ("none.syx").getFullPathName() }).exitCode, 1)
        << "missing file";
    EXPECT_EQ (run ({ tool ("make-package"), "--out", out, firmware.getFullPathName() }).exitCode, 2)
        << "no version";

    // The updater would list these under another text and then look for an entry of that name.
    for (const char* version : { "2.02.1", "2.2.1p99", "02.2.1", "2.2", "v2.2.1" })
        EXPECT_EQ (run ({ tool ("make-package"), "--version", version, "--out", out, firmware.getFullPathName() }).exitCode, 1)
            << "version not in normal form: " << version;
    EXPECT_FALSE (juce::File (out).exists());

    // A package made with the "fw." form is accepted.
    EXPECT_EQ (run ({ tool ("make-package"), "--version", "2.2.1", "--prefix", "tessaril-fw.", "--out", out, firmware.getFullPathName() }).exitCode, 0);
}

TEST (PackagingTools, AppendedExecutableStillRunsAndFindsItsPackages)
{
    TestSupport::TemporaryFolder temp;
    const auto program = temp.folder.getChildFile (executableName ("list-packages"));
    ASSERT_TRUE (toolsFolder.getChildFile (executableName ("list-packages")).copyFileTo (program));
    program.setExecutePermission (true);

    EXPECT_EQ (run ({ program.getFullPathName() }).exitCode, 1) << "nothing appended yet";

    const auto a = write (temp.folder.getChildFile ("p/tessaril-fw-2.2.1.kpf"), package ("2.2.1", 1, 50000));
    const auto b = write (temp.folder.getChildFile ("p/tessaril-fw-1.0.0p3.KPF"), package ("1.0.0p3", 2));
    const auto originalSize = program.getSize();

    ASSERT_EQ (runOnHost ({ hostFile (appendScript), hostFile (program), hostFile (a), hostFile (b) }).exitCode, 0);

    // The program still runs, and finds the archive at its own end.
    const auto listed = run ({ program.getFullPathName() });
    EXPECT_EQ (listed.exitCode, 0);
    EXPECT_EQ (listed.output, "1.0.0p3\n2.2.1\n");

    // The end record lies in the last 1,024 bytes, its offsets count from the file's start.
    const auto bytes = load (program);
    EXPECT_EQ (readLE32 (bytes, bytes.getSize() - 22), 0x06054b50u);
    EXPECT_EQ (readLE16 (bytes, bytes.getSize() - 22 + 10), 2);
    EXPECT_GT (readLE32 (bytes, bytes.getSize() - 22 + 16), (juce::uint32) originalSize);
    for (auto record : centralDirectoryRecords (bytes))
        EXPECT_GE (readLE32 (bytes, record + 42), (juce::uint32) originalSize);

    // What is not a package is refused before the executable is touched.
    const auto sizeAfter = program.getSize();
    const auto notPackage = write (temp.folder.getChildFile ("p/readme.txt"), text ("x"));
    EXPECT_NE (runOnHost ({ hostFile (appendScript), hostFile (program), hostFile (notPackage) }).exitCode, 0);
    EXPECT_NE (runOnHost ({ hostFile (appendScript), hostFile (program), hostFile (temp.folder.getChildFile ("none.kpf")) }).exitCode, 0);
    EXPECT_EQ (program.getSize(), sizeAfter);
}

TEST (PackagingTools, BuildAppendsNamedPackagesToAProgram)
{
    // tools/packaging/CMakeLists.txt appends two synthetic packages to this program with
    // brenlo_append_packages, one deflated and one stored.
    const auto program = toolsFolder.getChildFile (executableName ("list-packages-appended"));
    ASSERT_TRUE (program.existsAsFile());

    const auto listed = run ({ program.getFullPathName() });
    EXPECT_EQ (listed.exitCode, 0);
    EXPECT_EQ (listed.output, "2.2.1\n2.3.0p1\n");

    // The plain tool has nothing appended, and lists the folder it is given.
    const auto demo = run ({ tool ("list-packages"), toolsFolder.getChildFile ("demo_package").getFullPathName() });
    EXPECT_EQ (demo.exitCode, 0);
    EXPECT_EQ (demo.output, "2.2.1\n");
}
