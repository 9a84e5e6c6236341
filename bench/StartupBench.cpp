// Package start-up against the plain tools.
//
// 20 packages lie in the archive appended to an executable-like file (by append-packages.sh, as
// the build appends them) and 20 more in a search folder. Each package holds one SysEx entry of
// 1 MiB of random 7-bit data in F0 ... F7 messages, which deflate barely shrinks, deflated, and its
// digest list. BM_StartupAgainstUnzip times collectAvailableFirmwares over all 40 and, in the same
// iteration, a shell that inflates and hashes the same SysEx bytes with the usual tools:
//
//   for each package in the archive:  unzip -p program NAME.kpf | funzip | sha256sum
//   for each package in the folder:   unzip -p NAME.kpf '*.syx' | sha256sum
//
// (funzip inflates the first member of the package coming through the pipe, which is its SysEx
// entry.) The counters give both wall-clock times in milliseconds and their ratio, which start-up
// is meant to keep at 2 or below (a run above that is labelled), and, for a busy machine, the CPU
// time of each side (the shell's is that of all its processes).
#include "tests/core/PackageFixtures.h"
#include "updater/FirmwareUpdater.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <sys/resource.h>

using namespace PackageFixtures;

namespace
{
    constexpr int packagesPerPlace = 20;
    constexpr size_t sysExBytes = 1024 * 1024;

    /** Random 7-bit data framed as SysEx messages of 256 bytes: as incompressible as SysEx gets. */
    juce::MemoryBlock randomSysEx (size_t size, juce::int64 seed)
    {
        juce::MemoryBlock block (size);
        auto* bytes = static_cast<juce::uint8*> (block.getData());
        juce::Random random (seed);

        for (size_t i = 0; i < size; ++i)
            bytes[i] = (juce::uint8) (random.nextInt() & 0x7f);

        for (size_t start = 0; start < size; start += 256)
        {
            bytes[start] = 0xf0;
            bytes[juce::jmin (size, start + 256) - 1] = 0xf7;
        }

        return block;
    }

    juce::String packageName (const juce::String& version)
    {
        return "tessaril-fw-" + version + ".kpf";
    }

    /** The SysEx entry first, so that funzip finds it as the first member. */
    juce::MemoryBlock packageFor (const juce::String& version, juce::int64 seed)
    {
        const auto firmware = randomSysEx (sysExBytes, seed);
        const auto sysExName = "tessaril-fw-" + version + ".syx";
        return zip ({ { sysExName, firmware, 6 },
                      { "tessaril-fw-" + version + ".sha", text (digestLine (firmware, sysExName)) } });
    }

    int runShell (const juce::File& script)
    {
        return std::system (("bash " + script.getFullPathName().quoted ('\'') + " >/dev/null").toRawUTF8());
    }

    /** The program with its appended archive, the search folder and the reference script, in a
        temporary folder that goes away with the fixture. */
    struct StartupFixture
    {
        StartupFixture()
        {
            root.createDirectory();
            folder.createDirectory();

            const auto staging = root.getChildFile ("staging");
            staging.createDirectory();

            juce::String appendCommand ("set -e\n" + appendScript.getFullPathName().quoted ('\'') + " "
                                          + program.getFullPathName().quoted ('\''));
            juce::String reference ("set -e -o pipefail\ncd " + root.getFullPathName().quoted ('\'') + "\n");

            write (program, executableBytes (200000));

            for (int i = 0; i < packagesPerPlace; ++i)
            {
                const auto appendedVersion = "2.0." + juce::String (i);
                const auto staged = write (staging.getChildFile (packageName (appendedVersion)),
                                           packageFor (appendedVersion, 1000 + i));
                appendCommand << " " << staged.getFullPathName().quoted ('\'');
                reference << "unzip -p program " << packageName (appendedVersion) << " | funzip 2>/dev/null | sha256sum\n";

                const auto folderVersion = "3.0." + juce::String (i);
                write (folder.getChildFile (packageName (folderVersion)), packageFor (folderVersion, 2000 + i));
                reference << "unzip -p packages/" << packageName (folderVersion) << " '*.syx' | sha256sum\n";
            }

            const auto appendFile = root.getChildFile ("append.sh");
            appendFile.replaceWithText (appendCommand + "\n", false, false, "\n");
            ready = runShell (appendFile) == 0;
            staging.deleteRecursively();

            referenceScript.replaceWithText (reference, false, false, "\n");
        }

        ~StartupFixture()
        {
            FirmwareUpdater::setApplicationFileForTesting ({});
            root.deleteRecursively();
        }

        const juce::File root { juce::File::getSpecialLocation (juce::File::tempDirectory)
                                    .getNonexistentChildFile ("brenlo-startup-bench", "", false) };
        const juce::File program { root.getChildFile ("program") };
        const juce::File folder { root.getChildFile ("packages") };
        const juce::File referenceScript { root.getChildFile ("reference.sh") };
        const juce::File appendScript { juce::File (BRENLO_SOURCE_DIR).getChildFile ("tools/packaging/append-packages.sh") };
        bool ready = false;
    };

    double millisecondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
    }

    /** User plus system time of this process (RUSAGE_SELF) or of its finished children. */
    double cpuMilliseconds (int who)
    {
        rusage usage {};
        getrusage (who, &usage);
        const auto ms = [] (const timeval& t) { return (double) t.tv_sec * 1000.0 + (double) t.tv_usec / 1000.0; };
        return ms (usage.ru_utime) + ms (usage.ru_stime);
    }

    void BM_StartupAgainstUnzip (benchmark::State& state)
    {
        // Made once for all repetitions; it goes away when the program ends.
        static StartupFixture fixture;

        if (! fixture.ready)
        {
            state.SkipWithError ("could not append the packages (zip and unzip installed?)");
            return;
        }

        juce::StringArray folders { fixture.folder.getFullPathName() };
        double collectMs = 0, referenceMs = 0, collectCpuMs = 0, referenceCpuMs = 0;

        for (auto _ : state)
        {
            // An engine without packages, then the collection alone is timed.
            juce::StringArray noFolders;
            FirmwareUpdater::setApplicationFileForTesting (fixture.root.getChildFile ("none"));
            FirmwareUpdater engine (juce::String ("<FirmwareUpdaters/>"), "Tessaril", false, nullptr, noFolders);
            FirmwareUpdater::setApplicationFileForTesting (fixture.program);

            const auto collectStart = std::chrono::steady_clock::now();
            const auto collectCpuStart = cpuMilliseconds (RUSAGE_SELF);
            engine.collectAvailableFirmwares (folders);
            const auto collect = millisecondsSince (collectStart);
            collectCpuMs += cpuMilliseconds (RUSAGE_SELF) - collectCpuStart;

            if (engine.getAvailableFirmwares().size() != 2 * packagesPerPlace)
            {
                state.SkipWithError ("not every package was found");
                break;
            }

            const auto referenceStart = std::chrono::steady_clock::now();
            const auto referenceCpuStart = cpuMilliseconds (RUSAGE_CHILDREN);
            const auto status = runShell (fixture.referenceScript);
            const auto reference = millisecondsSince (referenceStart);
            referenceCpuMs += cpuMilliseconds (RUSAGE_CHILDREN) - referenceCpuStart;

            if (status != 0)
            {
                state.SkipWithError ("the unzip | sha256sum reference failed (unzip installed?)");
                break;
            }

            state.SetIterationTime (collect / 1000.0);
            collectMs += collect;
            referenceMs += reference;
        }

        const auto iterations = (double) juce::jmax ((benchmark::IterationCount) 1, state.iterations());
        state.counters["collect_ms"] = collectMs / iterations;
        state.counters["unzip_sha256sum_ms"] = referenceMs / iterations;
        state.counters["ratio"] = referenceMs > 0 ? collectMs / referenceMs : 0.0;
        state.counters["collect_cpu_ms"] = collectCpuMs / iterations;
        state.counters["unzip_sha256sum_cpu_ms"] = referenceCpuMs / iterations;
        state.SetBytesProcessed (state.iterations() * 2 * packagesPerPlace * (juce::int64) sysExBytes);

        if (referenceMs > 0 && collectMs / referenceMs > 2.0)
            state.SetLabel ("ratio above 2");
    }
}

BENCHMARK (BM_StartupAgainstUnzip)
    ->UseManualTime()
    ->Iterations (3)
    ->Repetitions (5)
    ->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
