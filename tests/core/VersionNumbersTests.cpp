/*
 * Checks MIDIPortsSelector's two conversions between version text and integers against a fixed
 * table. It then checks that pre-release builds sort before their release and that well-formed
 * texts come back unchanged. The table implies the encoding: major times 1000000, plus minor times
 * 10000, plus patch times 100, plus the build after p. A value of 99 stands for no build, so
 * "2.3.1p5" is 2030105 and "2.3.1" is 2030199. Each part is read loosely, and results beyond the
 * int range clamp to its limits.
 */
#include "midi/MIDIPortsSelector.h"

#include <gtest/gtest.h>
#include <limits>

namespace
{
    // One row: the input text, the integer it must become, and the text that integer must turn
    // back into.
    struct VersionCase
    {
        const char* text;
        int number;
        // This often differs from text: "1.100.0" gives 1000000 + 100*10000 + 0 + 99 = 2000099,
        // which reads back as "2.0.0".
        const char* backToText;
    };

    // The int maximum 2147483647 splits as 2147, 48, 36 with build 47, so every too-large input
    // reads back as "2147.48.36p47". A negative part subtracts, so "1.-2.0" gives 1000000 - 20000
    // + 99 = 980099, which reads back as "0.98.0".
    const VersionCase versionCases[] = {
        // Releases and pre-release builds
        { "1.1.0p0",        1010000,  "1.1.0p0" },
        { "1.1.0",          1010099,  "1.1.0" },
        { "2.3.1p5",        2030105,  "2.3.1p5" },
        { "2.3.1p99",       2030199,  "2.3.1" },
        { "1.2",            1020099,  "1.2.0" },
        { "",               99,       "0.0.0" },
        { "1.2.3.4",        1020304,  "1.2.3p4" },
        { "1.2.3p4p5",      1020399,  "1.2.3" },       // five tokens: no build number
        { "1.2.3p4.5",      1020399,  "1.2.3" },
        { "1.2.3P4",        1020399,  "1.2.3" },       // only a lower-case p breaks
        { "1.100.0",        2000099,  "2.0.0" },       // parts spill into the one before
        { "1.2.150",        1035099,  "1.3.50" },
        { "beta.2.3",       20399,    "0.2.3" },
        { "1.0.0 rc",       1000099,  "1.0.0" },
        { "0.0.1",          199,      "0.0.1" },

        // Empty tokens count as 0 and still count as tokens
        { "1..2",           1000299,  "1.0.2" },
        { "1.2.",           1020099,  "1.2.0" },
        { "1.2.3.",         1020300,  "1.2.3p0" },
        { "1.2.3p",         1020300,  "1.2.3p0" },
        { ".",              99,       "0.0.0" },
        { "p",              99,       "0.0.0" },

        // atoi reading of each token
        { " 1. +2.\t3",     1020399,  "1.2.3" },
        { "x1.2.3",         20399,    "0.2.3" },
        { "007.08.09",      7080999,  "7.8.9" },
        { "1.-2.0",         980099,   "0.98.0" },
        { "1.2.3p-1",       1020299,  "1.2.2" },
        { "1.2.3p+7",       1020307,  "1.2.3p7" },
        { "abc",            99,       "0.0.0" },

        // Values beyond the int range are clamped
        { "2147.48.36p47",  std::numeric_limits<int>::max(), "2147.48.36p47" },
        { "2147.48.36p48",  std::numeric_limits<int>::max(), "2147.48.36p47" },
        { "2148.0.0",       std::numeric_limits<int>::max(), "2147.48.36p47" },
        { "99999999999999999999.0.0", std::numeric_limits<int>::max(), "2147.48.36p47" },
        { "-2147.-48.-36p-48", std::numeric_limits<int>::min(), "-2147.-48.-36p-48" },
        { "-2148.0.0",      std::numeric_limits<int>::min(), "-2147.-48.-36p-48" },
        { "-99999999999999999999", std::numeric_limits<int>::min(), "-2147.-48.-36p-48" },
        { "1.2.99999999999", std::numeric_limits<int>::max(), "2147.48.36p47" },
    };
}

TEST (VersionNumbers, TextToIntegerAndBackFollowTheTable)
{
    for (const auto& c : versionCases)
    {
        // Names the row in any failure message, since the loop's assertions don't show which row
        // failed.
        SCOPED_TRACE (c.text);
        EXPECT_EQ (MIDIPortsSelector::stringVersionToInt (c.text), c.number);
        // The reverse check starts from the expected number, not the parsed one, so each direction
        // is tested on its own.
        EXPECT_EQ (MIDIPortsSelector::intVersionToString (c.number), juce::String (c.backToText));
    }
}

TEST (VersionNumbers, PreReleaseBuildsSortBeforeTheirRelease)
{
    const char* ascending[] = { "0.9.9", "1.0.9", "1.1.0p0", "1.1.0p1", "1.1.0p98", "1.1.0",
                                "1.1.1p0", "1.1.1", "1.2", "2.0.0p0", "10.0.0" };

    // Compares each neighbouring pair, which gives strict order over the whole list. For example,
    // "1.1.0p98" sorts below "1.1.0" because 1010098 < 1010099.
    for (size_t i = 1; i < std::size (ascending); ++i)
        EXPECT_LT (MIDIPortsSelector::stringVersionToInt (ascending[i - 1]),
                   MIDIPortsSelector::stringVersionToInt (ascending[i]))
            << ascending[i - 1] << " < " << ascending[i];

    // Build 99 has the same code as no build, so p99 can't be told apart from the release.
    EXPECT_EQ (MIDIPortsSelector::stringVersionToInt ("1.1.0p99"), MIDIPortsSelector::stringVersionToInt ("1.1.0"));
    EXPECT_EQ (MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt ("1.1.0p99")), "1.1.0");
}

TEST (VersionNumbers, WellFormedTextsSurviveTheRoundTrip)
{
    // Builds here stop at 98, since p99 would come back without its build.
    for (const char* text : { "1.1.0", "1.1.0p0", "0.0.0", "0.0.0p0", "12.34.56p78", "99.99.99p98",
                              "2147.48.36p47", "163.8.3", "1.0.7", "3.0.0p12" })
    {
        EXPECT_EQ (MIDIPortsSelector::intVersionToString (MIDIPortsSelector::stringVersionToInt (text)),
                   juce::String (text));
    }
}
