#pragma once

#include "updater/FirmwareUpdater.h"

#include <gtest/gtest.h>
#include <memory>

/** Builds engines from definitions texts and renders parsed states as compact text, so that a
    test can compare a whole state against one expected line. */
namespace DefinitionsTestSupport
{
    using Machine = FirmwareUpdater::StatesMachine;
    using State = FirmwareUpdater::State;

    /** An engine for deviceName built from text; packages are looked for nowhere. */
    inline std::unique_ptr<FirmwareUpdater> makeEngine (const juce::String& text,
                                                        const juce::String& deviceName = "Tessaril",
                                                        bool consoleMode = false)
    {
        juce::StringArray noFolders;
        return std::make_unique<FirmwareUpdater> (text, deviceName, consoleMode, nullptr, noFolders);
    }

    /** The message that building an engine from text raises; "(none)" when it succeeds. */
    inline juce::String failureOf (const juce::String& text, const juce::String& deviceName = "Tessaril",
                                   bool consoleMode = false)
    {
        try
        {
            makeEngine (text, deviceName, consoleMode);
        }
        catch (const FirmwareUpdater::FirmwareUpdaterException& e)
        {
            EXPECT_EQ (e.code, 0);
            return e.message;
        }

        return "(none)";
    }

    /** The engine's only machine (the test fails when there is not exactly one). */
    inline Machine* onlyMachine (FirmwareUpdater& engine)
    {
        EXPECT_EQ (engine._statesMachines.size(), 1u);
        return engine._statesMachines.empty() ? nullptr : engine._statesMachines.begin()->second.get();
    }

    inline juce::String resultName (MIDIPortsSelector::Result result)
    {
        static const char* names[] = { "Aborted", "No device", "Device detected", "Bootloader detected",
                                       "Panel mode detected", "Panel no update", "Panel erased",
                                       "Panel firmware sending", "Panel firmware succeeded",
                                       "Panel update failed" };
        return names[(int) result];
    }

    inline juce::String describe (const State::PollingStates& map)
    {
        juce::StringArray entries;
        for (const auto& entry : map)
            entries.add (resultName (entry.first) + " -> " + entry.second);
        return entries.joinIntoString ("; ");
    }

    /** One instruction list as text. With withTexts false the texts of text fields are left out,
        which compares machines that differ only in their wording. */
    inline juce::String describe (const State::Instructions& instructions, bool withTexts = true)
    {
        juce::StringArray parts;

        for (const auto& instruction : instructions)
        {
            if (auto* t = dynamic_cast<State::TextFieldInstruction*> (instruction.get()))
                parts.add ("Text " + t->name + (withTexts ? " \"" + t->text + "\"" : juce::String())
                             + (t->visible ? "" : " hidden"));
            else if (auto* b = dynamic_cast<State::ButtonInstruction*> (instruction.get()))
                parts.add ("Button " + b->name + " \"" + b->text + "\" " + b->state
                             + (b->gotoState.isNotEmpty() ? " -> " + b->gotoState : juce::String()));
            else if (auto* p = dynamic_cast<State::PrintInstruction*> (instruction.get()))
                parts.add ("Print \"" + p->text + "\"" + (p->textIsTrue ? " true" : ""));
            else if (auto* s = dynamic_cast<State::SendSysExInstruction*> (instruction.get()))
                parts.add ("SendSysEx " + s->messageKind + " [" + s->endPollingMode + "] "
                             + juce::String (s->packetSize) + " " + juce::String (s->waitTime)
                             + " {" + describe (s->pollingStates) + "}");
            else if (auto* w = dynamic_cast<State::WaitInstruction*> (instruction.get()))
                parts.add ("Wait " + juce::String (w->time));
            else if (auto* g = dynamic_cast<State::GotoStateInstruction*> (instruction.get()))
                parts.add ("Goto " + g->state);
            else if (auto* c = dynamic_cast<State::CheckInstruction*> (instruction.get()))
                parts.add ("Check " + c->name + " " + (c->value ? "true" : "false")
                             + " {" + describe (c->instructions, withTexts) + "}");
            else
                parts.add ("?");
        }

        return parts.joinIntoString (" | ");
    }
}
