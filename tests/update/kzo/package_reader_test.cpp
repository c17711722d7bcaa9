// The push reader of packages: fed in pieces of any size it gives what it gives fed the whole
// package at once; what it says of the objects is written only once the read has succeeded; a
// fault inside the package is kept while the rest of it is taken; a head gate's refusal ends the
// read at the head; a store's failure fails the package.
#include "kzo/package_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "c_ptr.h"
#include "kzo/error.h"
#include "kzo/object_decoder.h"
#include "kzo/package.h"
#include "kzo_test_support.h"
#include "support/le32.h"
#include "vlkc_log.h"

namespace update::kzo {
namespace {

using kzo_test::RawObject;
using kzo_test::RawPackage;


// Every object in, each with its digest; every admission says so in a line of its own, so that
// the gate's lines are seen in their place among the package's.
class DigestGate final : public ObjectGate {
 public:
  bool Admit(const Object& described, bool logged, size_t&, bool& digest,
             DeferredLog& log) override {
    if (logged) KZO_LOG_LATER(log, VLKC_LOG_WARNING, "Admitted %s", described.Description().c_str());
    digest = true;
    return true;
  }
};

// Plain data kept in memory; the store's faults on demand.
class TestStore final : public ObjectStore {
 public:
  enum class Fault { kNone, kOpen, kWrite, kKeep };
  TestStore() = default;
  TestStore(Fault fault, std::string on) : fault_(fault), on_(std::move(on)) {}

  std::unique_ptr<PlainSink> Open(const Object& described, std::error_code& ec) override {
    ec.clear();
    const bool faulty = described.Description() == on_;
    if (faulty && fault_ == Fault::kOpen) {
      ec = std::make_error_code(std::errc::no_space_on_device);
      return nullptr;
    }
    if (described.Description() == "not kept") return nullptr;
    return std::make_unique<Sink>(faulty ? fault_ : Fault::kNone);
  }

 private:
  class Sink final : public PlainSink {
   public:
    explicit Sink(Fault fault) : fault_(fault) {}
    void Write(const char* data, size_t size, std::error_code& ec) override {
      ec.clear();
      if (fault_ == Fault::kWrite) ec = std::make_error_code(std::errc::io_error);
      data_.append(data, size);
    }
    void Keep(Object& object, std::error_code& ec) override {
      ec.clear();
      if (fault_ == Fault::kKeep) {
        ec = std::make_error_code(std::errc::read_only_file_system);
        return;
      }
      object.SetData(data_);
    }

   private:
    const Fault fault_;
    std::string data_;
  };

  const Fault fault_ = Fault::kNone;
  const std::string on_;
};

struct Read {
  std::error_code ec;
  std::vector<std::shared_ptr<Object>> objects;
  std::vector<std::string> lines;  // "level message"
  uint64_t taken = 0;
  size_t feed_errors = 0;
};

// Feeds `bytes` in the pieces `pieces` gives (sizes, used in turn), then finishes.
Read ReadPieces(const std::string& bytes, const std::vector<size_t>& pieces, ObjectStore& store,
                PackageGate* head_gate = nullptr, size_t max_data_size = ObjectFormat::kMaxDataSize,
                size_t max_plain_size = PackageFormat::kMaxPlainSize) {
  kzo_test::ClearLog();
  DigestGate gate;
  PackageReader reader(store, head_gate, &gate, max_data_size, max_plain_size);
  Read read;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
    reader.Feed(bytes.data() + at, n, read.ec);
    at += n;
    if (read.ec) break;
  }
  if (!read.ec) reader.Finish(read.ec);
  read.objects = reader.Objects();
  read.taken = reader.BytesTaken();
  for (const auto& line : kzo_test::LoggedLines()) {
    read.lines.push_back(std::to_string(line.level) + " " + line.message);
  }
  return read;
}

std::vector<size_t> RandomPieces(unsigned seed) {
  std::mt19937 random(seed);
  std::vector<size_t> pieces;
  for (int i = 0; i < 257; ++i) {
    // Mostly small, now and then large: headers and data both cut anywhere.
    const unsigned kind = random() % 8;
    pieces.push_back(kind == 0 ? 1 + random() % (300 * 1024) : 1 + random() % 700);
  }
  return pieces;
}

void ExpectSameRead(const Read& got, const Read& whole) {
  EXPECT_EQ(got.ec, whole.ec) << got.ec.message() << " against " << whole.ec.message();
  EXPECT_EQ(got.lines, whole.lines);
  ASSERT_EQ(got.objects.size(), whole.objects.size());
  for (size_t i = 0; i < whole.objects.size(); ++i) {
    SCOPED_TRACE("object " + std::to_string(i));
    const Object& a = *got.objects[i];
    const Object& b = *whole.objects[i];
    EXPECT_EQ(a.Type(), b.Type());
    EXPECT_EQ(a.Description(), b.Description());
    EXPECT_EQ(a.Version(), b.Version());
    EXPECT_TRUE(a.Data() == b.Data());
    EXPECT_EQ(a.DataSize(), b.DataSize());
    EXPECT_EQ(a.DataDigest(), b.DataDigest());
  }
}

struct Case {
  std::string name;
  std::string bytes;
  size_t max_data_size = ObjectFormat::kMaxDataSize;
  size_t max_plain_size = PackageFormat::kMaxPlainSize;
};

// The packages of the package tests, rebuilt: every check of the walk, every kind of bad
// object, the bounds, and the fixtures of the independent writer.
std::vector<Case> Packages() {
  std::vector<Case> cases;
  RawPackage sound;
  sound.objects = {RawObject::Named("one"), RawObject::Named("two", "zipped zipped zipped", 0x1),
                   RawObject::Named("three", std::string(300, 'b'), 0x10001), RawObject::Named("four", "as it is", 0)};
  const std::string good = sound.Bytes();
  cases.push_back({"sound", good});
  // Every prefix of it, as a reply cut short at any byte leaves it.
  for (size_t n = 0; n < good.size(); n += 7) {
    cases.push_back({"prefix of " + std::to_string(n), good.substr(0, n)});
  }
  cases.push_back({"bad package checksum", [&] {
                     std::string b = good;
                     b[60] ^= 1;
                     return b;
                   }()});
  RawPackage more = sound;
  more.total_from_body = false;
  more.total_length = static_cast<uint32_t>(good.size() - 64 + 1);
  cases.push_back({"total length one byte too many", more.Bytes()});

  RawPackage two_declared;
  two_declared.objects = {RawObject::Named("one")};
  two_declared.count_from_objects = false;
  two_declared.object_count = 2;
  cases.push_back({"two declared, one present", two_declared.Bytes()});

  const kzo_test::BadObjects failing = kzo_test::MakeBadObjects();
  RawObject empty = RawObject::Named("empty", "", 0x10000);
  empty.stored.clear();
  RawObject gapped = RawObject::Named("gapped", "payload");
  gapped.gap = "12345678";
  gapped.data_offset = 136;
  RawPackage bad;
  bad.objects = {RawObject::Named("first"), failing.header, failing.cipher, empty, failing.zip,
                 gapped, failing.sum, RawObject::Named("last", std::string(5000, 'z'), 0x1)};
  bad.extra = "bytes after the last object";
  cases.push_back({"bad objects", bad.Bytes()});

  RawPackage header80;
  header80.header_length = 80;
  header80.filler = std::string(16, '\xEE');
  header80.objects = {RawObject::Named("after the gap")};
  cases.push_back({"header length 80", header80.Bytes()});
  // The first object read from inside the package header.
  RawPackage header0 = header80;
  header0.header_length = 8;
  cases.push_back({"header length 8", header0.Bytes()});

  for (uint32_t offset : {0u, 127u, 0xFFFFFFFFu}) {
    RawObject o = RawObject::Named("hostile");
    o.stored = std::string(16, 'x');
    o.data_offset = offset;
    RawPackage hostile;
    hostile.objects = {RawObject::Named("first"), o};
    hostile.count_from_objects = false;
    hostile.object_count = 0xFFFFFFFF;
    cases.push_back({"data offset " + std::to_string(offset), hostile.Bytes()});
  }

  RawPackage bounded;
  bounded.objects = {RawObject::Named("first", std::string(3000, 'a'), 0x10001),
                     RawObject::Named("crosses", std::string(2000, 'b'), 0x1),
                     RawObject::Named("stored", std::string(500, 'c'), 0x10000),
                     RawObject::Named("big", std::string(1 << 20, 'q'), 0x10001),
                     RawObject::Named("fits", std::string(500, 'e'), 0x1),
                     RawObject::Named("stored past", std::string(100, 'f'), 0x0)};
  cases.push_back({"object bound", bounded.Bytes(), 4096});
  cases.push_back({"package bound", bounded.Bytes(), ObjectFormat::kMaxDataSize, 4096});

  RawPackage many;
  many.objects.assign(PackageFormat::kMaxObjects + 3, RawObject::Named("small", "", 0));
  many.objects[300] = failing.header;
  cases.push_back({"past the count bounds", many.Bytes()});

  for (const char* stem : {"request", "response", "header80", "magic", "empty", "bad_object"}) {
    cases.push_back(
        {std::string("fixture ") + stem, kzo_test::ReadFixture(stem + std::string(".pkg"))});
  }
  return cases;
}

class PackageReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kzo_test::LoadProviders();
    kzo_test::ClearLog();
  }
  void TearDown() override { ObjectDecoder::SetWindowForTest(0); }
};

// One-byte feeding costs a call per byte: only for packages up to this size.
constexpr size_t kOneByteUpTo = 300 * 1024;

TEST_F(PackageReaderTest, SplitFeedingMatchesWholeFeeding) {
  unsigned seed = 1;
  for (const Case& c : Packages()) {
    SCOPED_TRACE(c.name);
    TestStore store;
    const Read whole = ReadPieces(c.bytes, {c.bytes.size() + 1}, store, nullptr,
                                  c.max_data_size, c.max_plain_size);
    // Whole feeding is the package's own unpack.
    Package package;
    std::error_code ec;
    package.Unpack(c.bytes, ec, c.max_data_size, c.max_plain_size);
    EXPECT_EQ(whole.ec, ec);
    EXPECT_EQ(whole.objects.size(), ec == error::Code::truncated_package ||
                                            ec == error::Code::bad_package_header
                                        ? 0
                                        : package.Objects().size());
    {
      SCOPED_TRACE("random pieces");
      ExpectSameRead(ReadPieces(c.bytes, RandomPieces(seed++), store, nullptr, c.max_data_size,
                                c.max_plain_size),
                     whole);
    }
    if (c.bytes.size() <= kOneByteUpTo) {
      SCOPED_TRACE("one-byte pieces");
      ExpectSameRead(ReadPieces(c.bytes, {1}, store, nullptr, c.max_data_size, c.max_plain_size),
                     whole);
    }
  }
}

// A large enciphered object whose cipher text straddles the window edges, fed in pieces that
// cut the windows anywhere: the same plain data as one stream, and bad pad bytes fail it as
// they do there.
TEST_F(PackageReaderTest, WindowEdgesFedInPieces) {
  const std::string text = kzo_test::Symbols((3 << 20) + 5);
  RawObject bad_pad = RawObject::Named("bad pad", text.substr(0, 200000), 0x10000);
  bad_pad.stored[bad_pad.stored.size() - 9] ^= static_cast<char>(0xFF);
  RawPackage raw;
  raw.objects = {RawObject::Named("inflated", text, 0x10001), RawObject::Named("deciphered", text.substr(7), 0x10000),
                 bad_pad, RawObject::Named("after", "tail", 0x10000)};
  const std::string bytes = raw.Bytes();
  for (size_t window : {size_t{0}, size_t{1 << 20} + 8, size_t{65536} - 8, size_t{4104}}) {
    SCOPED_TRACE(window);
    ObjectDecoder::SetWindowForTest(window);
    TestStore store;
    const Read read = ReadPieces(bytes, RandomPieces(static_cast<unsigned>(window)), store);
    EXPECT_FALSE(read.ec) << read.ec.message();
    ASSERT_EQ(read.objects.size(), 3u);
    EXPECT_TRUE(read.objects[0]->Data() == text);
    EXPECT_TRUE(read.objects[1]->Data() == text.substr(7));
    EXPECT_EQ(read.objects[2]->Data(), "tail");
    EXPECT_NE(std::find(read.lines.begin(), read.lines.end(),
                        "3 Failed to unpack object: failed to decrypt KZO object data"),
              read.lines.end());
  }
}

// A read that fails after the package has been walked (here: abandoned once a bad object header
// has been seen) writes none of the lines the walk kept back; neither does a package cut short.
TEST_F(PackageReaderTest, ReadErrorsWriteNoLineOfTheObjects) {
  RawObject bad_header = RawObject::Named("bad header");
  bad_header.break_header_checksum = true;
  RawPackage raw;
  raw.objects = {RawObject::Named("first"), bad_header, RawObject::Named("third")};
  const std::string bytes = raw.Bytes();
  for (size_t fed : {bytes.size(), bytes.size() - 1}) {
    SCOPED_TRACE(fed);
    TestStore store;
    DigestGate gate;
    PackageReader reader(store, nullptr, &gate);
    kzo_test::ClearLog();
    std::error_code ec;
    reader.Feed(bytes.data(), fed, ec);
    ASSERT_FALSE(ec);
    if (fed == bytes.size()) {
      reader.Abandon();
    } else {
      reader.Finish(ec);
      EXPECT_EQ(ec, error::Code::truncated_package);
    }
    EXPECT_TRUE(reader.Objects().empty());
    EXPECT_EQ(test_support::LogText(), "");
  }
  // Finished, the same read writes them, in order.
  TestStore store;
  const Read read = ReadPieces(bytes, {bytes.size()}, store);
  EXPECT_EQ(read.lines, (std::vector<std::string>{
                            "4 Admitted first", "6 Processing object 07002000VVDB04100: first",
                            "3 Failed to unpack object: bad KZO object header",
                            "4 Admitted third", "6 Processing object 07002000VVDB04100: third"}));
}

// A fault in the object walk does not end the read: the rest of the package is taken to its
// announced length, and Finish gives the fault, or the truncation when the bytes fall short.
TEST_F(PackageReaderTest, AFaultEarlyDrainsToTheAnnouncedLength) {
  RawObject hostile = RawObject::Named("hostile");
  hostile.data_offset = 64;  // inside its own header
  RawPackage raw;
  raw.objects = {RawObject::Named("first"), hostile, RawObject::Named("large", std::string(400000, 'x'), 0x10000)};
  raw.extra = std::string(100, 'e');
  const std::string bytes = raw.Bytes();
  {
    TestStore store;
    PackageReader reader(store, nullptr, nullptr);
    std::error_code ec;
    for (size_t at = 0; at < bytes.size(); at += 4096) {
      reader.Feed(bytes.data() + at, std::min<size_t>(4096, bytes.size() - at), ec);
      ASSERT_FALSE(ec) << "at " << at << ": " << ec.message();
    }
    EXPECT_EQ(reader.BytesTaken(), bytes.size());
    // Bytes past the announced length are not the package's.
    reader.Feed("past", 4, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(reader.BytesTaken(), bytes.size());
    reader.Finish(ec);
    EXPECT_EQ(ec, error::Code::data_in_header);
    ASSERT_EQ(reader.Objects().size(), 1u);
    EXPECT_EQ(reader.Objects()[0]->Description(), "first");
  }
  // Short: Finish after the bytes that came.
  TestStore store;
  const Read read = ReadPieces(bytes.substr(0, bytes.size() - 1), {4096}, store);
  EXPECT_EQ(read.ec, error::Code::truncated_package);
  EXPECT_TRUE(read.objects.empty());
  EXPECT_TRUE(read.lines.empty());
}

// What a head gate saw and said.
class TestHeadGate final : public PackageGate {
 public:
  size_t head = 0;               // what HeadLength answers
  std::error_code refuse_length;  // HeadLength's error
  std::error_code refuse_judge;   // JudgeHead's error
  size_t seen_first = 0;         // the bytes of the head HeadLength was given
  size_t judged = 0;             // the bytes of the head JudgeHead was given
  std::string first;             // the first object's description, as the head gave it
  int calls = 0;

  size_t HeadLength(const PackageHead& package, std::error_code& ec) override {
    ++calls;
    seen_first = package.Size();
    if (package.FirstState() == PackageHead::FirstHeader::kRead) {
      first = package.First().Description();
    }
    ec = refuse_length;
    return head;
  }
  void JudgeHead(const PackageHead& package, std::error_code& ec) override {
    ++calls;
    judged = package.Size();
    ec = refuse_judge;
  }
};

TEST_F(PackageReaderTest, HeadGateJudgesTheHeadBeforeTheRest) {
  RawPackage raw;
  raw.objects = {RawObject::Named("signature", std::string(500, 's'), 0x10000),
                 RawObject::Named("body", std::string(100000, 'b'), 0x10000)};
  const std::string bytes = raw.Bytes();
  const size_t first = 64 + 128;
  const size_t head = 64 + 128 + raw.objects[0].stored.size();
  RawPackage tiny;
  const std::string tiny_bytes = tiny.Bytes();  // 64 bytes: the whole package is the first head
  const auto refused = std::make_error_code(std::errc::permission_denied);
  const struct {
    const char* name;
    const std::string* bytes;
    size_t head;
    std::error_code refuse_length, refuse_judge;
    std::error_code feed_ec;  // returned by the Feed that brought the byte at `at`
    size_t at;
    size_t seen_first;
  } cases[] = {
      {"passes", &bytes, head, {}, {}, {}, 0, first},
      {"refused by its first bytes", &bytes, head, refused, {}, refused, first, first},
      {"a head past the announced length", &bytes, bytes.size() + 1, {}, {},
       std::make_error_code(std::errc::bad_message), first, first},
      {"refused by its head", &bytes, head, {}, refused, refused, head, first},
      {"a head shorter than the first bytes", &bytes, 10, {}, refused, refused, first, first},
      {"a package shorter than the first bytes", &tiny_bytes, 64, {}, {}, {}, 0, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHeadGate gate;
    gate.head = c.head;
    gate.refuse_length = c.refuse_length;
    gate.refuse_judge = c.refuse_judge;
    TestStore store;
    PackageReader reader(store, &gate, nullptr);
    std::error_code ec;
    size_t at = 0;
    for (; at < c.bytes->size(); ++at) {
      reader.Feed(c.bytes->data() + at, 1, ec);
      if (ec) break;
    }
    EXPECT_EQ(ec, c.feed_ec) << ec.message();
    EXPECT_EQ(gate.seen_first, c.seen_first);
    EXPECT_EQ(gate.first, c.bytes == &bytes ? "signature" : "");
    if (c.feed_ec) {
      EXPECT_EQ(at + 1, c.at) << "refused at the wrong byte";
      // The read has ended: nothing more is taken, and Finish says why.
      reader.Feed(c.bytes->data() + at + 1, 1, ec);
      EXPECT_EQ(ec, c.feed_ec);
      reader.Finish(ec);
      EXPECT_EQ(ec, c.feed_ec);
      EXPECT_TRUE(reader.Objects().empty());
      continue;
    }
    EXPECT_EQ(gate.judged, std::min(c.head, c.bytes->size()));
    EXPECT_EQ(gate.calls, 2);
    reader.Finish(ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(reader.Objects().size(), c.bytes == &bytes ? 2u : 0u);
  }
  // A package header that does not check is not the gate's business: the package fails as one.
  std::string bad = bytes;
  bad[5] ^= 1;
  TestHeadGate gate;
  gate.refuse_length = refused;
  TestStore store;
  const Read read = ReadPieces(bad, {100}, store, &gate);
  EXPECT_EQ(read.ec, error::Code::bad_package_header);
  EXPECT_EQ(gate.calls, 0);
}

// The head a gate is handed, parsed: the announced length, the first object as its header
// describes it (where and how its data is stored included), and that object unpacked once its
// data is at hand, within the bound the gate names.
TEST_F(PackageReaderTest, TheHeadIsHandedParsed) {
  using First = PackageHead::FirstHeader;
  RawObject first = RawObject::Named("first", std::string(3000, 'f'), 0x10001);
  first.data_offset = 140;
  first.gap = std::string(12, 'g');
  RawObject broken = first;
  broken.break_header_checksum = true;
  const auto package = [](const RawObject& object) {
    RawPackage raw;
    raw.objects = {object, RawObject::Named("second")};
    return raw.Bytes();
  };
  const std::string whole = package(first);
  const size_t head = 64 + 140 + first.stored.size();
  const struct {
    const char* name;
    std::string bytes;
    size_t size;  // bytes of it the head holds
    First state;
    size_t bound;  // handed to UnpackFirst
    std::error_code unpacked;
  } cases[] = {
      {"the first object whole", whole, head, First::kRead, 3000, {}},
      {"its data past the bound", whole, head, First::kRead, 2999, error::Code::data_too_long},
      {"its data not all at hand", whole, head - 1, First::kRead, 3000,
       error::Code::truncated_object},
      {"its header cut", whole, 64 + 127, First::kCut, 3000, error::Code::truncated_object},
      {"its header checksum broken", package(broken), head, First::kBroken, 3000,
       error::Code::truncated_object},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PackageHead parsed(c.bytes.data(), c.size);
    EXPECT_EQ(parsed.Size(), c.size);
    EXPECT_EQ(parsed.TotalLength(), c.bytes.size() - 64);
    EXPECT_EQ(parsed.FirstState(), c.state);
    if (c.state == First::kRead) {
      EXPECT_EQ(parsed.First().Description(), "first");
      EXPECT_EQ(parsed.First().StoredLength(), first.stored.size());
      EXPECT_EQ(parsed.First().DataOffset(), 140u);
      EXPECT_EQ(parsed.First().Flags(), 0x10001);
    }
    Object unpacked;
    std::error_code ec;
    parsed.UnpackFirst(unpacked, c.bound, ec);
    EXPECT_EQ(ec, c.unpacked) << ec.message();
    if (!c.unpacked) {
      EXPECT_EQ(unpacked.Data(), std::string(3000, 'f'));
    }
  }
}

// The store's own failure (a full disk) fails the package, not only the object, once the rest
// of the package has been taken.
TEST_F(PackageReaderTest, StoreFailureFailsThePackage) {
  RawPackage raw;
  raw.objects = {RawObject::Named("first"), RawObject::Named("second", std::string(70000, 'x'), 0x10001),
                 RawObject::Named("third")};
  const std::string bytes = raw.Bytes();
  const struct {
    const char* name;
    TestStore::Fault fault;
    std::error_code ec;
  } cases[] = {
      {"open", TestStore::Fault::kOpen, std::make_error_code(std::errc::no_space_on_device)},
      {"write", TestStore::Fault::kWrite, std::make_error_code(std::errc::io_error)},
      {"keep", TestStore::Fault::kKeep, std::make_error_code(std::errc::read_only_file_system)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore store(c.fault, "second");
    const Read read = ReadPieces(bytes, {1000}, store);
    EXPECT_EQ(read.ec, c.ec) << read.ec.message();
    EXPECT_EQ(read.taken, bytes.size());
    ASSERT_EQ(read.objects.size(), 1u);
    EXPECT_EQ(read.objects[0]->Description(), "first");
  }
}

// Objects the store keeps no sink for are unpacked and checked all the same, and counted; the
// memory sink keeps up to its bound and counts the rest.
TEST_F(PackageReaderTest, DataNotKeptIsCountedAndChecked) {
  RawObject bad_sum = RawObject::Named("not kept", "checked all the same", 0x10000);
  bad_sum.data_checksum ^= 1;
  RawPackage raw;
  raw.objects = {RawObject::Named("not kept", std::string(5000, 'n'), 0x10001), bad_sum};
  TestStore store;
  const Read read = ReadPieces(raw.Bytes(), {333}, store);
  EXPECT_FALSE(read.ec);
  ASSERT_EQ(read.objects.size(), 1u);
  EXPECT_EQ(read.objects[0]->DataSize(), 5000u);
  EXPECT_TRUE(read.objects[0]->Data().empty());
  EXPECT_TRUE(read.objects[0]->DataFile().empty());
  EXPECT_EQ(read.lines.back(),
            "3 Failed to unpack object: object data does not match the data checksum");

  auto sink = MemorySink(10);
  std::error_code ec;
  sink->Write("0123456789abc", 13, ec);
  ASSERT_FALSE(ec);
  sink->Write("def", 3, ec);
  ASSERT_FALSE(ec);
  Object object;
  sink->Keep(object, ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(object.Data(), "0123456789");
  EXPECT_EQ(object.DataSize(), 16u);
}

// The SHA-256 of `data` as coreutils' sha256sum computes it, in hex.
std::string Sha256SumOf(const std::string& data) {
  char path[] = "/tmp/vlk-digest-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return "";
  const bool written = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  std::string hex;
  if (written) {
    const base::PipePtr sum(::popen((std::string("sha256sum ") + path).c_str(), "r"));
    if (sum != nullptr) {
      char line[65] = {};
      if (std::fread(line, 1, 64, sum.get()) == 64) hex.assign(line, 64);
    }
  }
  ::unlink(path);
  return hex;
}

std::string Hex(const std::array<uint8_t, 32>& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// A large object's digest is made on a thread beside the inflate; it is the data's SHA-256 all
// the same, stored as it is, enciphered, or enciphered and compressed, fed in any pieces.
TEST_F(PackageReaderTest, LargeObjectsDigestIsTheDatasSHA256) {
  std::mt19937 random(11);
  std::string data(6 << 20, '\0');
  for (char& c : data) c = static_cast<char>(random() % 7 == 0 ? random() : 'a');
  const std::string expected = Sha256SumOf(data);
  ASSERT_EQ(expected.size(), 64u);
  for (const int flags : {0, 0x10000, 0x10001}) {
    RawPackage raw;
    raw.objects = {RawObject::Named("large", data, flags)};
    TestStore store;
    const Read read = ReadPieces(raw.Bytes(), {4096, 1 << 20, 77}, store);
    ASSERT_FALSE(read.ec) << read.ec.message() << " flags " << flags;
    ASSERT_EQ(read.objects.size(), 1u);
    EXPECT_EQ(read.objects[0]->DataSize(), data.size());
    EXPECT_EQ(Hex(read.objects[0]->DataDigest()), expected) << "flags " << flags;
  }
}

// Every object's digest is its plain data's SHA-256, also for an object without stored data,
// whose digest is that of no bytes (nothing its checksum checks), in pieces of any size.
TEST_F(PackageReaderTest, EachObjectsDigestIsItsSHA256WithNoDataToo) {
  RawObject no_data = RawObject::Named("no data", "", 0x10000);
  no_data.stored.clear();
  RawPackage raw;
  raw.objects = {no_data, RawObject::Named("stored", "as it is", 0),
                 RawObject::Named("empty", "", 0),
                 RawObject::Named("enciphered", "hidden", 0x10000),
                 RawObject::Named("both", std::string(3000, 'z'), 0x10001)};
  const std::vector<std::string> plain = {"", "as it is", "", "hidden", std::string(3000, 'z')};
  ASSERT_EQ(Sha256SumOf("").size(), 64u);
  for (const size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    TestStore store;
    const Read read = ReadPieces(raw.Bytes(), {piece}, store);
    ASSERT_FALSE(read.ec) << read.ec.message();
    ASSERT_EQ(read.objects.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      SCOPED_TRACE(read.objects[i]->Description());
      EXPECT_EQ(read.objects[i]->DataSize(), plain[i].size());
      EXPECT_EQ(Hex(read.objects[i]->DataDigest()), Sha256SumOf(plain[i]));
    }
  }
}

// Bounds each object at one length, as the signed response bounds each at its signed length.
class BoundGate final : public ObjectGate {
 public:
  explicit BoundGate(size_t bound) : bound_(bound) {}
  bool Admit(const Object&, bool, size_t& max_data_size, bool&, DeferredLog&) override {
    max_data_size = std::min(max_data_size, bound_);
    return true;
  }

 private:
  const size_t bound_;
};

// Counts what reaches it: the sinks it opened and the bytes written to each.
class CountingStore final : public ObjectStore {
 public:
  std::vector<uint64_t> written;  // one entry per sink opened

  std::unique_ptr<PlainSink> Open(const Object&, std::error_code& ec) override {
    ec.clear();
    written.push_back(0);
    return std::make_unique<Sink>(written.back());
  }

 private:
  class Sink final : public PlainSink {
   public:
    explicit Sink(uint64_t& count) : count_(count) {}
    void Write(const char*, size_t size, std::error_code& ec) override {
      ec.clear();
      count_ += size;
    }
    void Keep(Object&, std::error_code& ec) override { ec.clear(); }

   private:
    uint64_t& count_;
  };
};

// Every storage form is cut at its bound: an object whose stored length alone says that it is
// longer (stored as it is: that length; only enciphered: that length less at most a block of
// pad bytes) is refused by its header, before the store is asked for a place; any other is cut
// while it comes, and not one byte past the bound reaches the store. The line names the object,
// the bound and the stored length, the same however the bytes are fed.
TEST_F(PackageReaderTest, EveryStorageFormIsCutAtItsBound) {
  constexpr size_t kBound = 64 * 1024;
  enum class Outcome { kKept, kAtHeader, kCut };
  const struct {
    const char* name;
    int flags;
    size_t plain;
    Outcome outcome;
  } cases[] = {
      {"stored, at the bound", 0x0, kBound, Outcome::kKept},
      {"stored, a byte past", 0x0, kBound + 1, Outcome::kAtHeader},
      {"stored, 4 MiB", 0x0, 4 << 20, Outcome::kAtHeader},
      {"enciphered, at the bound", 0x10000, kBound, Outcome::kKept},
      // The same stored length as at the bound: only the pad bytes tell.
      {"enciphered, a byte past", 0x10000, kBound + 1, Outcome::kCut},
      {"enciphered, seven bytes past", 0x10000, kBound + 7, Outcome::kCut},
      {"enciphered, a block past", 0x10000, kBound + 8, Outcome::kAtHeader},
      {"enciphered, 4 MiB", 0x10000, 4 << 20, Outcome::kAtHeader},
      {"compressed, at the bound", 0x1, kBound, Outcome::kKept},
      {"compressed, a byte past", 0x1, kBound + 1, Outcome::kCut},
      {"compressed, 4 MiB", 0x1, 4 << 20, Outcome::kCut},
      {"both, a byte past", 0x10001, kBound + 1, Outcome::kCut},
      {"both, 4 MiB", 0x10001, 4 << 20, Outcome::kCut},
  };
  const std::string text = kzo_test::Symbols(4 << 20);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPackage raw;
    raw.objects = {RawObject::Named("bounded", text.substr(0, c.plain), c.flags),
                   RawObject::Named("after", "still read")};
    const std::string bytes = raw.Bytes();
    const std::string stored = std::to_string(raw.objects[0].stored.size());
    const std::string refused =
        "3 Refused object 07002000VVDB04100 version 00000000000000000041: ";
    for (const std::vector<size_t>& pieces :
         {std::vector<size_t>{bytes.size()}, std::vector<size_t>{1000, 7, 65536}}) {
      SCOPED_TRACE(pieces.size());
      kzo_test::ClearLog();
      CountingStore store;
      BoundGate gate(kBound);
      PackageReader reader(store, nullptr, &gate);
      std::error_code ec;
      for (size_t at = 0, i = 0; at < bytes.size() && !ec; ++i) {
        const size_t n = std::min(pieces[i % pieces.size()], bytes.size() - at);
        reader.Feed(bytes.data() + at, n, ec);
        at += n;
      }
      ASSERT_FALSE(ec) << ec.message();
      reader.Finish(ec);
      ASSERT_FALSE(ec) << ec.message();
      std::vector<std::string> errors;
      for (const auto& line : kzo_test::LoggedLines()) {
        if (line.level == 3) errors.push_back(std::to_string(line.level) + " " + line.message);
      }
      ASSERT_FALSE(store.written.empty());
      EXPECT_EQ(store.written.back(), 10u);  // the object after it
      switch (c.outcome) {
        case Outcome::kKept:
          EXPECT_EQ(errors, std::vector<std::string>{});
          EXPECT_EQ(store.written, (std::vector<uint64_t>{c.plain, 10}));
          EXPECT_EQ(reader.Objects().size(), 2u);
          break;
        case Outcome::kAtHeader:
          EXPECT_EQ(errors, std::vector<std::string>{refused + stored +
                                                     " stored bytes announced, longer than its "
                                                     "signed length of 65536 bytes"});
          EXPECT_EQ(store.written, std::vector<uint64_t>{10});  // no place asked for
          EXPECT_EQ(reader.Objects().size(), 1u);
          break;
        case Outcome::kCut:
          EXPECT_EQ(errors, std::vector<std::string>{refused +
                                                     "cut at its signed length of 65536 bytes (" +
                                                     stored + " stored bytes announced)"});
          ASSERT_EQ(store.written.size(), 2u);
          EXPECT_LE(store.written[0], kBound);
          EXPECT_EQ(reader.Objects().size(), 1u);
          break;
      }
    }
  }
}

}  // namespace
}  // namespace update::kzo
