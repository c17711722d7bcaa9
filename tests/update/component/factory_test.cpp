/*
 * Checks that NewComponent builds, for each object ID in kKnown, a component with the listed name,
 * an ID that its four parts joined give back, enabled, and a new object on each call. It also
 * checks that any other string gives nothing, including near misses by case, padding, length or an
 * added byte.
 */
#include "component/factory.h"

#include <gtest/gtest.h>

#include <string>

namespace update::component {
namespace {

struct Known {
  const char* id;
  const char* name;
};

// Every object ID the factory knows, with the display name of its class.
const Known kKnown[] = {
    {"00000000QOBI00000", "QOBI Server List"},
    {"01000000ZOVE00000", "ZRV Object List"},
    {"07002000VLIC00101", "SaaS Application List"},
    {"07002000VVDB00407", "Internet Service Database"},
    {"07002000VVDB00307", "Internet Service Database Apps"},
};

TEST(NewComponent, MakesTheClassOfEveryKnownID) {
  for (const Known& k : kKnown) {
    SCOPED_TRACE(k.id);
    auto c = NewComponent(k.id);
    ASSERT_TRUE(c);
    EXPECT_EQ(k.name, c->GetName());
    EXPECT_EQ(k.id, c->GetFirmware() + c->GetType() + c->GetCategory() + c->GetGroup());
    EXPECT_TRUE(c->GetEnabled());
    auto again = NewComponent(k.id);
    ASSERT_TRUE(again);
    // Two calls with one ID must give two distinct objects, not one shared instance.
    EXPECT_NE(c.get(), again.get());
  }
}

TEST(NewComponent, AnythingButTheWholeExactIDGivesNothing) {
  EXPECT_FALSE(NewComponent(""));
  EXPECT_FALSE(NewComponent("unknown-object-id"));
  for (const Known& k : kKnown) {
    const std::string id = k.id;
    SCOPED_TRACE(id);
    std::string lower = id;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(NewComponent(lower));
    EXPECT_FALSE(NewComponent(id + " "));
    EXPECT_FALSE(NewComponent(" " + id));
    // Each ID has 17 characters, so 16 drops only its last.
    EXPECT_FALSE(NewComponent(id.substr(0, 16)));
    EXPECT_FALSE(NewComponent(id + "0"));
    // A trailing NUL makes a string that matches the ID in every character a C-string comparison
    // would look at, so only a length-aware match refuses it.
    EXPECT_FALSE(NewComponent(id + std::string(1, '\0')));
  }
}

}  // namespace
}  // namespace update::component
