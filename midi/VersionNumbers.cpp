#include "midi/MIDIPortsSelector.h"

#include <limits>

namespace
{
    constexpr juce::int64 intMin = std::numeric_limits<int>::min();
    constexpr juce::int64 intMax = std::numeric_limits<int>::max();

    juce::int64 clampToInt (juce::int64 value)
    {
        return juce::jlimit (intMin, intMax, value);
    }

    /** Reads a token as atoi does (leading white space, an optional sign, then decimal digits up to
        the first other character; 0 when there are none), except that a value beyond the int range
        is clamped to it, as strtol does, rather than being undefined. */
    juce::int64 tokenValue (const juce::String& token)
    {
        auto p = token.getCharPointer();

        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')
            ++p;

        const bool negative = (*p == '-');

        if (*p == '-' || *p == '+')
            ++p;

        juce::int64 value = 0;

        for (; *p >= '0' && *p <= '9'; ++p)
            value = juce::jmin (value * 10 + (juce::int64) (*p - '0'), intMax + 1);

        return clampToInt (negative ? -value : value);
    }
}

int MIDIPortsSelector::stringVersionToInt (juce::String version)
{
    juce::StringArray tokens;
    tokens.addTokens (version, ".p", "");

    const auto part = [&tokens] (int index) { return index < tokens.size() ? tokenValue (tokens[index]) : 0; };

    // Only a.b.cpd (exactly four tokens) carries a build number; a release counts as build 99, so
    // that every pre-release build sorts before it.
    const juce::int64 build = tokens.size() == 4 ? part (3) : 99;

    // Parts are not bounded (a part of 100 or more spills into the one before). The sum is formed in
    // 64 bits and clamped to the int range, so an absurd text gives the lowest or highest version
    // instead of a wrapped one.
    return (int) clampToInt (part (0) * 1000000 + part (1) * 10000 + part (2) * 100 + build);
}

juce::String MIDIPortsSelector::intVersionToString (int version)
{
    const int a = version / 1000000;
    const int b = (version - a * 1000000) / 10000;
    const int c = (version - a * 1000000 - b * 10000) / 100;
    const int d = version - a * 1000000 - b * 10000 - c * 100;

    if (d == 99)
        return juce::String::formatted ("%d.%d.%d", a, b, c);

    return juce::String::formatted ("%d.%d.%dp%d", a, b, c, d);
}
