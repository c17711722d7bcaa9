// The forms of the proxy credential that a reply's logged text must not show, below the filter
// that looks for them (redact_filter.h) and the writers of what a reply shows (redact.h) and of
// the tokens sent (auth.h). The forms are made in redact_filter.cpp, the one place that knows
// how they are searched for.
#pragma once

#include <memory>
#include <string_view>

namespace update::proxy {

namespace internal {
struct SecretForms;
}  // namespace internal

// What a reply may show back of the configured credential: the user name and the password,
// the two as Basic authentication joins them, their Base64 token and the Base64 of the password
// alone; and the tokens of the schemes other than Basic. Every form made of them lives in
// memory that is zeroed before it is freed (secret.h).
class Secrets {
 public:
  Secrets(std::string_view user, std::string_view password);
  ~Secrets();
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;

  // A token of another scheme (Negotiate, NTLM), sent or received, in its Base64 form.
  void AddToken(std::string_view token);

  const internal::SecretForms& Forms() const { return *forms_; }

 private:
  std::unique_ptr<internal::SecretForms> forms_;
};

}  // namespace update::proxy
