// The tables that the factory and the update run derive from the component classes, checked
// against the component table written out here by hand: a new class is one row here, and every
// expectation below follows from the rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "comp_update.h"
#include "component/factory.h"

namespace update::component {
namespace {

struct Row {
  const char* id;
  const char* name;
  const char* feature;  // "" when the class belongs to no feature's group
  int request_order;    // 0 when `-f` never adds it
  bool feature_component;
  const char* writes_to;  // where Install writes; "" when nowhere past the work directory
  const char* stays = "";  // the staged file that stays after Install; "" when none
};

// In the order in which the factory tries them.
const Row kTable[] = {
    {.id = "07002000VVEN04100", .name = "AV Engine", .feature = "AV", .request_order = 1,
     .feature_component = true, .writes_to = "/opt/velkarin"},
    {.id = "07002000VVDB04000", .name = "AV Main Signature", .feature = "AV", .request_order = 2,
     .feature_component = true, .writes_to = "/opt/velkarin/vir_sig"},
    {.id = "07002000VVDB14000", .name = "AV Main Signature Delta", .feature = "AV",
     .request_order = 0, .feature_component = true, .writes_to = "/opt/velkarin/vir_sig"},
    {.id = "07002000VVDB05300", .name = "AV Extended Signature", .feature = "AV",
     .request_order = 3, .feature_component = true, .writes_to = "/opt/velkarin/vir_sig"},
    {.id = "07002000VVDB15300", .name = "AV Extended Signature Delta", .feature = "AV",
     .request_order = 0, .feature_component = true, .writes_to = "/opt/velkarin/vir_sig"},
    {.id = "07002000VVEN05600", .name = "Vulnerability Engine", .feature = "VULN",
     .request_order = 2, .feature_component = true, .writes_to = "/opt/velkarin"},
    {.id = "07002000VVDB05600", .name = "Vulnerability Signature", .feature = "VULN",
     .request_order = 1, .feature_component = true, .writes_to = "/opt/velkarin/vcm_sig"},
    {.id = "00000000QOBI00000", .name = "QOBI Server List", .feature = "", .request_order = 0,
     .feature_component = false, .writes_to = "", .stays = "qobi.conf"},
    {.id = "01000000ZOVE00000", .name = "ZRV Object List", .feature = "", .request_order = 0,
     .feature_component = false, .writes_to = "", .stays = "zove.info"},
    {.id = "07002000VLIC00101", .name = "SaaS Application List", .feature = "ZTNA",
     .request_order = 1, .feature_component = true, .writes_to = "/opt/velkarin"},
    {.id = "07002000VVDB00407", .name = "Internet Service Database", .feature = "",
     .request_order = 0, .feature_component = true, .writes_to = "/opt/velkarin"},
    {.id = "07002000VVDB00307", .name = "Internet Service Database Apps", .feature = "",
     .request_order = 0, .feature_component = true, .writes_to = "/opt/velkarin"},
    {.id = "07002000SABX00000", .name = "Sandbox Signature", .feature = "", .request_order = 0,
     .feature_component = true, .writes_to = "/opt/velkarin/vir_sig",
     .stays = "vir_sandbox_sig"},
};

// The text of a name that may be null.
std::string Text(const char* name) { return name != nullptr ? name : ""; }

std::string JoinedID(const Component& c) {
  return c.GetFirmware() + c.GetType() + c.GetCategory() + c.GetGroup();
}

TEST(ComponentTable, EveryClassInFactoryOrderWithWhatItDeclares) {
  const ComponentClasses classes = AllComponentClasses();
  ASSERT_EQ(std::size(kTable), static_cast<size_t>(std::distance(classes.begin(), classes.end())));
  const ComponentClass* c = classes.begin();
  for (const Row& row : kTable) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(row.id, c->object_id());
    EXPECT_EQ(row.feature, std::string(c->feature ? c->feature : ""));
    EXPECT_EQ(row.request_order, c->request_order);
    EXPECT_EQ(row.feature_component, c->feature_component);
    EXPECT_EQ(std::filesystem::path(row.writes_to), c->writes_to());
    EXPECT_EQ(std::filesystem::path(row.writes_to), WritesTo(row.id));
    EXPECT_EQ(row.stays, Text(c->staged_file_stays));
    EXPECT_EQ(row.stays, Text(StagedFileThatStays(row.id)));
    auto made = c->make();
    ASSERT_TRUE(made);
    EXPECT_EQ(row.name, made->GetName());
    EXPECT_EQ(row.id, JoinedID(*made));

    auto from_factory = NewComponent(row.id);
    ASSERT_TRUE(from_factory);
    EXPECT_EQ(row.name, from_factory->GetName());
    EXPECT_EQ(row.id, JoinedID(*from_factory));
    ++c;
  }
  // An ID no class claims installs nowhere and keeps nothing staged.
  EXPECT_TRUE(WritesTo("12345678ZZZZ00000").empty());
  EXPECT_EQ(nullptr, StagedFileThatStays("12345678ZZZZ00000"));
}

// What the table says `-f NAME` adds: the rows of that feature with a place, in their order.
std::map<std::string, std::vector<std::string>> RequestsOfTable() {
  std::map<std::string, std::vector<const Row*>> rows;
  for (const Row& row : kTable) {
    if (row.request_order != 0) rows[row.feature].push_back(&row);
  }
  std::map<std::string, std::vector<std::string>> ids;
  for (auto& [name, list] : rows) {
    std::sort(list.begin(), list.end(),
              [](const Row* a, const Row* b) { return a->request_order < b->request_order; });
    for (const Row* row : list) ids[name].push_back(row->id);
  }
  return ids;
}

TEST(ComponentTable, FeatureRequestsInRequestOrder) {
  std::map<std::string, std::vector<std::string>> derived;
  for (const auto& [name, classes] : FeatureRequests()) {
    for (const ComponentClass* c : classes) derived[name].push_back(c->object_id());
  }
  EXPECT_EQ(RequestsOfTable(), derived);
}

TEST(ComponentTable, FeatureGroups) {
  std::map<std::string, std::set<std::string>> expected;
  for (const Row& row : kTable) {
    if (*row.feature != '\0') expected[row.feature].insert(row.id);
  }
  EXPECT_EQ(expected, FeatureGroups());
}

TEST(ComponentTable, FeatureComponentsAreTheRowsThatSaySo) {
  std::set<std::string> expected;
  for (const Row& row : kTable) {
    if (row.feature_component) expected.insert(row.id);
  }
  EXPECT_EQ(expected, FeatureComponents());
}

TEST(ComponentTable, AddFeatureAppendsTheFeaturesRequestInOrder) {
  std::map<std::string, std::vector<std::string>> cases = RequestsOfTable();
  // Names that are no feature's, or a feature's only by case or spacing, add nothing.
  for (const char* name : {"av", "EPC", "USBMON", "AV ", ""}) {
    cases.emplace(name, std::vector<std::string>{});
  }
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    ComponentUpdate run;
    run.AddFeature(name);
    std::vector<std::string> ids;
    for (const auto& c : run.RequestedComponents()) ids.push_back(JoinedID(*c));
    EXPECT_EQ(expected, ids);
  }
}

// The check that refuses to build a table in which two classes share an object ID.
TEST(ComponentTable, DuplicateObjectIDsAreFound) {
  constexpr const char* kDistinct[] = {"07002000VVEN04100", "07002000VVDB04000"};
  constexpr const char* kSame[] = {"07002000VVEN04100", "07002000VVDB04000", "07002000VVEN04100"};
  constexpr const char* kPrefix[] = {"07002000VVEN0410", "07002000VVEN04100"};
  static_assert(ObjectIDsDiffer(kDistinct));
  static_assert(!ObjectIDsDiffer(kSame));
  static_assert(ObjectIDsDiffer(kPrefix));
}

}  // namespace
}  // namespace update::component
