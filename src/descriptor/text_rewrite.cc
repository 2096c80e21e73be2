/*
 * Rebuilds a text from left to right: unmatched stretches are copied from the input, and
 * replacements are appended between them. The line rule is a callback run by the
 * regular-expression loop; it puts each matched line together again from its two groups, and asks
 * the quote scanner whether the suffix goes inside a closing quote. No state is kept between
 * calls.
 */
#include "descriptor/text_rewrite.h"

#include <vector>

#include "descriptor/scalar_render.h"

namespace wex {

RE2::Options byteMatchingOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  // A pattern that fails to compile prints nothing, so only the RE2 object's own status tells.
  options.set_log_errors(false);
  return options;
}

std::string replaceAllMatches(
    std::string_view text, const RE2& re,
    const std::function<void(std::string& out, const std::string_view* groups)>& build) {
  const int groupCount = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(groupCount));
  std::vector<std::string_view> groups(static_cast<size_t>(groupCount));
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  out.reserve(text.size());
  size_t lastMatchEnd = 0;
  size_t searchPos = 0;
  while (searchPos <= text.size()) {
    // The whole text is passed with a start offset, so "^" and "\b" still see the character before
    // searchPos.
    if (!re.Match(whole, searchPos, text.size(), RE2::UNANCHORED, pieces.data(), groupCount)) {
      break;
    }
    const auto matchStart = static_cast<size_t>(pieces[0].data() - text.data());
    const size_t matchEnd = matchStart + pieces[0].size();
    out.append(text.substr(lastMatchEnd, matchStart - lastMatchEnd));
    // An empty match just after a match would replace the same place twice.
    if (matchEnd > lastMatchEnd || matchStart == 0) {
      for (size_t i = 0; i < groups.size(); ++i) {
        groups[i] = pieces[i].data() != nullptr
                        ? std::string_view(pieces[i].data(), pieces[i].size())
                        : std::string_view();
      }
      build(out, groups.data());
    }
    lastMatchEnd = matchEnd;
    // At the end of the text a width of 1 moves searchPos past the size and ends the loop.
    const size_t width = searchPos < text.size() ? decodeUtf8(text, searchPos).length : 1;
    searchPos = searchPos + width > matchEnd ? searchPos + width : matchEnd;
  }
  out.append(text.substr(lastMatchEnd));
  return out;
}

std::string replaceAllText(std::string_view text, std::string_view from, std::string_view to) {
  // An empty `from` would be found at the same position forever.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

QuotedValue splitQuoted(std::string_view value) {
  if (value.size() < 2 || (value[0] != '"' && value[0] != '\'')) return {};
  const char quote = value[0];
  size_t i = 1;
  while (i < value.size()) {
    if (quote == '"' && value[i] == '\\') {
      i += 2;
    } else if (quote == '\'' && value[i] == '\'' && i + 1 < value.size() && value[i + 1] == '\'') {
      i += 2;
    } else if (value[i] == quote) {
      break;
    } else {
      ++i;
    }
  }
  // An early closing quote ('a' b') or an escape that swallows the last quote ("a\") leaves i
  // elsewhere, so the value counts as unquoted.
  if (i != value.size() - 1) return {};
  return {quote, value.substr(1, value.size() - 2)};
}

std::string appendToMatchedLines(std::string_view text, const RE2& re, std::string_view suffix) {
  return replaceAllMatches(text, re, [&](std::string& out, const std::string_view* g) {
    // `re` needs both groups, and they must cover the whole match: matched text outside them is
    // lost.
    out.append(g[1]);
    std::string_view value = g[2];
    std::string_view lineEnd;
    if (value.ends_with('\r')) {
      lineEnd = value.substr(value.size() - 1);
      value.remove_suffix(1);
    }
    std::string_view core = value;
    while (!core.empty() && (core.back() == ' ' || core.back() == '\t')) core.remove_suffix(1);
    const QuotedValue quoted = splitQuoted(core);
    if (quoted.quote == 0) {
      out.append(value).append(suffix);
    } else {
      // The closing quote is held back until the suffix is in: 'app' with it's becomes 'appit''s'.
      out.append(core.substr(0, core.size() - 1));
      if (quoted.quote == '"') {
        out.append(doubleQuotedBody(suffix));
      } else {
        for (char c : suffix) {
          out += c;
          if (c == '\'') out += '\'';
        }
      }
      out += quoted.quote;
      out.append(value.substr(core.size()));
    }
    out.append(lineEnd);
  });
}

}  // namespace wex
