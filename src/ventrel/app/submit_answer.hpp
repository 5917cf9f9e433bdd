#pragma once

#include <optional>
#include <string>

#include "ventrel/server/context.hpp"
#include "ventrel/server/form_args.hpp"
#include "ventrel/support/error.hpp"
#include "ventrel/support/json.hpp"

namespace ventrel::app {

struct SubmitAnswerArgs {
  std::string question_id;
  std::string alternative;
  std::optional<std::string> parent_hash;
  std::string responses_json;
  // A repeat with the same key completes the first attempt or returns its result; the
  // request's Idempotency-Key header when the form has none.
  std::optional<std::string> idempotency_key;
};

[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          SubmitAnswerArgs& out);

struct SubmitResult {
  std::optional<std::string> next;  // the alternative's action filled from the responses
  std::string chain_hash;
};

// {"next":…,"chain_hash":…}
void write(json::Writer& w, const SubmitResult& result);

// SubmitAnswer: answers a page through one of its alternatives, links the answer into the
// visitor's chain, announces it and, when the alternative names a bucket, stores it.
[[nodiscard]] Result<SubmitResult> submit_answer(const server::Context& context,
                                                 const SubmitAnswerArgs& args);

}  // namespace ventrel::app
