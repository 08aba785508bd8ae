// The evaluator: runs an analysed template over a data value, writing literal
// text and escaped values to a sink as they are produced.
#pragma once

#include <string_view>

#include "tmpl/analysis.hpp"
#include "tmpl/tree.hpp"
#include "util/error.hpp"

namespace tmpl {

// Where rendered bytes go, in order, as they are produced.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Template calls and blocks being run at once, together; deeper is an error.
inline constexpr int kMaxExecDepth = 2000;

// Runs the file's own template with `data` as its value. An execution error
// stops the run and leaves what was written; it reads "template: <name>:<line>:
// <col>: executing \"<template>\" at <<node>>: <what>".
util::Result<void> execute(std::string_view name, const Analysis& analysis, Sink& out,
                           std::string_view data);

}  // namespace tmpl
