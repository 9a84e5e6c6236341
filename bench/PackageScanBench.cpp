// Start-up cost of collecting packages from the archive appended to the executable.
//
// BM_CollectAppendedPackages builds the engine (which collects and checks every package) for an
// executable with one appended package of a given size split into a given number of SysEx
// entries. Its bytes_per_second stays flat across entry counts and sizes: the cost grows with
// the bytes of the packages, not with bytes times entries.
//
// BM_CheckThroughInflatingStream checks the same package through the archive's own inflating
// entry stream instead, where every backward seek inflates again from the start. With the
// package's directory in the order of its data that costs a few passes; with the directory in
// another order (third argument 1: reversed) every entry seeks backwards and bytes_per_second
// falls as entries are added. The in-memory package stream is flat in both orders.
#include "tests/core/PackageFixtures.h"
#include "updater/FirmwareUpdater.h"

#include <benchmark/benchmark.h>

using namespace PackageFixtures;

namespace
{
    juce::MemoryBlock packageOf (juce::int64 bytes, int entries)
    {
        std::vector<Entry> content;
        juce::String digestList;

        for (int i = 0; i < entries; ++i)
        {
            const auto name = "tessaril-fw-part" + juce::String (i) + ".syx";
            const auto firmware = sysEx ((size_t) (bytes / entries), i + 1);
            digestList << digestLine (firmware, name);
            content.push_back ({ name, firmware, 0 });   // stored inside, as delivered packages are
        }

        content.push_back ({ "tessaril-fw-2.2.1.sha", text (digestList) });
        return zip (content);
    }

    /** The same archive with its central-directory records in reverse order. */
    juce::MemoryBlock reverseDirectory (const juce::MemoryBlock& archive)
    {
        const auto records = centralDirectoryRecords (archive);
        const auto directoryStart = records.front();
        const auto directoryEnd = archive.getSize() - 22;

        juce::MemoryBlock result (archive.getData(), directoryStart);

        for (auto it = records.rbegin(); it != records.rend(); ++it)
        {
            const auto next = it == records.rbegin() ? directoryEnd : *std::prev (it);
            result.append (static_cast<const char*> (archive.getData()) + *it, next - *it);
        }

        result.append (static_cast<const char*> (archive.getData()) + directoryEnd, 22);
        return result;
    }

    juce::MemoryBlock packageOf (juce::int64 bytes, int entries, bool reversed)
    {
        const auto package = packageOf (bytes, entries);
        return reversed ? reverseDirectory (package) : package;
    }

    /** A temporary executable-like file with one deflated package appended. */
    struct AppendedProgram
    {
        AppendedProgram (juce::int64 bytes, int entries, bool reversed)
        {
            const auto archive = zip ({ { "tessaril-fw-2.2.1.kpf", packageOf (bytes, entries, reversed), 6 } });
            const auto content = appendArchive (executableBytes (200000), archive);
            file.getFile().replaceWithData (content.getData(), content.getSize());
        }

        juce::TemporaryFile file;
    };

    void BM_CollectAppendedPackages (benchmark::State& state)
    {
        const auto bytes = state.range (0) * 1024;
        const auto entries = (int) state.range (1);
        AppendedProgram program (bytes, entries, state.range (2) != 0);
        FirmwareUpdater::setApplicationFileForTesting (program.file.getFile());

        for (auto _ : state)
        {
            juce::StringArray folders;
            FirmwareUpdater engine (juce::String ("<FirmwareUpdaters/>"), "Tessaril", false, nullptr, folders);

            if (engine.getAvailableFirmwares().size() != 1)
                state.SkipWithError ("package not found");
        }

        FirmwareUpdater::setApplicationFileForTesting ({});
        state.SetBytesProcessed (state.iterations() * bytes);
        state.counters["entries"] = entries;
    }

    void BM_CheckThroughInflatingStream (benchmark::State& state)
    {
        const auto bytes = state.range (0) * 1024;
        const auto entries = (int) state.range (1);
        const auto archive = zip ({ { "tessaril-fw-2.2.1.kpf", packageOf (bytes, entries, state.range (2) != 0), 6 } });

        for (auto _ : state)
        {
            juce::MemoryInputStream archiveStream (archive, false);
            juce::ZipFile zipFile (archiveStream);
            std::unique_ptr<juce::InputStream> package (zipFile.createStreamForEntry (0));

            if (FirmwareUpdater::checkFirmwareFile (*package) < 0)
                state.SkipWithError ("package invalid");
        }

        state.SetBytesProcessed (state.iterations() * bytes);
        state.counters["entries"] = entries;
    }
}

BENCHMARK (BM_CollectAppendedPackages)
    ->ArgsProduct ({ { 256, 1024, 4096, 16384 }, { 1, 16, 64 }, { 0, 1 } })
    ->Unit (benchmark::kMillisecond);

BENCHMARK (BM_CheckThroughInflatingStream)
    ->ArgsProduct ({ { 256, 1024, 4096 }, { 1, 16, 64 }, { 0, 1 } })
    ->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
