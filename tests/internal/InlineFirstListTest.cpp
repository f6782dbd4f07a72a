#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "foundation/HXInlineFirstList.h"

using namespace Corvane::Halvern::Foundation;

namespace {

// Random appends and shrinks against a std::vector, with elements that
// count their owners: an element the list claims to have released must be
// gone, and one it still holds must be the one appended at that place. The
// lengths cross the inline part and the array's first growths both ways.
template <std::size_t Inline>
void agreesWithAVector() {
    using Element = std::shared_ptr<int>;
    HXInlineFirstList<Element, Inline> list;
    std::vector<Element> model;
    std::mt19937 random(static_cast<unsigned>(20261223 + Inline));
    int next = 0;
    for (int step = 0; step < 4000; ++step) {
        const unsigned choice = random() % 10;
        if (choice < 6) {
            Element element = std::make_shared<int>(next++);
            list.push_back(element);
            model.push_back(element);
        } else if (choice < 9) {
            const std::size_t kept = model.empty() ? 0 : random() % (model.size() + 1);
            list.shrinkTo(kept);
            model.resize(kept);
        } else {
            list.clear();
            model.clear();
        }
        ASSERT_EQ(list.size(), model.size()) << "step " << step;
        ASSERT_EQ(list.empty(), model.empty());
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(list[i], model[i]) << "step " << step << ", element " << i;
            // The model's copy and the list's: nothing else holds it.
            ASSERT_EQ(model[i].use_count(), 2) << "step " << step << ", element " << i;
        }
    }
    // Whatever was shrunk away is released: only the model's copies and the
    // list's live ones remain.
    const std::vector<Element> remaining = model;
    list.clear();
    for (const Element& element : remaining) {
        EXPECT_EQ(element.use_count(), 2); // `model` and `remaining`
    }
}

} // namespace

TEST(InlineFirstList, AgreesWithAVectorAcrossTheInlinePartForOneTwoAndThreeInlineElements) {
    agreesWithAVector<1>();
    agreesWithAVector<2>();
    agreesWithAVector<3>();
}

TEST(InlineFirstList, ReserveKeepsTheElementsAndLeavesTheListAsItWas) {
    HXInlineFirstList<std::shared_ptr<int>, 2> list;
    std::vector<std::shared_ptr<int>> kept;
    for (int i = 0; i < 7; ++i) {
        kept.push_back(std::make_shared<int>(i));
        list.push_back(kept.back());
    }
    list.reserve(100);
    ASSERT_EQ(list.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(list[i], kept[i]) << i;
    }
    list.reserve(1); // never shrinks
    EXPECT_EQ(list.size(), kept.size());
}
