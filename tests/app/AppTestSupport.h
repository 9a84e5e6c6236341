#pragma once

#include "TestSupport.h"
#include "app/MainComponent.h"
#include "app/ModalHooks.h"

#include <BinaryData.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace AppTestSupport
{
    /** An empty virtual MIDI folder for the whole test process, so that no test reaches the
        machine's real MIDI service (the port layer reads the variable once). */
    inline const juce::File& virtualMidiFolder()
    {
        static TestSupport::TemporaryFolder folder;
        return folder.folder;
    }

    struct Alert
    {
        juce::String title, message;
    };

    /** Widget tests: the program's default look, the modal hooks recorded instead of shown, and a
        main component built on a package folder of the test's own (and, by default, the
        compiled-in definitions). */
    class AppTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            setenv ("BRENLO_VIRTUAL_MIDI", virtualMidiFolder().getFullPathName().toRawUTF8(), 0);
            juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);

            ModalHooks::alert = [this] (const juce::String& title, const juce::String& message)
            {
                alerts.push_back ({ title, message });
            };
            ModalHooks::quit = [this] { ++quitRequests; };
            ModalHooks::dialog = [this] (const juce::String& title, juce::Component& content)
            {
                dialogTitles.add (title);
                return answerDialog != nullptr ? answerDialog (content) : 0;
            };
        }

        void TearDown() override
        {
            component.reset();
            ModalHooks::reset();
            juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
        }

        /** Builds the component on packages (and definitionsFiles, when given). */
        MainComponent& makeComponent (juce::Array<juce::File> definitionsFiles = {})
        {
            MainComponent::Locations locations;
            locations.packageFolders.add (packages.folder.getFullPathName());
            locations.definitionsCandidates = definitionsFiles;
            component = std::make_unique<MainComponent> ("Tessaril", locations);
            return *component;
        }

        /** The component's child at index (creation order). */
        template <typename Type>
        Type& child (int index)
        {
            auto* c = dynamic_cast<Type*> (component->getChildComponent (index));
            jassert (c != nullptr);
            return *c;
        }

        juce::LookAndFeel_V2 lookAndFeel;
        TestSupport::TemporaryFolder packages;
        std::vector<Alert> alerts;
        int quitRequests = 0;
        juce::StringArray dialogTitles;
        std::function<int (juce::Component&)> answerDialog;
        std::unique_ptr<MainComponent> component;
    };

    /** ARGB of a snapshot pixel. */
    inline juce::uint32 pixel (const juce::Image& image, int x, int y)
    {
        return image.getPixelAt (x, y).getARGB();
    }
}
