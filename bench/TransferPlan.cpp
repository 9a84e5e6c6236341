// How the sender paces a firmware of a given size, from its own rules (midi/TransferPacing), for
// bench/program-quiet.sh, which times a real transfer from outside.
//
// Run: build/bench/TransferPlan <bytes> <packetSize> <waitTime ms>
// Prints one line: the packets, the pauses between the first byte and the last (ms), and all the
// pauses, the last packet's included (ms).
#include "midi/TransferPacing.h"

#include <cstdio>
#include <cstdlib>

int main (int argc, char** argv)
{
    const long size = argc == 4 ? std::strtol (argv[1], nullptr, 10) : -1;
    const long packetSize = argc == 4 ? std::strtol (argv[2], nullptr, 10) : 0;
    const float waitTime = argc == 4 ? std::strtof (argv[3], nullptr) : 0.0f;

    if (size < 0 || size > 0x7fffffffL || packetSize <= 0 || packetSize > 0x7fffffffL)
    {
        std::fprintf (stderr, "usage: %s <bytes> <packetSize> <waitTime ms>\n", argc > 0 ? argv[0] : "TransferPlan");
        return 2;
    }

    const auto plan = TransferPacing::plan ((int) size, (int) packetSize, waitTime);
    std::printf ("%d %lld %lld\n", plan.packets, (long long) plan.pausesBeforeLastMs, (long long) plan.pausesMs);
    return 0;
}
