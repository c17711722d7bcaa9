// Compares the compiled configuration schema with the golden table kept next to this test.
// The table is written from the section tables field by field, independently of the .proto files;
// protoc silently resolves a forgotten nested message to an outer one of the same simple name, so
// every message-typed field is compared by its full type name.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ecdata.pb.h"
#include "vlkconfig.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// One row of the golden table, or one row built from the compiled descriptors; Text joins the
// eight cells with spaces and serves both as the value compared and as the failure message.
struct Row {
  std::string message, number, name, label, type, full_type, def, explicit_default;
  std::string Text() const {
    return message + " " + number + " " + name + " " + label + " " + type + " " + full_type + " " +
           def + " " + explicit_default;
  }
};

// Reads the table from $VLK_SOURCE_DIR, or the working directory when unset, skipping empty lines
// and lines starting with '#'.
std::vector<Row> LoadGolden() {
  const char* src = std::getenv("VLK_SOURCE_DIR");
  std::string path = std::string(src ? src : ".") + "/tests/schema/schema_golden.tsv";
  std::ifstream in(path);
  // A missing file only fails here and yields no rows; the first test then stops on the empty map.
  EXPECT_TRUE(in.good()) << path;
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> c;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) c.push_back(cell);
    // A line ending in a tab splits into one cell fewer, since getline drops the empty trailing
    // cell, so an empty last column counts as a short row.
    EXPECT_EQ(c.size(), 8u) << line;
    if (c.size() != 8) continue;
    rows.push_back({c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]});
  }
  return rows;
}

// "-" marks a field without a written default; bools print as true/false and strings inside double
// quotes, while any other C++ type (float, double, enum) prints "?".
std::string DefaultText(const FieldDescriptor* f) {
  if (!f->has_default_value()) return "-";
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL: return f->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(f->default_value_int32());
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(f->default_value_uint32());
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(f->default_value_int64());
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(f->default_value_uint64());
    case FieldDescriptor::CPPTYPE_STRING: return "\"" + f->default_value_string() + "\"";
    default: return "?";
  }
}

// Emits one row per reserved number, then one per field in declaration order, then recurses into
// nested messages depth-first; order does not matter because ByKey keys everything.
void Walk(const Descriptor* d, std::vector<Row>* rows) {
  for (int r = 0; r < d->reserved_range_count(); ++r) {
    // The reserved range end is exclusive: a range with start 5 and end 7 gives rows for 5 and 6.
    for (int n = d->reserved_range(r)->start; n < d->reserved_range(r)->end; ++n) {
      rows->push_back({d->full_name(), std::to_string(n), "-", "reserved", "-", "-", "-", "-"});
    }
  }
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    Row row;
    row.message = d->full_name();
    row.number = std::to_string(f->number());
    row.name = f->name();
    row.label = f->is_repeated() ? "repeated" : (f->is_required() ? "required" : "optional");
    row.type = f->type_name();
    // The leading dot gives the absolute type name, so a field that resolved to an outer message
    // of the same simple name differs from the table here.
    row.full_type = f->message_type() ? "." + f->message_type()->full_name() : "-";
    row.def = DefaultText(f);
    row.explicit_default = f->has_default_value() ? "explicit" : "implicit";
    rows->push_back(row);
  }
  for (int i = 0; i < d->nested_type_count(); ++i) Walk(d->nested_type(i), rows);
}

// Both schema roots are walked; every nested message is reached through Walk.
std::vector<Row> Compiled() {
  std::vector<Row> rows;
  Walk(velkarin_configuration_t::descriptor(), &rows);
  Walk(ecdata_t::descriptor(), &rows);
  return rows;
}

// Keys are "message#number"; a number used twice, for instance reserved and also given to a field,
// fails once and keeps the first row.
std::map<std::string, Row> ByKey(const std::vector<Row>& rows) {
  std::map<std::string, Row> out;
  for (const auto& r : rows) {
    EXPECT_TRUE(out.emplace(r.message + "#" + r.number, r).second) << "twice: " << r.Text();
  }
  return out;
}

// Checked in both directions: every table row must exist in the schema with identical text, and
// every compiled row must appear in the table.
TEST(SchemaDescriptor, EveryFieldMatchesTheGoldenTable) {
  auto golden = ByKey(LoadGolden());
  auto compiled = ByKey(Compiled());
  ASSERT_FALSE(golden.empty());
  for (const auto& [key, want] : golden) {
    auto it = compiled.find(key);
    if (it == compiled.end()) {
      ADD_FAILURE() << "missing in schema: " << want.Text();
      continue;
    }
    EXPECT_EQ(it->second.Text(), want.Text());
  }
  for (const auto& [key, got] : compiled) {
    EXPECT_TRUE(golden.count(key)) << "not in golden table: " << got.Text();
  }
}

// The table itself is checked against the totals stated for each section, so a row lost or
// doubled while writing it shows up here and not as a silent agreement with the schema.
TEST(SchemaDescriptor, GoldenTableHoldsTheStatedTotals) {
  auto rows = LoadGolden();
  std::set<std::string> config_messages;
  int config_fields = 0;
  std::map<std::string, int> explicit_by_type;
  int bool_true = 0, bool_false = 0;
  for (const auto& r : rows) {
    // Prefix match on the root name, so nested messages count; reserved rows count as fields here
    // too.
    if (r.message.rfind("velkarin_configuration_t", 0) != 0) continue;
    config_messages.insert(r.message);
    ++config_fields;
    if (r.explicit_default == "explicit") {
      ++explicit_by_type[r.type];
      // Picks which counter to increment; only explicit bool defaults are split into true and
      // false.
      if (r.type == "bool") (r.def == "true" ? bool_true : bool_false)++;
    }
  }
  EXPECT_EQ(config_messages.size(), 111u);
  EXPECT_EQ(config_fields, 473);
  EXPECT_EQ(explicit_by_type["bool"], 108);
  EXPECT_EQ(bool_true, 60);
  EXPECT_EQ(bool_false, 48);
  EXPECT_EQ(explicit_by_type["int32"], 45);
  EXPECT_EQ(explicit_by_type["uint32"], 2);
  EXPECT_EQ(explicit_by_type["string"], 16);

  struct Section {
    std::vector<std::string> roots;
    size_t messages;
    int fields;
  };
  // Each section lists root messages; a row belongs to it when its message is a root or lies under
  // one, the "." keeping a root from matching a longer sibling name.
  const Section sections[] = {
      {{"system_t"}, 19, 87},
      {{"endpoint_control_t", "vulnerability_scan_t", "sandboxing_t", "removable_media_access_t"},
       15, 64},
      {{"antivirus_t"}, 31, 118},
      {{"webfilter_t"}, 14, 50},
      {{"vpn_t"}, 22, 112},
      {{"ztna_t"}, 9, 28},
  };
  for (const auto& s : sections) {
    std::set<std::string> msgs;
    int fields = 0;
    for (const auto& r : rows) {
      for (const auto& root : s.roots) {
        std::string p = "velkarin_configuration_t." + root;
        if (r.message == p || r.message.rfind(p + ".", 0) == 0) {
          msgs.insert(r.message);
          ++fields;
        }
      }
    }
    EXPECT_EQ(msgs.size(), s.messages) << s.roots[0];
    EXPECT_EQ(fields, s.fields) << s.roots[0];
  }

  // Counts every row under the antivirus root by its type cell; reserved rows add to the "-"
  // entry, which is not checked.
  std::map<std::string, int> av_types;
  int av_repeated = 0;
  for (const auto& r : rows) {
    if (r.message.rfind("velkarin_configuration_t.antivirus_t", 0) != 0) continue;
    ++av_types[r.type];
    if (r.label == "repeated") ++av_repeated;
  }
  EXPECT_EQ(av_types["bool"], 45);
  EXPECT_EQ(av_types["int32"], 26);
  EXPECT_EQ(av_types["uint32"], 2);
  EXPECT_EQ(av_types["string"], 15);
  EXPECT_EQ(av_types["message"], 30);
  EXPECT_EQ(av_repeated, 4);

  // Only rows of ecdata_t itself, split into reserved numbers and real fields.
  int ecdata = 0, reserved = 0;
  for (const auto& r : rows) {
    if (r.message != "ecdata_t") continue;
    (r.label == "reserved" ? reserved : ecdata)++;
  }
  EXPECT_EQ(ecdata, 41);
  EXPECT_EQ(reserved, 2);
}

// Counts this message and its nested ones into *count; copying to a DescriptorProto exposes
// whether options, enums, oneofs and extensions were declared at all.
void CheckPlainMessage(const Descriptor* d, int* count) {
  ++*count;
  google::protobuf::DescriptorProto p;
  d->CopyTo(&p);
  EXPECT_FALSE(p.has_options()) << d->full_name();
  EXPECT_EQ(p.enum_type_size(), 0) << d->full_name();
  EXPECT_EQ(p.oneof_decl_size(), 0) << d->full_name();
  EXPECT_EQ(p.extension_size(), 0) << d->full_name();
  EXPECT_EQ(p.extension_range_size(), 0) << d->full_name();
  for (const auto& f : p.field()) {
    EXPECT_FALSE(f.has_options()) << d->full_name() << "." << f.name();
    EXPECT_NE(f.label(), google::protobuf::FieldDescriptorProto::LABEL_REQUIRED);
  }
  // Field numbers run from 1 upward in declaration order; only reserved numbers may be skipped.
  std::set<int> reserved;
  for (int r = 0; r < d->reserved_range_count(); ++r) {
    for (int n = d->reserved_range(r)->start; n < d->reserved_range(r)->end; ++n) reserved.insert(n);
  }
  // With reserved {3} and fields numbered 1, 2, 4, expect runs 1, 2, skips 3, then 4; any other
  // gap or reordering fails.
  int expect = 1;
  for (int i = 0; i < d->field_count(); ++i) {
    while (reserved.count(expect)) ++expect;
    EXPECT_EQ(d->field(i)->number(), expect++) << d->full_name();
  }
  for (int i = 0; i < d->nested_type_count(); ++i) CheckPlainMessage(d->nested_type(i), count);
}

// Both files must be proto2 with no package, options, imports, enums, services or extensions, and
// exactly one top-level message each.
TEST(SchemaDescriptor, FilesAreBareProto2) {
  for (const FileDescriptor* file :
       {velkarin_configuration_t::descriptor()->file(), ecdata_t::descriptor()->file()}) {
    SCOPED_TRACE(file->name());
    EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO2);
    google::protobuf::FileDescriptorProto p;
    file->CopyTo(&p);
    EXPECT_EQ(p.package(), "");
    EXPECT_FALSE(p.has_options());
    EXPECT_EQ(p.dependency_size(), 0);
    EXPECT_EQ(p.enum_type_size(), 0);
    EXPECT_EQ(p.service_size(), 0);
    EXPECT_EQ(p.extension_size(), 0);
    EXPECT_EQ(p.message_type_size(), 1);
  }
  int messages = 0;
  CheckPlainMessage(velkarin_configuration_t::descriptor(), &messages);
  // Matches the 111 configuration messages counted in the golden table.
  EXPECT_EQ(messages, 111);
  messages = 0;
  CheckPlainMessage(ecdata_t::descriptor(), &messages);
  EXPECT_EQ(messages, 1);
}

// Every nested message is the type of exactly one field of the message that declares it.
TEST(SchemaDescriptor, EveryNestedMessageIsUsedOnceByItsParent) {
  // Walks the configuration tree with an explicit stack; each nested message is checked against
  // the fields of the message that declares it.
  std::vector<const Descriptor*> todo{velkarin_configuration_t::descriptor()};
  while (!todo.empty()) {
    const Descriptor* d = todo.back();
    todo.pop_back();
    for (int i = 0; i < d->nested_type_count(); ++i) {
      const Descriptor* n = d->nested_type(i);
      int uses = 0;
      // Compares descriptor pointers, so a field typed by a same-named message elsewhere does not
      // count as a use.
      for (int f = 0; f < d->field_count(); ++f) uses += d->field(f)->message_type() == n;
      EXPECT_EQ(uses, 1) << n->full_name();
      todo.push_back(n);
    }
  }
}

}  // namespace

namespace {

// The syntax line is written out, and nothing the descriptors cannot show slipped into the text.
TEST(SchemaDescriptor, SourceDeclaresProto2Explicitly) {
  const char* src = std::getenv("VLK_SOURCE_DIR");
  for (const char* name : {"vlkconfig.proto", "ecdata.proto"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(src ? src : ".") + "/schema/" + name);
    ASSERT_TRUE(in.good());
    std::string line;
    bool syntax = false;
    while (std::getline(in, line)) {
      // Only "//" comments are cut off; text inside block comments is still scanned.
      std::string code = line.substr(0, line.find("//"));
      if (code.find("syntax = \"proto2\";") != std::string::npos) syntax = true;
      std::stringstream words(code);
      std::string first;
      words >> first;
      // Only the first word of each line is checked, so these keywords are caught where they open
      // a statement, such as a field label.
      for (const char* banned : {"package", "option", "import", "enum", "required", "oneof",
                                 "extend", "service", "group"}) {
        EXPECT_NE(first, banned) << line;
      }
    }
    EXPECT_TRUE(syntax);
  }
}

}  // namespace
