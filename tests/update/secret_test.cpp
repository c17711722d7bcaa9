// The secret type, and the proxy password from the configuration to the transport: no byte of
// the password stays behind in the object that held it, nor in a heap block given back, once a
// holder is destroyed, moved from, reassigned, cleared or grown. Freed blocks are searched
// before they are freed (support/freed_memory.h); the configuration case runs in the sandbox
// against a responder on the suite's real socket.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "attributes.h"
#include "config_responder.h"
#include "secret.h"
#include "settings.h"
#include "support/freed_memory.h"
#include "transport/downloader.h"
#include "transport/legacy_downloader.h"
#include "value_crypt.h"
#include "vlkconfig.pb.h"

namespace {

using test_support::FreedMemoryWatch;
using update::Secret;

// Longer than a std::string holds in itself, so that a std::string copy lives on the heap; no
// eight characters in a row of one turn up in the other or in ordinary tables (hex digits...).
const std::string kLong = "Wq8zTk3LrX9vM2pN7hB4cJ6dQs1fYg5eU0a";
const std::string kOther = "Gn4tRw7yKe2uIo9pLa6sDf3hZx8cVb1mOq0";
// Short enough to live inside a std::string object.
const std::string kShort = "Pw7#";

// Whether the bytes hold a part of text: three of its bytes in a row will do for the short one.
bool Holds(const void* storage, std::size_t size, const std::string& text) {
  if (text.size() > test_support::kPartSize) return test_support::HoldsPart(storage, size, text);
  return test_support::HoldsPart(storage, size, text.substr(0, 3)) ||
         test_support::HoldsPart(storage, size, text.substr(text.size() - 3));
}

// The bytes an object of type T occupied, after it was made in them, used and destroyed. They
// are read through a volatile pointer: to the compiler, an object's bytes after its end are no
// longer there to be read.
template <typename T>
struct Storage {
  alignas(T) unsigned char bytes[sizeof(T)] = {};
  bool Holds(const std::string& text) const {
    unsigned char copy[sizeof(T)];
    const volatile unsigned char* from = bytes;
    for (std::size_t i = 0; i < sizeof(T); ++i) copy[i] = from[i];
    return ::Holds(copy, sizeof copy, text);
  }
};

TEST(Secret, ObjectNeverHoldsTheText) {
  for (const std::string* text : {&kShort, &kLong}) {
    SCOPED_TRACE(text->size());
    Storage<Secret> destroyed;
    Secret* secret = new (destroyed.bytes) Secret(*text);
    ASSERT_EQ(secret->view(), *text);
    secret->~Secret();
    EXPECT_FALSE(destroyed.Holds(*text));

    // Moved from: the text went with its buffer, and the object that gave it holds none of it.
    Storage<Secret> given;
    Storage<Secret> taken;
    Secret* from = new (given.bytes) Secret(*text);
    Secret* to = new (taken.bytes) Secret(std::move(*from));
    EXPECT_TRUE(from->empty());
    EXPECT_EQ(to->view(), *text);
    EXPECT_FALSE(given.Holds(*text));
    from->~Secret();
    to->~Secret();
    EXPECT_FALSE(given.Holds(*text));
    EXPECT_FALSE(taken.Holds(*text));
  }
  // What the check would see of a short std::string, which keeps its text in itself.
  Storage<std::string> plain;
  auto* copy = new (plain.bytes) std::string(kShort);
  using String = std::string;
  copy->~String();
  EXPECT_TRUE(plain.Holds(kShort));
}

// Every way a holder gives its memory back, each watched for a copy of the text in a freed
// block: the buffer itself when it is destroyed, an old buffer when it grows or takes another
// one's, and what a reassignment leaves.
TEST(Secret, FreedMemoryHoldsNoCopy) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"destroyed", [] { Secret secret(kLong); }},
      {"moved from, then both destroyed",
       [] {
         Secret from(kLong);
         Secret to(std::move(from));
       }},
      {"move-assigned over",
       [] {
         Secret secret(kLong);
         secret = Secret(kOther);
       }},
      {"copied, copy-assigned over with a longer text",
       [] {
         Secret secret(kLong);
         Secret copy(secret);
         const Secret longer(kOther + kOther);
         copy = longer;
       }},
      {"grown by appending",
       [] {
         Secret secret(kLong);
         for (int i = 0; i < 64; ++i) secret.Append(kOther);
       }},
      {"cut short", [] {
         Secret secret(kLong);
         secret.Resize(3);
       }},
      {"cleared, then grown", [] {
         Secret secret(kLong);
         secret.Clear();
         secret.Append(std::string(4096, 'x'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreedMemoryWatch watch({kLong});
    watch.Start();
    c.run();
    EXPECT_EQ(watch.Stop(), std::vector<int>{0});
  }
  // What the check sees of a std::string that held the same text.
  FreedMemoryWatch watch({kLong});
  watch.Start();
  { const std::string copy(kLong); }
  EXPECT_EQ(watch.Stop(), std::vector<int>{1});
}

// The buffer a holder keeps is zeroed in place where the text leaves it.
TEST(Secret, WipedInPlace) {
  Secret secret(kLong);
  const char* const buffer = secret.data();
  secret.Clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(std::string(buffer, kLong.size()), std::string(kLong.size(), '\0'));

  Secret reassigned(kLong);
  const char* const kept = reassigned.data();
  const Secret shorter(kShort);
  reassigned = shorter;
  ASSERT_EQ(reassigned.data(), kept);  // the buffer is reused: the old text is not freed
  EXPECT_EQ(reassigned.view(), kShort);
  EXPECT_FALSE(Holds(kept, kLong.size(), kLong));

  Secret cut(kLong);
  cut.Resize(4);
  EXPECT_EQ(cut.view(), kLong.substr(0, 4));
  EXPECT_EQ(std::string(cut.data() + 4, kLong.size() - 4), std::string(kLong.size() - 4, '\0'));
}

std::string Enciphered(const std::string& value) {
  std::vector<char> container(value.size() + 64);
  int container_len = static_cast<int>(container.size());
  char key[settings::config_value_key_size + 1];
  settings::config_value_key(key);
  EXPECT_EQ(encrypt_buffer(value.data(), static_cast<int>(value.size()), container.data(),
                           &container_len, key),
            0);
  std::vector<char> hex(static_cast<std::size_t>(container_len) * 2 + 1);
  int hex_len = static_cast<int>(hex.size());
  EXPECT_EQ(bin2hex(reinterpret_cast<const unsigned char*>(container.data()), container_len,
                    hex.data(), &hex_len),
            0);
  return "Enc " + std::string(hex.data(), static_cast<std::size_t>(hex_len));
}

// The password as the configuration holds it (enciphered), deciphered into the attributes and
// copied into a transport's proxy settings: once they are gone, no freed block held it.
TEST(Secret, ConfiguredPasswordLeavesNoCopy) {
  velkarin_configuration_t_system_t system;
  auto* proxy = system.mutable_proxy();
  proxy->set_update(true);
  proxy->set_type("socks5");
  proxy->set_address("127.0.0.1");
  proxy->set_port(1080);
  proxy->set_username("alice");
  proxy->set_password(Enciphered(kLong));
  test_support::ConfigResponder responder({{test_support::kSystemCode, {system.SerializeAsString()}}});

  FreedMemoryWatch watch({kLong});
  watch.Start();
  {
    update::Attributes attributes;
    ASSERT_TRUE(attributes.Update());
    ASSERT_TRUE(attributes.GetConfig().proxy.password.view() == kLong);
    update::LegacyDownloader transport;
    transport.SetProxy(attributes.GetConfig().proxy);
    update::Attributes::Proxy settings = attributes.GetConfig().proxy;
    settings = update::Attributes::Proxy();
  }
  EXPECT_EQ(watch.Stop(), std::vector<int>{0});
}

}  // namespace
