/*
 * Rebuilds a pipeline's text from its parts, using the stored spelling of each argument, so a
 * parenthesized pipeline is not walked again.
 */
#include "tmpl/tree.hpp"

namespace tmpl {

std::string describe(const Command& c) {
  std::string s;
  for (const Arg& a : c.args) {
    if (!s.empty()) s += ' ';
    s += a.text;
  }
  return s;
}

std::string describe(const Pipeline& p) {
  std::string s;
  for (std::size_t i = 0; i < p.decls.size(); ++i) {
    if (i > 0) s += ", ";
    s += p.decls[i];
  }
  // A pipeline without declarations gets no assignment sign.
  if (!p.decls.empty()) s += p.assign ? " = " : " := ";
  for (std::size_t i = 0; i < p.cmds.size(); ++i) {
    if (i > 0) s += " | ";
    s += describe(p.cmds[i]);
  }
  return s;
}

}  // namespace tmpl
