#include "ui/settings.hpp"

#include <gtest/gtest.h>

namespace korvanta::ui {
namespace {

TEST(IntervalCheck, DecidesWhatSavingTheFieldDoes) {
    struct Case {
        std::string text;
        IntervalCheck::Outcome outcome;
        int value;
    };
    const std::vector<Case> cases = {
        {"", IntervalCheck::NotWholeNumber, 0},
        {"-", IntervalCheck::NotWholeNumber, 0},
        {"+", IntervalCheck::NotWholeNumber, 0},
        {"99999999999", IntervalCheck::NotWholeNumber, 0},
        {"9", IntervalCheck::TooSmall, 9},
        {"-5", IntervalCheck::TooSmall, -5},
        {"0", IntervalCheck::TooSmall, 0},
        {"10", IntervalCheck::Save, 10},
        {"+15", IntervalCheck::Save, 15},
        {"60", IntervalCheck::Unchanged, 60},
        {"060", IntervalCheck::Unchanged, 60},
    };
    for (const auto& c : cases) {
        const IntervalCheck check = check_interval(c.text, 60);
        EXPECT_EQ(check.outcome, c.outcome) << '"' << c.text << '"';
        if (c.outcome != IntervalCheck::NotWholeNumber) {
            EXPECT_EQ(check.value, c.value) << '"' << c.text << '"';
        }
    }
}

}  // namespace
}  // namespace korvanta::ui
