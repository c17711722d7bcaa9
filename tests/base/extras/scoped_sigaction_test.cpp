// A signal's action for a scope: in force inside it, the earlier one back after it, and a refusal
// said.
#include <gtest/gtest.h>
#include <signal.h>

#include "scoped_sigaction.h"

namespace {

void Ours(int) {}
void Earlier(int) {}

void (*ActionOf(int sig))(int) {
  struct sigaction now {};
  EXPECT_EQ(sigaction(sig, nullptr, &now), 0);
  return now.sa_handler;
}

// Sets `handler` as the action of `sig` the plain way, for the test's own set-up.
void SetAction(int sig, void (*handler)(int)) {
  struct sigaction set {};
  set.sa_handler = handler;
  sigemptyset(&set.sa_mask);
  ASSERT_EQ(sigaction(sig, &set, nullptr), 0);
}

TEST(ScopedSigaction, InForceInsideAndEarlierBackAfter) {
  struct Case {
    int sig;
    void (*earlier)(int);
    void (*ours)(int);
  } cases[] = {
      {SIGCHLD, SIG_IGN, SIG_DFL}, {SIGCHLD, &Earlier, SIG_DFL}, {SIGABRT, SIG_DFL, &Ours},
      {SIGTERM, &Earlier, &Ours},  {SIGUSR1, SIG_IGN, &Ours},
  };
  for (const Case& c : cases) {
    SetAction(c.sig, c.earlier);
    {
      const base::ScopedSigaction guard(c.sig, c.ours);
      EXPECT_TRUE(guard.ok()) << c.sig;
      EXPECT_EQ(ActionOf(c.sig), c.ours) << c.sig;
    }
    EXPECT_EQ(ActionOf(c.sig), c.earlier) << c.sig;
    SetAction(c.sig, SIG_DFL);
  }
}

// SIGKILL's action cannot be set: the guard says so, for its user to go on without it.
TEST(ScopedSigaction, RefusedActionIsSaid) {
  const base::ScopedSigaction guard(SIGKILL, &Ours);
  EXPECT_FALSE(guard.ok());
  EXPECT_EQ(ActionOf(SIGKILL), SIG_DFL);
}

}  // namespace
