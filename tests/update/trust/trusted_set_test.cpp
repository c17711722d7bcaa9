// The trusted set and the top-down refresh against repositories built in memory: the good one
// passes, and each case breaks one rule and must be refused with that rule's error and a line
// that names the role, key or version.
#include "trust/trusted_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "repository.h"
#include "support/captured_log.h"
#include "trust/error.h"
#include "trust/refresh.h"

namespace {

using namespace update;
using trust::error::Code;
using namespace trust_test;  // Pub, Repository, SignWith

// Starts the set from the repository's root version 1 with the given release floor and last
// response time, then refreshes with the envelope against the repository's own nonce and clock. It
// returns the first error, and a failed Start returns before Refresh runs. A case that expects a
// refusal from Refresh must therefore pass a floor and a time that Start accepts. The defaults of
// 0 and 0 are what every plain case uses.
std::error_code RefreshWith(const Repository& repo, const std::string& envelope,
                            trust::TrustedSet& set, uint32_t release_floor = 0,
                            int64_t last_response = 0) {
  std::error_code ec;
  set.Start(repo.Root1(), release_floor, last_response, ec);
  if (ec) return ec;
  trust::Refresh(envelope, repo.nonce, repo.now, set, ec);
  return ec;
}

// The repository as built, with no rotation roots, the release signed by the release key and the
// response by the response key, must pass the whole refresh.
TEST(TrustedSetTest, GoodRepositoryPasses) {
  Repository repo;
  trust::TrustedSet set;
  ASSERT_FALSE(RefreshWith(repo, repo.Envelope({}, repo.Release(), repo.Response()), set))
      << test_support::LogText();
  // Asserted rather than expected because the lines below dereference the held release and
  // response.
  ASSERT_TRUE(set.TrustedResponse());
  // 4 is Repository's default release_version, and 2 is the count of entries its constructor puts
  // in objects; the response lists both.
  EXPECT_EQ(set.TrustedRelease()->version, 4u);
  EXPECT_EQ(set.TrustedResponse()->objects.size(), 2u);
}

// One row of the attack table. build either edits the repository or returns the envelope to
// refresh with, expected is the code the refresh must return, and line is a substring that the
// captured log must contain.
struct Attack {
  const char* name;
  // Changes the repository, or returns the envelope to refresh with.
  std::function<std::string(Repository&)> build;
  Code expected;
  const char* line;  // a part of the refusal's line
  // Passed to Start as the floor for release versions. The rolled-back row sets 5, so the release
  // of version 4 is refused with rollback.
  uint32_t release_floor = 0;
  // A nonzero offset becomes the absolute time repo.now + offset for the earlier response. For
  // example, 7200 puts the last response two hours after the host clock, and a release expiring at
  // now + 600 is then judged expired.
  int64_t last_response_offset = 0;  // seconds after repo.now; 0: no earlier response
};

// Each row breaks one rule of an otherwise good repository. The rows run through the release, the
// response, the root chain and then the envelope's own encoding.
const Attack kAttacks[] = {
    {"release signed by an unknown key",
     [](Repository& r) {
       // A fresh key that no role of root 1 lists, so its signature counts 0 toward the release
       // threshold of 1.
       auto stranger = signer::GenerateKey();
       return r.Envelope({}, SignWith(r.ReleaseText(), {&stranger}), r.Response());
     },
     Code::threshold, "Refused release document: 0 of 1 signatures of the release keys"},
    {"release signed by the response key",
     [](Repository& r) {
       // The response key is listed in root 1, but for another role, so it counts nothing toward
       // the release keys' threshold.
       return r.Envelope({}, SignWith(r.ReleaseText(), {&r.response_key}), r.Response());
     },
     Code::threshold, "Refused release document: 0 of 1"},
    {"release with no signature",
     [](Repository& r) { return r.Envelope({}, SignWith(r.ReleaseText(), {}), r.Response()); },
     Code::threshold, "(not counted: key none)"},
    {"release payload changed after signing",
     [](Repository& r) {
       // Overwriting the last byte and then appending a brace changes the signed bytes while the
       // signature stays the release key's, so verification fails and 0 of 1 are counted.
       auto release = r.Release();
       release.payload.back() = ' ';
       release.payload += "}";
       return r.Envelope({}, release, r.Response());
     },
     Code::threshold, "Refused release document: 0 of 1"},
    {"release expired",
     [](Repository& r) {
       // Signed properly by the release key but with an expiry one day before repo.now, so only
       // the expiry rule can refuse it.
       const std::string text =
           signer::ReleaseText(r.release_version, r.now - Repository::kDay, r.objects);
       return r.Envelope({}, SignWith(text, {&r.release_key}), r.Response());
     },
     Code::expired, "Refused release version 4: expired on "},
    {"release rolled back",
     [](Repository& r) { return r.Envelope({}, r.Release(), r.Response()); }, Code::rollback,
     "Refused release version 4: version 5 was accepted before", 5},
    {"release expired by the last response's time though the clock was set back",
     [](Repository& r) {
       // The expiry at now + 600 is still ahead of the host clock. The row's 7200-second offset
       // makes the last response time later than that, so the release is refused as expired.
       const std::string text =
           signer::ReleaseText(r.release_version, r.now + 600, r.objects);
       return r.Envelope({}, SignWith(text, {&r.release_key}), r.Response());
     },
     Code::expired, "Refused release version 4: expired on ", 0, 7200},
    {"response replayed from another request",
     [](Repository& r) {
       // The nonce is filled with 0x5a. Flipping the low bit of the first byte gives 0x5b, which
       // is why the refusal names a nonce beginning 5b5a.
       auto other = r.nonce;
       other[0] ^= 1;
       const std::string text = signer::ResponseText(1, r.now + 3600, other, r.now,
                                                     r.release_version, 0, r.objects);
       return r.Envelope({}, r.Release(), SignWith(text, {&r.response_key}));
     },
     Code::nonce, "Refused response version 1: made for nonce 5b5a"},
    {"response signed by the release key",
     [](Repository& r) {
       // The release key is a listed key, but of the release role, so the response keys' threshold
       // counts 0 of 1.
       return r.Envelope({}, r.Release(), SignWith(r.ResponseText(), {&r.release_key}));
     },
     Code::threshold, "Refused response document: 0 of 1 signatures of the response keys"},
    {"response lists an object that no release lists",
     [](Repository& r) {
       // An extra entry with the engine object's id but another version and other bytes, which
       // release 4's objects do not contain.
       auto listed = r.objects;
       listed.push_back(trust_test::EntryOf("07002000VVEN04100", "00009000000000000100", "evil"));
       const std::string text = signer::ResponseText(1, r.now + 3600, r.nonce, r.now,
                                                     r.release_version, 0, listed);
       return r.Envelope({}, r.Release(), SignWith(text, {&r.response_key}));
     },
     Code::not_released,
     "object 07002000VVEN04100 version 00009000000000000100 is not in release version 4"},
    {"response lists a released object with other bytes",
     [](Repository& r) {
       // The second entry keeps its id and version but takes the size and digest of other bytes.
       // Its refusal as not in the release shows that an entry must match in more than id and
       // version.
       auto listed = r.objects;
       listed[1] = trust_test::EntryOf(listed[1].id, listed[1].version, "other bytes");
       const std::string text = signer::ResponseText(1, r.now + 3600, r.nonce, r.now,
                                                     r.release_version, 0, listed);
       return r.Envelope({}, r.Release(), SignWith(text, {&r.response_key}));
     },
     Code::not_released, "object 07002000VVDB04000 version 00002000050000000400 is not in"},
    {"response made for another release",
     [](Repository& r) {
       // Release version 3 is named while the signed release is version 4, so it is refused with
       // other_release.
       const std::string text =
           signer::ResponseText(1, r.now + 3600, r.nonce, r.now, 3, 0, r.objects);
       return r.Envelope({}, r.Release(), SignWith(text, {&r.response_key}));
     },
     Code::other_release, "made for release version 3, not 4"},
    {"host clock far behind the response",
     [](Repository& r) {
       // The response time is two days after repo.now and its expiry ten days after, so it has not
       // expired, but the host clock is far behind the signed time.
       const std::string text = signer::ResponseText(
           1, r.now + 10 * Repository::kDay, r.nonce, r.now + 2 * Repository::kDay,
           r.release_version, 0, r.objects);
       return r.Envelope({}, r.Release(), SignWith(text, {&r.response_key}));
     },
     Code::clock, "seconds behind the signed response time"},
    {"response signed long ago",
     [](Repository& r) {
       // The response time is a day before repo.now while its expiry is still an hour ahead, so it
       // is refused for its age and not as expired.
       const std::string text = signer::ResponseText(1, r.now + 3600, r.nonce,
                                                     r.now - Repository::kDay,
                                                     r.release_version, 0, r.objects);
       return r.Envelope({}, r.Release(), SignWith(text, {&r.response_key}));
     },
     Code::clock, "seconds before the host clock"},
    {"response expired",
     [](Repository& r) {
       // The response expired 60 seconds before repo.now; its response time is now and its nonce
       // is the right one.
       const std::string text = signer::ResponseText(1, r.now - 60, r.nonce, r.now,
                                                     r.release_version, 0, r.objects);
       return r.Envelope({}, r.Release(), SignWith(text, {&r.response_key}));
     },
     Code::expired, "Refused response version 1: expired on "},
    {"root expired",
     [](Repository& r) {
       // The next root is signed properly but has already expired.
       auto next = signer::GenerateKey();
       // Root 2 is signed by root 1's key and by its own new key, so it meets both thresholds. Its
       // expiry is one second before repo.now, which leaves only the expiry rule to refuse it.
       const std::string text =
           signer::RootText(2, r.now - 1, {{Pub(next)}, 1}, {{Pub(r.release_key)}, 1},
                            {{Pub(r.response_key)}, 1});
       return r.Envelope({SignWith(text, {&r.root_key, &next})}, r.Release(), r.Response());
     },
     Code::expired, "Refused root version 2: expired on "},
    {"root rotation signed by the new keys alone",
     [](Repository& r) {
       // Signed by the new key alone, so root 1's root keys count 0 of 1, and the line names root
       // version 1.
       auto next = signer::GenerateKey();
       return r.Envelope({SignWith(r.RootText(2, next), {&next})}, r.Release(), r.Response());
     },
     Code::threshold, "Refused root version 2: 0 of 1 signatures of the root keys of root version 1"},
    {"root rotation signed by the old keys alone",
     [](Repository& r) {
       // Signed by the old key alone. The line names root version 2, so a newer root must also
       // meet the threshold of the root keys it lists itself.
       auto next = signer::GenerateKey();
       return r.Envelope({SignWith(r.RootText(2, next), {&r.root_key})}, r.Release(),
                         r.Response());
     },
     Code::threshold, "Refused root version 2: 0 of 1 signatures of the root keys of root version 2"},
    {"root version skipped",
     [](Repository& r) {
       // Version 3 after a trusted version 1 is refused on its version, even though both the old
       // and the new root keys signed it.
       auto next = signer::GenerateKey();
       return r.Envelope({SignWith(r.RootText(3, next), {&r.root_key, &next})}, r.Release(),
                         r.Response());
     },
     Code::root_version,
     "Refused root version 3: the trusted root is version 1, and a newer root must be its "
     "version + 1 (2)"},
    {"envelope cut short",
     [](Repository& r) {
       // Dropping the envelope's last byte leaves the final document's signature short, and the
       // envelope is refused before any document in it is judged.
       std::string bytes = r.Envelope({}, r.Release(), r.Response());
       bytes.pop_back();
       return bytes;
     },
     Code::bad_envelope, "Refused signature envelope: signature cut short"},
};

// Each attack gets a fresh Repository, because build may edit it. The log is cleared first so that
// the substring search sees only this refresh's lines.
TEST(TrustedSetTest, EachAttackIsRefusedByItsRule) {
  for (const auto& attack : kAttacks) {
    SCOPED_TRACE(attack.name);
    test_support::ClearLog();
    Repository repo;
    const std::string envelope = attack.build(repo);
    trust::TrustedSet set;
    // An offset of 0 keeps last_response at 0, which RefreshWith passes on as no earlier response.
    const int64_t last = attack.last_response_offset ? repo.now + attack.last_response_offset : 0;
    const std::error_code ec = RefreshWith(repo, envelope, set, attack.release_floor, last);
    EXPECT_EQ(ec, trust::error::make_error_code(attack.expected)) << ec.message();
    EXPECT_NE(test_support::LogText().find(attack.line), std::string::npos)
        << test_support::LogText();
    // Whatever rule refused the refresh, no response may be left trusted.
    EXPECT_FALSE(set.TrustedResponse());
  }
}

// Rotation 1 -> 2 -> 3, each signed by the keys before it and its own, is accepted and the
// newest root is the one kept; the release is then judged by version 3's release keys.
TEST(TrustedSetTest, RootRotationIsFollowedVersionByVersion) {
  // The rotation keeps the repository's response key throughout and moves the release key at
  // version 3, so the release signature shows which root's keys were used.
  Repository repo;
  auto k2 = signer::GenerateKey();
  auto k3 = signer::GenerateKey();
  auto release3 = signer::GenerateKey();
  // RootText(2, k2) lists k2 as the root key and keeps the repository's release and response keys.
  // Root 1's key and k2 both sign it.
  const auto root2 = SignWith(repo.RootText(2, k2), {&repo.root_key, &k2});
  // Root 3 lists k3 for root and release3 for release, and keeps the response key.
  const std::string root3_text = signer::RootText(
      3, repo.now + 365 * Repository::kDay, {{Pub(k3)}, 1}, {{Pub(release3)}, 1},
      {{Pub(repo.response_key)}, 1});
  // Signed by k2, the root key of the version before it, and by k3, its own root key.
  const auto root3 = SignWith(root3_text, {&k2, &k3});
  trust::TrustedSet set;
  ASSERT_FALSE(RefreshWith(
      repo, repo.Envelope({root2, root3}, SignWith(repo.ReleaseText(), {&release3}),
                          repo.Response()),
      set))
      << test_support::LogText();
  // The newest accepted root is both the parsed root and the document kept, which is what a later
  // Start is given.
  EXPECT_EQ(set.TrustedRoot().version, 3u);
  EXPECT_EQ(set.TrustedRootDocument().payload, root3_text);

  // The old release key no longer counts once version 3 holds.
  test_support::ClearLog();
  // The same chain with the release signed by the repository's release key, which version 3 no
  // longer lists, is refused on threshold.
  trust::TrustedSet again;
  EXPECT_EQ(RefreshWith(repo, repo.Envelope({root2, root3}, repo.Release(), repo.Response()),
                        again),
            trust::error::make_error_code(Code::threshold));

  // Kept version 3 is a valid start of its own, and version 2 no longer changes it.
  std::error_code ec;
  // Starting from root 3 succeeds on its own keys. A root 2 given afterwards is older than the
  // trusted version, so it is passed over without an error and the version stays 3.
  trust::TrustedSet kept;
  kept.Start(root3, 0, 0, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  kept.UpdateRoot(root2, ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(kept.TrustedRoot().version, 3u);
}

// One fleet, three kept roots, one server: roots 2 and 3 rotate every key (root, release,
// response), each signed by the root keys before it and its own. Whatever a client already
// trusts is passed over, so one chain serves clients at 1, 2 and 3; a chain whose versions do
// not rise, or a newer root the trusted keys did not sign, is refused.
TEST(TrustedSetTest, OneRootChainServesAMixedFleet) {
  // Clients that already trust versions 1, 2 and 3 all refresh against one envelope, whose release
  // and response are signed by version 3's keys.
  Repository repo;
  // The arrays are sized 4 so that an index equals a root version; indices 0 and 1 are unused
  // because version 1's keys are the repository's own.
  signer::Key k[4], release[4], response[4];
  for (int v = 2; v <= 3; ++v) {
    k[v] = signer::GenerateKey();
    release[v] = signer::GenerateKey();
    response[v] = signer::GenerateKey();
  }
  // Builds roots that list version 3's release and response keys and take only the version and
  // root key as arguments; it is used for root 3, forged3 and root 4.
  const auto root_text = [&](uint32_t version, const signer::Key& key) {
    return signer::RootText(version, repo.now + 365 * Repository::kDay, {{Pub(key)}, 1},
                            {{Pub(release[3])}, 1}, {{Pub(response[3])}, 1});
  };
  // Root 2 lists its own root, release and response keys, so a client that stopped at version 2
  // could not accept the version 3 release or response.
  const auto root2_text = signer::RootText(2, repo.now + 365 * Repository::kDay, {{Pub(k[2])}, 1},
                                           {{Pub(release[2])}, 1}, {{Pub(response[2])}, 1});
  // Signed by root 1's key and k[2], which meets the threshold of the trusted root and its own.
  const auto root2 = SignWith(root2_text, {&repo.root_key, &k[2]});
  // Signed by k[2] and k[3], meeting version 2's threshold and its own.
  const auto root3 = SignWith(root_text(3, k[3]), {&k[2], &k[3]});
  // Newer roots that the trusted keys never signed: their own keys alone.
  const auto forged2 = SignWith(root2_text, {&k[2]});
  // For a client at 2, forged3 is the next version but k[2] never signed it. For a client at 3 it
  // is the version already trusted, so it is passed over.
  const auto forged3 = SignWith(root_text(3, k[3]), {&k[3]});
  // Version 4 signed by the keys of 2 alone: past the next for a client at 2, and for a client
  // at 3 not signed by its trusted keys.
  const auto root4 = SignWith(root_text(4, k[3]), {&k[2]});
  // start[i] is the kept root of the client at version i + 1; all three Starts succeed.
  const trust::SignedDocument start[] = {repo.Root1(), root2, root3};
  const std::string release_text = repo.ReleaseText();
  const std::string response_text = repo.ResponseText();
  // Only a refresh whose root chain ends at version 3 can count these signatures.
  const auto release3 = SignWith(release_text, {&release[3]});
  const auto response3 = SignWith(response_text, {&response[3]});

  struct Outcome {
    Code code;         // Code::ok: taken, and root 3 trusted
    const char* line;  // a part of the refusal's line
  };
  // In "a step down", root 3 comes first. The client at 1 refuses it for threshold, because k[2]
  // is not a key of root 1. The clients at 2 and 3 take or pass over root 3 and then refuse root
  // 2, because versions must rise. "root 2 twice" is refused for every client, even the one for
  // which each copy would be passed over.
  const struct {
    const char* name;
    std::vector<trust::SignedDocument> roots;
    Outcome at[3];  // for the clients whose kept root is 1, 2 and 3
  } cases[] = {
      {"roots 2 and 3", {root2, root3}, {{Code::ok, ""}, {Code::ok, ""}, {Code::ok, ""}}},
      {"only the roots above 2", {root3},
       {{Code::threshold, "Refused root version 3: 0 of 1 signatures of the root keys of root "
                          "version 1"},
        {Code::ok, ""},
        {Code::ok, ""}}},
      {"root 2 twice", {root2, root2},
       {{Code::root_version, "Refused root version 2: root version 2 came before it"},
        {Code::root_version, "Refused root version 2: root version 2 came before it"},
        {Code::root_version, "Refused root version 2: root version 2 came before it"}}},
      {"a step down", {root3, root2},
       {{Code::threshold, "Refused root version 3: 0 of 1"},
        {Code::root_version, "Refused root version 2: root version 3 came before it"},
        {Code::root_version, "Refused root version 2: root version 3 came before it"}}},
      {"a newer root 2 signed by its own keys alone", {forged2, root3},
       {{Code::threshold, "Refused root version 2: 0 of 1 signatures of the root keys of root "
                          "version 1"},
        {Code::ok, ""},
        {Code::ok, ""}}},
      {"a newer root 3 signed by its own keys alone", {root2, forged3},
       {{Code::threshold, "Refused root version 3: 0 of 1 signatures of the root keys of root "
                          "version 2"},
        {Code::threshold, "Refused root version 3: 0 of 1 signatures of the root keys of root "
                          "version 2"},
        {Code::ok, ""}}},
      {"a root past the next", {root2, root4},
       {{Code::root_version, "Refused root version 4: the trusted root is version 2, and a newer "
                            "root must be its version + 1 (3)"},
        {Code::root_version, "Refused root version 4: the trusted root is version 2, and a newer "
                             "root must be its version + 1 (3)"},
        {Code::threshold, "Refused root version 4: 0 of 1 signatures of the root keys of root "
                          "version 3"}}},
  };
  // Every case runs against every client, which gives 21 refreshes, each on a fresh set and with a
  // cleared log.
  for (const auto& c : cases) {
    for (int client = 0; client < 3; ++client) {
      SCOPED_TRACE(std::string(c.name) + ", client at root version " + std::to_string(client + 1));
      test_support::ClearLog();
      trust::TrustedSet set;
      std::error_code ec;
      set.Start(start[client], 0, 0, ec);
      ASSERT_FALSE(ec) << test_support::LogText();
      trust::Refresh(repo.Envelope(c.roots, release3, response3), repo.nonce, repo.now, set, ec);
      const Outcome& want = c.at[client];
      // A taken refresh must end at root 3 with a trusted response, and the roots it passed over
      // may log only at level 7 or finer.
      if (want.code == Code::ok) {
        EXPECT_FALSE(ec) << test_support::LogText();
        EXPECT_EQ(set.TrustedRoot().version, 3u);
        EXPECT_TRUE(set.TrustedResponse());
        // Passed over without a line above debug.
        for (const auto& line : test_support::LoggedLines()) EXPECT_GE(line.level, 7);
      } else {
        // A refusal carries the case's code and line and leaves no response trusted.
        EXPECT_EQ(ec, trust::error::make_error_code(want.code)) << test_support::LogText();
        EXPECT_NE(test_support::LogText().find(want.line), std::string::npos)
            << test_support::LogText();
        EXPECT_FALSE(set.TrustedResponse());
      }
    }
  }
}

// A root that the trusted keys signed is parsed; one they did not is read for its version
// alone, and a document that no strict reader takes is refused before its version is known.
TEST(TrustedSetTest, ARootNoTrustedKeySignedIsReadForItsVersionAlone) {
  // UpdateRoot on a root that a stranger signed, given to a set started at version 1.
  Repository repo;
  auto stranger = signer::GenerateKey();
  const struct {
    const char* name;
    std::string payload;
    Code code;
    const char* line;
  } cases[] = {
      {"an old version with no keys", R"({"type":"root","version":1})", Code::ok, ""},
      {"deeply nested",
       R"({"type":"root","version":1,"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
       Code::bad_document, "Refused root document: nested deeper than 64 levels at byte "},
      {"no version", R"({"type":"root"})", Code::bad_document,
       "Refused root document: no integer \"version\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    trust::TrustedSet set;
    std::error_code ec;
    set.Start(repo.Root1(), 0, 0, ec);
    ASSERT_FALSE(ec);
    // Only the stranger signs, so no trusted key counts for any case.
    set.UpdateRoot(SignWith(c.payload, {&stranger}), ec);
    // Version 1 equals the trusted version, so the bare document is passed over. Its empty line
    // matches any log, because find of an empty string returns 0.
    if (c.code == Code::ok) {
      EXPECT_FALSE(ec) << test_support::LogText();
    } else {
      EXPECT_EQ(ec, trust::error::make_error_code(c.code)) << test_support::LogText();
    }
    EXPECT_NE(test_support::LogText().find(c.line), std::string::npos) << test_support::LogText();
  }
}

// A root of the version the client already trusts is passed over whoever signed it: neither
// kept as the trusted root's document (what the trust state stores for the next run) nor
// adopted, so the keys it names count for nothing, in this refresh or from the kept state.
TEST(TrustedSetTest, APassedOverRootOfTheTrustedVersionChangesNothing) {
  // Each case offers a second root of version 2 to a client that already trusts the real root 2.
  Repository repo;
  auto k2 = signer::GenerateKey();
  auto evil_root = signer::GenerateKey();
  auto evil_release = signer::GenerateKey();
  auto evil_response = signer::GenerateKey();
  const auto root2 = SignWith(repo.RootText(2, k2), {&repo.root_key, &k2});
  // A version 2 root that lists only keys the attack holds.
  const std::string evil_text = signer::RootText(
      2, repo.now + 365 * Repository::kDay, {{Pub(evil_root)}, 1}, {{Pub(evil_release)}, 1},
      {{Pub(evil_response)}, 1});
  const struct {
    const char* name;
    trust::SignedDocument root;
  } cases[] = {
      {"signed by its own keys alone", SignWith(evil_text, {&evil_root})},
      {"signed by its own keys and the trusted root's", SignWith(evil_text, {&evil_root, &k2})},
      {"signed by nobody", SignWith(evil_text, {})},
  };
  // A release and a response that only the evil root's keys could make count.
  const auto evil_release_doc = SignWith(repo.ReleaseText(), {&evil_release});
  const auto evil_response_doc = SignWith(repo.ResponseText(), {&evil_response});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the maker's own release and response: taken, and root 2 stays as it was.
    test_support::ClearLog();
    // First the repository's own release and response: the refresh is taken, and the trusted root
    // stays exactly root 2's document, signature by signature.
    trust::TrustedSet set;
    std::error_code ec;
    set.Start(root2, 0, 0, ec);
    ASSERT_FALSE(ec) << test_support::LogText();
    trust::Refresh(repo.Envelope({c.root}, repo.Release(), repo.Response()), repo.nonce, repo.now,
                   set, ec);
    ASSERT_FALSE(ec) << test_support::LogText();
    EXPECT_EQ(set.TrustedRoot().version, 2u);
    EXPECT_EQ(set.TrustedRootDocument().payload, root2.payload);
    ASSERT_EQ(set.TrustedRootDocument().signatures.size(), root2.signatures.size());
    for (size_t i = 0; i < root2.signatures.size(); ++i) {
      EXPECT_EQ(set.TrustedRootDocument().signatures[i].key_id, root2.signatures[i].key_id);
      EXPECT_EQ(set.TrustedRootDocument().signatures[i].bytes, root2.signatures[i].bytes);
    }
    // The release keys in force are still root 2's, which RootText(2, k2) took from the
    // repository's release key.
    EXPECT_EQ(set.TrustedRoot().release.key_ids,
              std::vector<trust::KeyID>{trust::KeyIDOf(Pub(repo.release_key))});

    // In the same refresh, the passed-over root's release key counts for nothing.
    test_support::ClearLog();
    // The same passed-over root with the evil release and response: the release is refused, and
    // the line names the evil release key as not counted under root version 2.
    trust::TrustedSet same;
    same.Start(root2, 0, 0, ec);
    ASSERT_FALSE(ec);
    trust::Refresh(repo.Envelope({c.root}, evil_release_doc, evil_response_doc), repo.nonce,
                   repo.now, same, ec);
    EXPECT_EQ(ec, trust::error::make_error_code(Code::threshold));
    EXPECT_TRUE(test_support::Logged(
        3, "signatures",
        "Refused release document: 0 of 1 signatures of the release keys of root version 2 "
        "(not counted: key " + trust::ShortID(trust::KeyIDOf(Pub(evil_release))) + ")"))
        << test_support::LogText();

    // The next run starts from the document kept: root 2's keys, not the passed-over root's.
    test_support::ClearLog();
    // A later run starts from whatever TrustedRootDocument kept. Because that is root 2's
    // document, the evil release is refused even with no root in the envelope.
    trust::TrustedSet next;
    next.Start(set.TrustedRootDocument(), 0, 0, ec);
    ASSERT_FALSE(ec) << test_support::LogText();
    trust::Refresh(repo.Envelope({}, evil_release_doc, evil_response_doc), repo.nonce, repo.now,
                   next, ec);
    EXPECT_EQ(ec, trust::error::make_error_code(Code::threshold));
    EXPECT_FALSE(next.TrustedResponse());
  }
}

// Signatures first: a release or a response that its role's keys did not sign is refused for
// that, whatever its text is; its JSON is never read, so no line of the reader's appears.
TEST(TrustedSetTest, ADocumentIsRefusedForItsSignaturesBeforeItsJsonIsRead) {
  // Each case breaks exactly one document, and the other is the repository's own, so the single
  // refusal line must come from the signature count.
  Repository repo;
  auto stranger = signer::GenerateKey();
  // Nested 32000 levels deep, far past the 64-level bound that the root reader reports elsewhere.
  const std::string deep = "{\"x\":" + std::string(32000, '[') + std::string(32000, ']') + "}";
  // A text that no strict JSON reader takes.
  const std::string not_json = "\xef\xbb\xbf{\"type\":\"response\",,}";
  const struct {
    const char* name;
    bool release;  // which document is broken; the other is the maker's own
    trust::SignedDocument doc;
    const char* line;
  } cases[] = {
      {"a response nested past the bound, unsigned", false, SignWith(deep, {}),
       "Refused response document: 0 of 1 signatures of the response keys of root version 1 "
       "(not counted: key none)"},
      {"a response that is no JSON, signed by the release key", false,
       SignWith(not_json, {&repo.release_key}),
       "Refused response document: 0 of 1 signatures of the response keys of root version 1 "
       "(not counted: key "},
      {"a release nested past the bound, signed by a stranger", true, SignWith(deep, {&stranger}),
       "Refused release document: 0 of 1 signatures of the release keys of root version 1 "
       "(not counted: key "},
      {"a release that is no JSON, unsigned", true, SignWith(not_json, {}),
       "Refused release document: 0 of 1 signatures of the release keys of root version 1 "
       "(not counted: key none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::ClearLog();
    trust::TrustedSet set;
    const std::string envelope = c.release ? repo.Envelope({}, c.doc, repo.Response())
                                           : repo.Envelope({}, repo.Release(), c.doc);
    EXPECT_EQ(RefreshWith(repo, envelope, set), trust::error::make_error_code(Code::threshold))
        << test_support::LogText();
    const auto lines = test_support::LoggedLines();
    // Exactly one line, and rfind(text, 0) == 0 checks that it begins with the case's text, so no
    // line from the JSON reader came before it.
    ASSERT_EQ(lines.size(), 1u) << test_support::LogText();
    EXPECT_EQ(lines[0].message.rfind(c.line, 0), 0u) << test_support::LogText();
    EXPECT_FALSE(set.TrustedResponse());
  }
}

// The set keeps its own order: the start, the root chain ended by its expiry check, the release,
// the response. Each update out of that order is refused with one line and out_of_order before
// anything of its document is read, and the set stays as it was.
TEST(TrustedSetTest, AnUpdateOutOfOrderIsRefusedAndChangesNothing) {
  // Each case replays its setup steps on a fresh set, then tries one step out of order and
  // compares the set before and after.
  Repository repo;
  auto k2 = signer::GenerateKey();
  const auto root2 = SignWith(repo.RootText(2, k2), {&repo.root_key, &k2});
  enum class Step { kStart, kRoot, kExpiry, kRelease, kResponse };
  using S = Step;
  const struct {
    const char* name;
    // Every setup step must succeed, or the refused step would not be tried from the state the
    // case names.
    std::vector<Step> before;  // each passes
    Step refused;
    const char* line;
  } cases[] = {
      {"a root before the start", {}, S::kRoot, "Refused root: no trusted root to start from"},
      {"the root's expiry before the start", {}, S::kExpiry,
       "Refused root: no trusted root to start from"},
      {"a release before the start", {}, S::kRelease,
       "Refused release: no trusted root to start from"},
      {"a response before the start", {}, S::kResponse,
       "Refused response: no trusted root to start from"},
      {"a release before the root chain has ended", {S::kStart}, S::kRelease,
       "Refused release: the root chain has not ended"},
      {"a release after a root of the chain", {S::kStart, S::kRoot}, S::kRelease,
       "Refused release: the root chain has not ended"},
      {"a response straight after the start", {S::kStart}, S::kResponse,
       "Refused response: no trusted release before it"},
      {"a response before a release", {S::kStart, S::kExpiry}, S::kResponse,
       "Refused response: no trusted release before it"},
      {"a root after the chain has ended", {S::kStart, S::kExpiry}, S::kRoot,
       "Refused root: the root chain has ended"},
      {"a root after the release", {S::kStart, S::kExpiry, S::kRelease}, S::kRoot,
       "Refused root: the root chain has ended"},
      {"a root after the response", {S::kStart, S::kExpiry, S::kRelease, S::kResponse}, S::kRoot,
       "Refused root: the root chain has ended"},
      {"a release after the response", {S::kStart, S::kExpiry, S::kRelease, S::kResponse},
       S::kRelease, "Refused release: a response was already taken"},
      {"a second response", {S::kStart, S::kExpiry, S::kRelease, S::kResponse}, S::kResponse,
       "Refused response: a response was already taken"},
  };
  // A snapshot of everything the set exposes, compared before and after the refused step.
  struct Held {
    uint32_t root_version;
    std::string root_payload;
    // 0 stands for no trusted release, since the held lambda maps an empty TrustedRelease to 0.
    uint32_t release_version;  // 0: none
    bool response;
    bool operator==(const Held& o) const {
      return root_version == o.root_version && root_payload == o.root_payload &&
             release_version == o.release_version && response == o.response;
    }
  };
  const auto held = [](const trust::TrustedSet& set) {
    return Held{set.TrustedRoot().version, set.TrustedRootDocument().payload,
                set.TrustedRelease() ? set.TrustedRelease()->version : 0u,
                set.TrustedResponse().has_value()};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trust::TrustedSet set;
    // One step each, with the repository's valid documents, so the order of calls is the only
    // thing that can cause the refusal.
    const auto run = [&](Step step) {
      std::error_code ec;
      switch (step) {
        case S::kStart: set.Start(repo.Root1(), 0, 0, ec); break;
        case S::kRoot: set.UpdateRoot(root2, ec); break;
        case S::kExpiry: set.CheckRootExpiry(repo.now, ec); break;
        case S::kRelease: set.UpdateRelease(repo.Release(), repo.now, ec); break;
        case S::kResponse: set.UpdateResponse(repo.Response(), repo.nonce, repo.now, ec); break;
      }
      return ec;
    };
    // If a setup step fails, the case has already failed, and the refused step is skipped.
    bool ready = true;
    for (Step step : c.before) {
      const std::error_code ec = run(step);
      EXPECT_FALSE(ec) << ec.message() << test_support::LogText();
      ready = ready && !ec;
    }
    if (!ready) continue;
    const Held was = held(set);
    // The log is cleared after the setup, so only the refused step's lines are counted.
    test_support::ClearLog();
    EXPECT_EQ(run(c.refused), trust::error::make_error_code(Code::out_of_order));
    EXPECT_TRUE(held(set) == was);
    const auto lines = test_support::LoggedLines();
    // Exactly one line at level 3, whose text equals the case's line in full.
    EXPECT_EQ(lines.size(), 1u) << test_support::LogText();
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].message, c.line);
  }
}

// A root that has expired ends no chain: no release is taken under it.
TEST(TrustedSetTest, NoReleaseIsTakenUnderAnExpiredRoot) {
  // Start is given a root 1 whose expiry is one second before repo.now.
  Repository repo;
  const std::string text =
      signer::RootText(1, repo.now - 1, {{Pub(repo.root_key)}, 1}, {{Pub(repo.release_key)}, 1},
                       {{Pub(repo.response_key)}, 1});
  trust::TrustedSet set;
  std::error_code ec;
  set.Start(SignWith(text, {&repo.root_key}), 0, 0, ec);
  // Start succeeds on the expired root; its expiry is refused only by CheckRootExpiry.
  ASSERT_FALSE(ec) << test_support::LogText();
  set.CheckRootExpiry(repo.now, ec);
  EXPECT_EQ(ec, trust::error::make_error_code(Code::expired));
  test_support::ClearLog();
  set.UpdateRelease(repo.Release(), repo.now, ec);
  // The chain is not ended by a failed expiry check, so the release is refused as out of order
  // rather than read.
  EXPECT_EQ(ec, trust::error::make_error_code(Code::out_of_order));
  EXPECT_TRUE(test_support::Logged(3, "trusted_set",
                                   "Refused release: the root chain has not ended"))
      << test_support::LogText();
  EXPECT_FALSE(set.TrustedRelease());
}

// Until a response is taken a release may be replaced, never by an older one; the response must
// then name the release that stands, and once one is taken no second one replaces it.
TEST(TrustedSetTest, AReleaseMayBeReplacedUntilAResponseIsTaken) {
  // One set takes two releases, a rollback, a response for the wrong release and then two
  // responses, in that order.
  Repository repo;
  // Releases of any version, all signed by the release key and expiring in 30 days.
  const auto release = [&](uint32_t version) {
    return SignWith(signer::ReleaseText(version, repo.now + 30 * Repository::kDay, repo.objects),
                    {&repo.release_key});
  };
  // Responses with their own version and the release version they name, all signed by the response
  // key.
  const auto response = [&](uint32_t version, uint32_t release_version) {
    return SignWith(signer::ResponseText(version, repo.now + 3600, repo.nonce, repo.now,
                                         release_version, 0, repo.objects),
                    {&repo.response_key});
  };
  trust::TrustedSet set;
  std::error_code ec;
  set.Start(repo.Root1(), 0, 0, ec);
  ASSERT_FALSE(ec);
  set.CheckRootExpiry(repo.now, ec);
  ASSERT_FALSE(ec);
  set.UpdateRelease(release(4), repo.now, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  // Version 5 replaces version 4, because no response has been taken yet.
  set.UpdateRelease(release(5), repo.now, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  EXPECT_EQ(set.TrustedRelease()->version, 5u);

  test_support::ClearLog();
  // Version 4 after 5 is refused as a rollback, and 5 stays.
  set.UpdateRelease(release(4), repo.now, ec);
  EXPECT_EQ(ec, trust::error::make_error_code(Code::rollback));
  EXPECT_TRUE(test_support::Logged(3, "trusted_set",
                                   "Refused release version 4: version 5 was accepted before"))
      << test_support::LogText();
  EXPECT_EQ(set.TrustedRelease()->version, 5u);

  // A response that names release 4 is refused, because 5 is the release that stands.
  set.UpdateResponse(response(1, 4), repo.nonce, repo.now, ec);
  EXPECT_EQ(ec, trust::error::make_error_code(Code::other_release));
  EXPECT_FALSE(set.TrustedResponse());
  set.UpdateResponse(response(1, 5), repo.nonce, repo.now, ec);
  ASSERT_FALSE(ec) << test_support::LogText();
  // A second response, even one of a newer version, is out of order, and response version 1 is
  // kept.
  set.UpdateResponse(response(2, 5), repo.nonce, repo.now, ec);
  EXPECT_EQ(ec, trust::error::make_error_code(Code::out_of_order));
  EXPECT_EQ(set.TrustedResponse()->version, 1u);
}

// Start alone must meet the threshold of the root keys that the starting root lists itself.
TEST(TrustedSetTest, StartRefusesARootNotSignedByItsOwnKeys) {
  Repository repo;
  auto stranger = signer::GenerateKey();
  trust::TrustedSet set;
  std::error_code ec;
  // The root lists the repository's root key but only a stranger signed it, so 0 of 1 are counted.
  set.Start(SignWith(repo.RootText(1, repo.root_key), {&stranger}), 0, 0, ec);
  EXPECT_EQ(ec, trust::error::make_error_code(Code::threshold));
}

}  // namespace
