// The filter of what a reply shows of the credential. It hides, in the text as it is logged:
// - every copy of each form of the credential (redact.h), in any letter case (Unicode case
//   folding, so a proxy that upper-cases "pässwort" or "straße" is caught too);
// - also where a line end, and the header name that starts the next line, stand inside the copy
//   (half of it in one header line, half in the next, also where it is cut at a blank);
// - also percent-encoded, as numeric character references ("&#115;", "&#x73;") or with '+' for
//   a space, and any mix of these up to kMaxDecodings times over;
// - every run of kMinFragment characters of a Base64 form, and of its letters and digits
//   whatever stands between them: a copy without its padding, cut short or in pieces;
// - the start of a copy that the end of a text cut short cuts off, from kMinFragment characters
//   on;
// - the value of a credential header (Authorization, Cookie and their kin) quoted in a line.
// A form of one to three characters is hidden only where it makes up a word of its own (see
// InWord): one to three characters turn up by chance inside most words, and hiding them there
// would hide the text, while a secret that short is found by trying fewer than a million values
// anyway; what the log must not show is a copy of it that stands for itself.
// The names of the authentication schemes (kSchemeNames) stay where they stand as words of their
// own, unless they are a whole copy of a form: a password that begins "Ntlm-" shares its start
// with the scheme NTLM, and the program's own lines name the schemes a proxy offers. What a
// fragment or a cut copy would show there is a scheme's name, nothing of the secret.
//
// Every text the filter makes of the forms or of the logged text (folded, decoded) is a Secret,
// zeroed before its memory is freed: the forms are the secrets themselves, and the logged text
// may hold the peer's copy of them.
#include "proxy/redact_filter.h"

#include <unicase.h>
#include <unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "c_ptr.h"
#include "proxy/credential.h"
#include "secret.h"
#include "string_util.h"

namespace update::proxy {

namespace internal {

// One form of the credential as it is searched for: case-folded, and for a Base64 form also its
// letters and digits alone (empty for the other forms, whose fragments are not hidden).
struct Form {
  Secret folded;
  Secret letters;
};

struct SecretForms {
  std::vector<Form> forms;
  std::size_t longest = 0;  // bytes of the longest form as made
};

}  // namespace internal

namespace {

using base::AsciiLower;
using base::EqualNoCase;
using internal::Form;
using internal::SecretForms;

// How many times over encodings are decoded: a proxy that percent-encodes what was already
// percent-encoded, or escapes a character reference, is caught.
constexpr int kMaxDecodings = 3;

// The authentication schemes the program names in its lines, in any letter case.
constexpr std::string_view kSchemeNames[] = {"Basic", "Digest", "Negotiate", "NTLM"};

// The most digits of a numeric character reference that is decoded.
constexpr std::size_t kMaxReferenceDigits = 7;

// The most characters that one byte of a copy can take in the text as the filter decodes it
// (a reference of kMaxReferenceDigits hex digits, "&#x" and ";", percent-encoded parts of it):
// how far past what is shown the filter looks for a copy that reaches into it.
constexpr std::size_t kWidestByte = 16;

bool IsLetterOrDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Whether c may stand inside a word that a short secret must make up whole to be hidden:
// anything but white space and the characters that separate fields and parameters. "1.1",
// "HTTP/1.1" and "utf-8" are one word each.
bool InWord(char c) {
  return !IsBlank(c) && !IsLineEnd(c) &&
         std::string_view(",;:=&?\"'<>()[]{}").find(c) == std::string_view::npos;
}

// A text as it is searched, and the stretch of the logged text that each of its bytes came
// from: [begin[i], end[i]).
struct View {
  Secret text;
  std::vector<std::size_t> begin;
  std::vector<std::size_t> end;

  std::string_view Text() const { return text.view(); }
  std::size_t Size() const { return text.size(); }

  // `bytes`, made of the bytes [first, last] of `from`.
  void Add(const View& from, std::size_t first, std::size_t last, std::string_view bytes) {
    for (const char c : bytes) {
      text.Append(std::string_view(&c, 1));
      begin.push_back(from.begin[first]);
      end.push_back(from.end[last]);
    }
  }
};

// The length of a header name, its colon and the blanks around them at the start of `text`;
// 0 when there is none.
std::size_t NamePrefix(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (IsLetterOrDigit(text[at]) || text[at] == '-' || text[at] == '_')) {
    ++at;
  }
  if (at == 0) return 0;
  while (at < text.size() && IsBlank(text[at])) ++at;
  if (at == text.size() || text[at] != ':') return 0;
  ++at;
  while (at < text.size() && IsBlank(text[at])) ++at;
  return at;
}

// How a view reads the line ends of the logged text.
enum class Join {
  kLines,        // without them: a copy a line end cuts in two is one copy here
  kValues,       // without them and the header name that starts the next line
  kValuesSpaced  // as kValues, with a space in their place (header values lose their blanks)
};

// The text without its line ends, read as `join` says.
View Joined(std::string_view text, Join join) {
  View view;
  bool line_start = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (IsLineEnd(text[at])) {
      line_start = true;
      continue;
    }
    const std::size_t name = line_start && join != Join::kLines ? NamePrefix(text.substr(at)) : 0;
    line_start = false;
    if (name > 0 && join == Join::kValuesSpaced) {
      view.text.Append(" ");
      view.begin.push_back(at);
      view.end.push_back(at + name);
    }
    if (name > 0) {
      at += name - 1;
      continue;
    }
    view.text.Append(text.substr(at, 1));
    view.begin.push_back(at);
    view.end.push_back(at + 1);
  }
  return view;
}

std::string_view Bytes(const std::uint8_t* bytes, int size) {
  return {reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)};
}

// The UTF-8 form of a numeric character reference at the start of `text` ("&#115;", "&#x73";
// the semicolon may be left out but for the end of the text), and how many characters it takes;
// 0 when there is none.
std::size_t Reference(std::string_view text, std::uint8_t (&utf8)[6], int& size) {
  if (text.size() < 3 || text[0] != '&' || text[1] != '#') return 0;
  const bool hex = text[2] == 'x' || text[2] == 'X';
  std::size_t at = hex ? 3 : 2;
  std::uint32_t code = 0;
  const std::size_t first = at;
  for (; at < text.size() && at - first < kMaxReferenceDigits; ++at) {
    const int digit = base::HexDigitValue(text[at]);
    if (digit < 0 || (!hex && digit > 9)) break;
    code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
  }
  // One that the end of the text cuts off may have had more digits: it is left as it stands
  // (see CutEscape).
  if (at == first || at == text.size() || code == 0 || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  if (at < text.size() && text[at] == ';') ++at;
  size = u8_uctomb(utf8, code, sizeof utf8);
  return size > 0 ? at : 0;
}

// One round of decoding: %XX escapes, numeric character references and '+' for a space.
// `changed` tells whether anything was decoded.
View Decoded(const View& in, bool& changed) {
  const std::string_view text = in.Text();
  View out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '%' && at + 2 < text.size()) {
      const int high = base::HexDigitValue(text[at + 1]);
      const int low = base::HexDigitValue(text[at + 2]);
      if (high >= 0 && low >= 0) {
        const char byte = static_cast<char>(high * 16 + low);
        out.Add(in, at, at + 2, std::string_view(&byte, 1));
        changed = true;
        at += 3;
        continue;
      }
    }
    std::uint8_t utf8[6];
    int size = 0;
    if (const std::size_t used = Reference(text.substr(at), utf8, size)) {
      out.Add(in, at, at + used - 1, Bytes(utf8, size));
      changed = true;
      at += used;
      continue;
    }
    changed = changed || text[at] == '+';
    out.Add(in, at, at, text[at] == '+' ? " " : text.substr(at, 1));
    ++at;
  }
  return out;
}

// The view case-folded (Unicode full case folding, character by character): whatever case a
// proxy gives the letters, "PÄSSWORT" and "STRASSE" among them, the folded texts are equal.
View Folded(const View& in) {
  const std::string_view text = in.Text();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  View out;
  for (std::size_t at = 0; at < text.size();) {
    ucs4_t code = 0;
    const int size = u8_mbtoucr(&code, bytes + at, text.size() - at);
    if (size < 2) {  // ASCII, or no UTF-8: a byte of its own
      const char lower = AsciiLower(text[at]);
      out.Add(in, at, at, std::string_view(&lower, 1));
      ++at;
      continue;
    }
    ucs4_t folded[8];
    std::size_t count = sizeof folded / sizeof *folded;
    ucs4_t* result = u32_casefold(&code, 1, nullptr, nullptr, folded, &count);
    // The library answers in `folded` when it fits, else in memory of its own.
    const base::CPtr<ucs4_t, std::free> allocated(result != folded ? result : nullptr);
    const std::size_t last = at + static_cast<std::size_t>(size) - 1;
    if (result == nullptr) {
      out.Add(in, at, last, text.substr(at, static_cast<std::size_t>(size)));
    }
    for (std::size_t i = 0; result != nullptr && i < count; ++i) {
      std::uint8_t utf8[6];
      const int length = u8_uctomb(utf8, result[i], sizeof utf8);
      if (length <= 0) continue;
      out.Add(in, at, last, Bytes(utf8, length));
    }
    at = last + 1;
  }
  return out;
}

// The letters and digits of a view alone: a Base64 form cut into pieces by whatever stands
// between them is one run here.
View LettersAndDigits(const View& in) {
  View out;
  const std::string_view text = in.Text();
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (IsLetterOrDigit(text[at])) out.Add(in, at, at, text.substr(at, 1));
  }
  return out;
}

// Whether the byte `at` of the view starts a word: in the view, or in the logged text, where
// what the view leaves out (a line end) separates words too. SeparatedAfter: the same after
// the byte `last`.
bool SeparatedBefore(const View& view, std::string_view logged, std::size_t at) {
  if (at == 0 || !InWord(view.Text()[at - 1])) return true;
  return view.begin[at] > 0 && !InWord(logged[view.begin[at] - 1]);
}

bool SeparatedAfter(const View& view, std::string_view logged, std::size_t last) {
  if (last + 1 == view.Size() || !InWord(view.Text()[last + 1])) return true;
  return view.end[last] < logged.size() && !InWord(logged[view.end[last]]);
}

void Hide(const View& view, std::size_t first, std::size_t last, std::vector<bool>& hidden) {
  std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(view.begin[first]),
            hidden.begin() + static_cast<std::ptrdiff_t>(view.end[last]), true);
}

// For each byte of the logged text, whether it belongs to a word that is a scheme's name.
std::vector<bool> SchemeWords(std::string_view logged) {
  std::vector<bool> scheme(logged.size(), false);
  for (std::size_t at = 0; at < logged.size();) {
    if (!InWord(logged[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < logged.size() && InWord(logged[end])) ++end;
    const std::string_view word = logged.substr(at, end - at);
    for (const std::string_view name : kSchemeNames) {
      if (EqualNoCase(word, name)) {
        std::fill(scheme.begin() + static_cast<std::ptrdiff_t>(at),
                  scheme.begin() + static_cast<std::ptrdiff_t>(end), true);
      }
    }
    at = end;
  }
  return scheme;
}

// Hides a part of a form (a fragment, the start of a cut copy), unless every letter and digit
// it covers in the logged text belongs to a scheme's name.
void HidePart(const View& view, std::size_t first, std::size_t last, std::string_view logged,
              const std::vector<bool>& scheme, std::vector<bool>& hidden) {
  bool names_only = true;
  for (std::size_t at = view.begin[first]; at < view.end[last] && names_only; ++at) {
    names_only = !IsLetterOrDigit(logged[at]) || scheme[at];
  }
  if (!names_only) Hide(view, first, last, hidden);
}

// Marks every copy of `wanted` in the view; one shorter than kMinFragment only where it makes
// up a word of its own.
void MarkCopies(const View& view, std::string_view logged, std::string_view wanted,
                std::vector<bool>& hidden) {
  if (wanted.empty()) return;
  const bool whole_word = wanted.size() < kMinFragment;
  const std::string_view text = view.Text();
  for (std::size_t at = text.find(wanted); at != std::string_view::npos;
       at = text.find(wanted, at + 1)) {
    const std::size_t last = at + wanted.size() - 1;
    if (whole_word && !(SeparatedBefore(view, logged, at) && SeparatedAfter(view, logged, last))) {
      continue;
    }
    Hide(view, at, last, hidden);
  }
}

// Marks every run of at least kMinFragment characters that the view shares with `wanted`
// (longest common substrings, found row by row).
void MarkRuns(const View& view, std::string_view wanted, std::string_view logged,
              const std::vector<bool>& scheme, std::vector<bool>& hidden) {
  if (wanted.size() < kMinFragment) return;
  const std::string_view text = view.Text();
  // run[j + 1]: how many characters up to the current one of text match wanted up to j.
  std::vector<std::size_t> run(wanted.size() + 1, 0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t longest = 0;
    for (std::size_t j = wanted.size(); j > 0; --j) {
      run[j] = text[i] == wanted[j - 1] ? run[j - 1] + 1 : 0;
      longest = std::max(longest, run[j]);
    }
    if (longest >= kMinFragment) HidePart(view, i + 1 - longest, i, logged, scheme, hidden);
  }
}

// How many characters at the end of `text` are an escape cut short ("%", "%4", "&#x4"): a copy
// cut off in the middle of its encoded form ends in one.
std::size_t CutEscape(std::string_view text) {
  if (!text.empty() && text.back() == '%') return 1;
  if (text.size() >= 2 && text[text.size() - 2] == '%' && base::HexDigitValue(text.back()) >= 0) {
    return 2;
  }
  const std::size_t amp = text.rfind('&');
  if (amp == std::string_view::npos || text.size() - amp > kMaxReferenceDigits + 3) return 0;
  std::string_view digits = text.substr(amp + 1);
  if (digits.empty()) return 1;
  if (digits.front() != '#') return 0;
  digits.remove_prefix(1);
  const bool hex = !digits.empty() && (digits.front() == 'x' || digits.front() == 'X');
  if (hex) digits.remove_prefix(1);
  for (const char c : digits) {
    const int value = base::HexDigitValue(c);
    if (value < 0 || (!hex && value > 9)) return 0;
  }
  return text.size() - amp;
}

// Marks the longest start of `wanted`, kMinFragment characters or more, that ends the view (but
// for an escape cut short): the logged text may be cut short (of a reply's body only the first
// bytes are read), and what it shows of a copy that went on past its end is hidden too.
void MarkCutCopy(const View& view, std::string_view wanted, std::string_view logged,
                 const std::vector<bool>& scheme, std::vector<bool>& hidden) {
  const std::string_view whole = view.Text();
  const std::string_view text = whole.substr(0, whole.size() - CutEscape(whole));
  for (std::size_t size = std::min(text.size(), wanted.size() - 1); size >= kMinFragment; --size) {
    if (text.substr(text.size() - size) == wanted.substr(0, size)) {
      HidePart(view, text.size() - size, whole.size() - 1, logged, scheme, hidden);
      return;
    }
  }
}

// Marks what the folded view shows of every form.
void MarkForms(const View& view, std::string_view logged, const std::vector<bool>& scheme,
               const SecretForms& forms, bool cut_short, std::vector<bool>& hidden) {
  const View letters = LettersAndDigits(view);
  for (const Form& form : forms.forms) {
    MarkCopies(view, logged, form.folded.view(), hidden);
    if (cut_short) MarkCutCopy(view, form.folded.view(), logged, scheme, hidden);
    if (form.letters.empty()) continue;
    MarkRuns(view, form.folded.view(), logged, scheme, hidden);
    MarkRuns(letters, form.letters.view(), logged, scheme, hidden);
  }
}

// Whether `text` ends in `name`, in any letter case.
bool EndsWithName(std::string_view text, std::string_view name) {
  return text.size() >= name.size() && EqualNoCase(text.substr(text.size() - name.size()), name);
}

// Where the value of a credential header begins in a line: after the first colon whose name
// (compared without regard to case) ends in a credential header's name, wherever that name
// stands, for a value may quote another header ("Server: <li>Proxy-Authorization: ...").
// npos when there is none.
std::size_t CredentialColon(std::string_view line) {
  for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && IsBlank(name.back())) name.remove_suffix(1);
    // Also Proxy-Authorization and Set-Cookie.
    for (const char* known : {"Authorization", "Cookie"}) {
      if (EndsWithName(name, known)) return colon;
    }
  }
  return std::string_view::npos;
}

// Marks, in each line of the logged text, the value of a credential header it quotes, to the
// line's end.
void MarkQuotedCredentials(std::string_view logged, std::vector<bool>& hidden) {
  for (std::size_t start = 0; start < logged.size();) {
    std::size_t end = logged.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = logged.size();
    const std::string_view line = logged.substr(start, end - start);
    const std::size_t colon = CredentialColon(line);
    const std::size_t from =
        colon == std::string_view::npos ? colon : line.find_first_not_of(" \t", colon + 1);
    if (from != std::string_view::npos) {
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(start + from),
                hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
    }
    start = end + 1;
  }
}

}  // namespace

namespace internal {

// Each way of reading the text (joined, each round of decoding) is searched folded.
std::vector<bool> HiddenBytes(std::string_view logged, const Secrets& secrets, bool cut_short) {
  std::vector<bool> hidden(logged.size(), false);
  const SecretForms& forms = secrets.Forms();
  const std::vector<bool> scheme = SchemeWords(logged);
  for (const Join join : {Join::kLines, Join::kValues, Join::kValuesSpaced}) {
    if (forms.forms.empty()) break;
    View view = Joined(logged, join);
    for (int decodings = 0;; ++decodings) {
      MarkForms(Folded(view), logged, scheme, forms, cut_short, hidden);
      bool changed = false;
      if (decodings == kMaxDecodings) break;
      View decoded = Decoded(view, changed);
      if (!changed) break;
      view = std::move(decoded);
    }
  }
  MarkQuotedCredentials(logged, hidden);
  return hidden;
}

std::size_t Lookahead(const Secrets& secrets) { return kWidestByte * secrets.Forms().longest; }

}  // namespace internal

namespace {

// Adds one form, made of the credential; a Base64 form's fragments are hidden too.
void AddForm(SecretForms& forms, std::string_view made, bool base64) {
  if (made.empty()) return;
  forms.longest = std::max(forms.longest, made.size());
  Form form;
  View folded = Folded(Joined(made, Join::kLines));
  if (base64) form.letters = std::move(LettersAndDigits(folded).text);
  form.folded = std::move(folded.text);
  forms.forms.push_back(std::move(form));
}

}  // namespace

Secrets::Secrets(std::string_view user, std::string_view password)
    : forms_(std::make_unique<SecretForms>()) {
  SecretForms& forms = *forms_;
  forms.forms.reserve(5);
  if (!user.empty()) {
    AddForm(forms, BasicToken(user, password).view(), true);
    AddForm(forms, BasicPlain(user, password).view(), false);
  }
  if (!password.empty()) {
    AddForm(forms, password, false);
    AddForm(forms, Base64(password).view(), true);
  }
  AddForm(forms, user, false);
}

// A token of hundreds of characters has so many fragments of four that ordinary header text
// would match some by chance: only its copies are hidden.
void Secrets::AddToken(std::string_view token) { AddForm(*forms_, token, false); }

Secrets::~Secrets() = default;

}  // namespace update::proxy
