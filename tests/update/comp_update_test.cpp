// The run's side of an exchange: the request items it announces, and what it does with the
// objects of a real response (from the distribution-server peer) when staging fails or an
// object carries no data, and what it notes of each in the record. Runs in the sandbox, at the
// suite's real paths.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "comp_update.h"
#include "component/av.h"
#include "component/qobi.h"
#include "component/work_dir.h"
#include "config_responder.h"
#include "error.h"
#include "exchange/signed_response.h"
#include "exchange/zrv.h"
#include "support/exchange_test_support.h"
#include "support/noting_gates.h"
#include "support/transport.h"

namespace {

using namespace test_support;

const std::string kQOBI = "00000000QOBI00000";
const std::string kMainSig = "07002000VVDB04000";
// One entry of a server list, as JSON text.
const std::string kServerList = "Address=10.1.1.1:80|TimeZone=+8\\n";

std::string QOBIObject(const std::string& data) {
  return ObjectJson("QOBI", "00000000", "000", test_support::Data(data));
}

int CountLines(const std::string& prefix) {
  int n = 0;
  for (const auto& line : test_support::LoggedLines()) {
    if (line.message.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

class ComponentUpdateTest : public test_support::ExchangeTest {
 protected:
  void SetUp() override {
    test_support::Shell("rm -rf /tmp/.velkarin/update");
    test_support::ClearLog();
  }

  // One exchange with a peer that answers with these objects (JSON list items) and, when given,
  // these response parameters (a JSON list of pairs).
  std::unique_ptr<update::ZRVDownload> Exchange(const std::string& objects,
                                                const std::string& params = "") {
    DistServer::Options options;
    options.config_json = R"({"objects": [)" + objects + "]" +
                          (params.empty() ? "" : R"(, "params": )" + params) + "}";
    DistServer dist(options);
    auto exchange = std::make_unique<update::ZRVDownload>(update::MakeSignedResponse);
    std::error_code ec;
    exchange->Download("127.0.0.1", dist.port(), ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << LogText();
    test_support::ClearLog();
    return exchange;
  }
};

TEST_F(ComponentUpdateTest, RequestItemsAreLoggedOneByOne) {
  update::ComponentUpdate run;
  const update::ComponentUpdate::ComponentList list = {
      std::make_shared<update::component::QOBI>(),
      std::make_shared<update::component::AVMainSignature>()};
  // No engine is installed, so the signature reports the zero version.
  EXPECT_EQ(run.GetDownloadItems(list), kQOBI + "*" + kMainSig + "-00000.00000-9999999999");
  std::vector<test_support::LogLine> lines;
  for (const auto& line : test_support::LoggedLines()) {
    if (line.source == "comp_update") lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 2u) << LogText();
  EXPECT_EQ(lines[0].level, kInfo);
  EXPECT_EQ(lines[0].message, "Added component to download: (" + kQOBI + ") QOBI Server List []");
  EXPECT_EQ(lines[1].message, "Added component to download: (" + kMainSig +
                                  ") AV Main Signature [00000.00000-9999999999]");
}

// A work area that fills up after the exchange: staging moves the received files and needs no
// room of its own, so both components are still staged (the signature then fails its install
// only for want of an engine, which this test does not install).
TEST_F(ComponentUpdateTest, WorkAreaFullAfterTheExchangeStillStages) {
  const std::string area = update::component::WorkDirRoot().string();
  ASSERT_EQ(test_support::Shell("mount -t tmpfs -o size=4m,mode=0700 vlk-work " + area), 0);
  auto exchange = Exchange(QOBIObject(kServerList) + ", " +
                           ObjectJson("VVDB", "07002000", "040", R"("data_size": 1048576)"));
  ASSERT_TRUE(exchange);
  // What is left of the area is taken before the components stage.
  test_support::Shell("dd if=/dev/zero of=" + area + "/filler bs=64k 2>/dev/null");
  update::ComponentUpdate run;
  run.ProcessDownloadResponse(
      *exchange, update::ComponentUpdate::kRecord | update::ComponentUpdate::kProgress);
  EXPECT_TRUE(Logged(kInfo, "comp_update",
                     "Saved object data for 'AV Main Signature' (" + kMainSig + ")"))
      << LogText();
  EXPECT_EQ(CountLines("Failed to save object data"), 0) << LogText();
  EXPECT_TRUE(Logged(kInfo, "comp_update", "Installed component 'QOBI Server List' (" + kQOBI +
                                               ")"))
      << LogText();
  EXPECT_EQ(run.AttemptedComponents(), (std::set<std::string>{kQOBI, kMainSig}));
  exchange.reset();
  test_support::Shell("umount " + area);
}

// A work area too small for the signed objects before the exchange: the package is refused
// once its signed documents have passed, before its objects are read, with a line naming the
// area, what they need and what it has; nothing of it is kept and the spool is gone.
TEST_F(ComponentUpdateTest, WorkAreaFullBeforeTheExchangeFailsThePackage) {
  const std::string area = update::component::WorkDirRoot().string();
  ASSERT_EQ(test_support::Shell("mount -t tmpfs -o size=64k,mode=0700 vlk-work " + area), 0);
  DistServer::Options options;
  options.config_json = R"({"objects": [)" + QOBIObject(kServerList) + ", " +
                        ObjectJson("VVDB", "07002000", "040", R"("data_size": 1048576)") + "]}";
  DistServer dist(options);
  update::ZRVDownload exchange(update::MakeSignedResponse);
  std::error_code ec;
  exchange.Download("127.0.0.1", dist.port(), ec);
  EXPECT_EQ(ec, update::error::Code::not_enough_space) << ec.message() << "\n" << LogText();
  // Both objects are claimed: the signature and the server list's 32 bytes.
  const std::string needed = "Not enough space in " + area + ": 1048608 bytes needed, ";
  EXPECT_EQ(CountLines(needed), 1) << LogText();
  EXPECT_TRUE(exchange.ResponseObjects().empty());
  EXPECT_EQ(test_support::Shell("test -z \"$(ls -A " + area + ")\""), 0)
      << "the failed attempt's spool is left";
  test_support::Shell("umount " + area);
}

TEST_F(ComponentUpdateTest, ObjectsWithoutData) {
  {
    SCOPED_TRACE("no object has data");
    auto exchange = Exchange(QOBIObject("") + ", " +
                             ObjectJson("VVDB", "07002000", "040", test_support::Data("")));
    update::ComponentUpdate run;
    run.ProcessDownloadResponse(*exchange, update::ComponentUpdate::kRecord);
    EXPECT_TRUE(Logged(kInfo, "comp_update", "Downloaded object: " + kQOBI + " Test object"));
    EXPECT_TRUE(Logged(kInfo, "comp_update", "Downloaded object: " + kMainSig + " Test object"));
      EXPECT_TRUE(run.AttemptedComponents().empty());
  }
  // With data in one object of the ID, every object of the ID goes to the component in response
  // order, the empty one included: staged last, it leaves the server list empty.
  struct Case {
    std::string objects;
    int entries;
  };
  const Case cases[] = {
      {QOBIObject(kServerList) + ", " + QOBIObject(""), 0},
      {QOBIObject("") + ", " + QOBIObject(kServerList), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.objects);
    auto exchange = Exchange(c.objects);
    update::ComponentUpdate run;
    run.ProcessDownloadResponse(*exchange, update::ComponentUpdate::kRecord);
    EXPECT_EQ(CountLines("Downloaded object: " + kQOBI), 2) << LogText();
    EXPECT_EQ(CountLines("Processing object " + kQOBI), 1) << LogText();
    EXPECT_TRUE(Logged(kInfo, "comp_update",
                       "Installed component 'QOBI Server List' (" + kQOBI + ")"))
        << LogText();
    EXPECT_EQ(CountLines("Got QOBI server entry: 10.1.1.1:80"), c.entries) << LogText();
    EXPECT_EQ(run.AttemptedComponents(), std::set<std::string>{kQOBI});
  }
}

// A clock that stands still, so that a noted install time is known.
class StillClock : public update::RunClock {
 public:
  static constexpr update::schedule::Seconds kNow = 1700000000;
  update::schedule::Seconds Now() override { return kNow; }
  bool Sleep(update::schedule::Seconds) override { return true; }
  std::uint64_t Draw(std::uint64_t bound) override { return bound; }
};

// What each object ID came to is noted once in the record, by the same rules whichever step
// failed: the error of a save or of an install, or the time and version of an install that
// succeeded. Only a component whose data was saved counts as attempted. The server list's data
// is taken from the spool before the objects are handed over, so that its save fails; the
// signature always fails its install for want of an engine.
TEST_F(ComponentUpdateTest, EachOutcomeIsNotedInTheRecord) {
  const struct {
    const char* name;
    bool server_list_saved;
  } cases[] = {{"the server list saved", true}, {"the server list's data gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = Exchange(QOBIObject(kServerList) + ", " +
                             ObjectJson("VVDB", "07002000", "040", test_support::Data("sig")));
    ASSERT_TRUE(exchange);
    if (!c.server_list_saved) {
      const auto objects = exchange->ResponseObjects(kQOBI);
      ASSERT_EQ(objects.size(), 1u);
      ASSERT_EQ(::unlink(objects[0]->DataFile().c_str()), 0);
    }
    StillClock clock;
    update::ComponentUpdate run;
    run.SetClock(clock);
    run.ProcessDownloadResponse(*exchange, update::ComponentUpdate::kRecord);

    const auto& components = run.Record().components;
    ASSERT_EQ(components.size(), 2u);
    const auto& server_list = components[0].id == kQOBI ? components[0] : components[1];
    const auto& signature = components[0].id == kQOBI ? components[1] : components[0];
    EXPECT_EQ(server_list.name, "QOBI Server List");
    EXPECT_EQ(signature.id, kMainSig);
    EXPECT_EQ(signature.name, "AV Main Signature");
    EXPECT_FALSE(signature.last_error.empty());
    EXPECT_EQ(CountLines("Failed to install component 'AV Main Signature' (" + kMainSig +
                         "): " + signature.last_error),
              1)
        << LogText();
    EXPECT_EQ(signature.last_install, 0);
    if (c.server_list_saved) {
      EXPECT_EQ(server_list.last_error, "");
      EXPECT_EQ(server_list.last_install, StillClock::kNow);
      EXPECT_EQ(run.AttemptedComponents(), (std::set<std::string>{kQOBI, kMainSig}));
    } else {
      EXPECT_EQ(server_list.last_error, std::strerror(ENOENT));
      EXPECT_EQ(CountLines("Failed to save object data for 'QOBI Server List' (" + kQOBI +
                           "): " + server_list.last_error),
                1)
          << LogText();
      EXPECT_EQ(server_list.last_install, 0);
      EXPECT_EQ(run.AttemptedComponents(), std::set<std::string>{kMainSig});
    }
  }
}

// The run hands each of its exchanges the maker of gates it was handed, and the signed
// response's when it was handed none: a response without a signature object passes gates that
// take everything and is refused by the signed response's.
TEST_F(ComponentUpdateTest, TheRunHandsItsExchangesTheGatesMakerItWasHanded) {
  DistServer::Options options;
  options.config_json = R"({"unsigned": true, "objects": []})";
  DistServer dist(options);
  ConfigResponder responder({{kSystemCode, {PlainPeers(dist.port(), dist.port())}}});
  const struct {
    const char* name;
    bool handed;
    std::string outcome;
  } cases[] = {
      {"gates handed in", true, update::status::kUpToDate},
      {"none handed in", false, update::status::kServersFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    std::vector<std::string> calls;
    int made = 0;
    update::ComponentUpdate run;
    if (c.handed) {
      run.SetGatesMaker([&calls, &made] {
        ++made;
        return std::make_unique<test_support::NotingGates>(calls);
      });
    }
    run.Start();
    EXPECT_EQ(run.Outcome(), c.outcome) << LogText();
    EXPECT_EQ(made, c.handed ? 1 : 0);
    EXPECT_EQ(calls.empty(), !c.handed);
    if (c.handed) {
      EXPECT_EQ(calls.back(), "Keep");
    }
  }
}

// The response items are logged, those that hold a ":" as a name and a value, up to a bound on
// their number; past it one line counts the rest.
TEST_F(ComponentUpdateTest, ResponseItemsAreLoggedUpToTheBound) {
  auto repeat = [](const std::string& unit, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += unit;
    return text;
  };
  using Lines = std::vector<std::string>;
  const struct {
    const char* name;
    std::string items;
    Lines logged;
    Lines warnings;
  } cases[] = {
      {"names and values", "x:1*y*z:3:4", {"x [1]", "z [3:4]"}, {}},
      {"none", "", {}, {}},
      {"empty pieces and empty names", "**a:1**:b*c:*", {"a [1]", " [b]", "c []"}, {}},
      {"separators alone", repeat("*", 60000), {}, {}},
      {"at the bound", repeat("a:1*", 64), Lines(64, "a [1]"), {}},
      {"past the bound", repeat("a:1*b*", 64) + repeat("c:2*", 100), Lines(64, "a [1]"),
       {"Dropped response items past the first 64 of the response: 100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto exchange = Exchange("", R"([["ResponseItem", ")" + c.items + R"("]])");
    update::ComponentUpdate run;
    run.ProcessDownloadResponse(*exchange, update::ComponentUpdate::kNone);
    Lines logged;
    Lines warnings;
    for (const auto& line : test_support::LoggedLines()) {
      const std::string prefix = "Received component: ";
      if (line.message.rfind(prefix, 0) == 0) logged.push_back(line.message.substr(prefix.size()));
      if (line.level == 4) warnings.push_back(line.message);
    }
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(warnings, c.warnings);
  }
}

}  // namespace
