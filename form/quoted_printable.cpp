/*
 * Decodes quoted-printable bytes with a small state machine whose whole state is hold_, the bytes
 * that can't be judged before the next one arrives. decode copies plain runs directly and passes
 * other bytes to step, which adds to hold_ or settles it; finish settles what is left. As hold_
 * outlives a call, a body may be split at any byte, but its pieces must come in order, with finish
 * last.
 */
#include "form/quoted_printable.hpp"

#include <utility>

#include "form/error_texts.hpp"
#include "util/hex.hpp"
#include "util/quote.hpp"

namespace form {
namespace {

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\r'; }

util::Error badAfterEquals(std::string_view rest) {
  return util::Error(kBadQuotedPrintable + util::Quote(rest));
}

}  // namespace

util::Result<void> QuotedPrintableDecoder::emitLiteral(char c, std::string& out) {
  // As unsigned char, bytes from 0x80 up stay above 0x20 and pass; as a signed char they would be
  // negative and be refused.
  const auto u = static_cast<unsigned char>(c);
  if ((u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7f) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "quotedprintable: invalid unescaped byte 0x";
    text += kHex[u >> 4];
    text += kHex[u & 0xf];
    text += " in body";
    return util::Fail(std::move(text));
  }
  out += c;
  return {};
}

util::Result<void> QuotedPrintableDecoder::step(char c, std::string& out) {
  if (hold_.empty()) {
    if (c == '=' || isWhite(c)) {
      hold_ += c;
      return {};
    }
    return emitLiteral(c, out);
  }
  if (hold_.front() != '=') {  // trailing white space, if a line ending follows
    if (isWhite(c)) {
      hold_ += c;
      return {};
    }
    if (c == '\n') {
      // Of the held run only a CR right before the LF survives: space, tab, CR, LF gives CR LF.
      out += hold_.back() == '\r' ? "\r\n" : "\n";
      hold_.clear();
      return {};
    }
    out += hold_;
    hold_.clear();
    return step(c, out);
  }
  if (hold_.size() == 1) {  // "="
    if (util::HexValue(c) >= 0 || isWhite(c)) {
      hold_ += c;
      return {};
    }
    hold_.clear();
    if (c == '\n') return {};  // soft line break
    out += '=';
    return step(c, out);
  }
  if (util::HexValue(hold_[1]) >= 0 && hold_.size() == 2) {  // "=X"
    const char first = hold_[1];
    // Cleared first, since step must start from an empty hold_. For "=4g" the output is "=", then
    // "4", then "g"; c goes through step because it may itself start an escape or white space.
    hold_.clear();
    if (const int lo = util::HexValue(c); lo >= 0) {
      out += static_cast<char>(util::HexValue(first) << 4 | lo);
      return {};
    }
    out += '=';
    if (auto r = step(first, out); !r) return r;
    return step(c, out);
  }
  // "=" and white space: a soft break only when that white space is a CR alone.
  if (isWhite(c)) {
    hold_ += c;
    return {};
  }
  if (c == '\n') {
    if (hold_ == "=\r") {
      hold_.clear();
      return {};
    }
    return std::unexpected(badAfterEquals(hold_.substr(1) + "\n"));
  }
  out += hold_;
  hold_.clear();
  return step(c, out);
}

util::Result<void> QuotedPrintableDecoder::decode(std::string_view in, std::string& out) {
  out.reserve(out.size() + in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Plain bytes need no lookahead: copy runs of them at once.
    if (hold_.empty()) {
      std::size_t j = i;
      // Stops at a byte that step may have to hold or refuse; that byte is then passed to step
      // below.
      while (j < in.size()) {
        const auto u = static_cast<unsigned char>(in[j]);
        if (u < 0x20 || u == '=' || u == 0x7f || u == ' ') break;
        ++j;
      }
      out.append(in.substr(i, j - i));
      if (j == in.size()) break;
      i = j;
    }
    if (auto r = step(in[i], out); !r) return r;
  }
  return {};
}

util::Result<void> QuotedPrintableDecoder::finish(std::string& out) {
  const std::string held = std::exchange(hold_, {});
  if (held.empty() || held.front() != '=') return {};  // trailing white space is dropped
  if (held.size() == 1) return {};                     // a final "=" is ignored
  if (util::HexValue(held[1]) >= 0 && held.size() == 2) {
    out += '=';
    return emitLiteral(held[1], out);
  }
  return std::unexpected(badAfterEquals(held.substr(1)));
}

}  // namespace form
