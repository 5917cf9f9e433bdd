// SubmitAnswer: answers a page through one of its alternatives, links the answer into the
// visitor's chain, announces it and, when the alternative names a bucket, stores it.

#include "ventrel/app/submit_answer.hpp"

#include <algorithm>
#include <vector>

#include "ventrel/answers/answer.hpp"
#include "ventrel/app/idempotency.hpp"
#include "ventrel/auth/user.hpp"
#include "ventrel/chain/hash.hpp"
#include "ventrel/chain/node.hpp"
#include "ventrel/events/answer_submitted.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/log.hpp"

namespace ventrel::app {

// Found by the form decoder through the argument type's namespace.
Status read(const server::args::Node& node, std::string_view path, SubmitAnswerArgs& out) {
  using server::args::optional;
  using server::args::required;
  return server::args::read_record(node, path, required("question_id", out.question_id),
                                   required("alternative", out.alternative),
                                   optional("parent_hash", out.parent_hash),
                                   required("responses_json", out.responses_json),
                                   optional("idempotency_key", out.idempotency_key));
}

namespace {

constexpr std::string_view kTarget = "ventrel::app";

}  // namespace

Result<SubmitResult> submit_answer(const server::Context& context, const SubmitAnswerArgs& args) {
  const auto& state = context.state;
  const auto catalogue = state.catalogue->load();
  const auto question = content::resolve_question(*catalogue, args.question_id);
  if (!question) return fail("unknown question");

  auto user = auth::signed_in_user(context);
  if (!user) return std::unexpected(std::move(user.error()));
  if (question->qualifies &&
      (!*user || std::ranges::find((*user)->groups, *question->qualifies) == (*user)->groups.end()))
    return fail("not authorized for this question");

  const auto alternative =
      std::ranges::find(question->alternatives, args.alternative, &content::Alternative::name);
  if (alternative == question->alternatives.end()) return fail("unknown alternative");
  if (alternative->disabled) return fail("this alternative isn't open yet");

  if (args.responses_json.size() > state.max_response_bytes) {
    return fail("responses too large: " + std::to_string(args.responses_json.size()) +
                " bytes, at most " + std::to_string(state.max_response_bytes) +
                " bytes are accepted");
  }
  auto responses = json::parse(args.responses_json);
  if (!responses) return fail_with("invalid responses: ", responses.error());

  SubmitResult result;
  if (alternative->action) {
    result.next = content::template_action(*alternative->action, *responses);
    if (!result.next) return fail("this answer is missing what the next page needs");
  }

  auto key = args.idempotency_key;
  if (!key && context.request != nullptr)
    if (const auto header = context.request->header("idempotency-key")) key = std::string(*header);
  if (key && key->empty()) key.reset();
  // With a key, the first attempt fixes the time and so the chain hash: a repeat writes what
  // that attempt wrote (each write leaves an existing equal one as it is), or nothing once it
  // was answered with success.
  std::vector<std::string> parents;
  if (args.parent_hash) parents.push_back(*args.parent_hash);
  std::int64_t now = state.clock();
  result.chain_hash = chain::hash_node(args.question_id, parents, *responses, now);
  std::optional<Attempt> attempt;
  if (key) {
    auto claimed = claim_attempt(state.nats, *key, args.question_id, args.alternative,
                                 args.parent_hash, args.responses_json, now, result.chain_hash);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    attempt = std::move(*claimed);
    if (attempt->submitted_ms != now) {
      now = attempt->submitted_ms;
      result.chain_hash = chain::hash_node(args.question_id, parents, *responses, now);
    }
    if (attempt->done) return result;
  }

  const events::AnswerSubmitted event{result.chain_hash, std::move(parents), args.question_id,
                                      alternative->name, *responses,         now};
  if (auto s = events::emit_answer_submitted(state.nats, event); !s)
    return fail_with("nats publish failed: ", s.error());

  // A caller told that its answer was taken must find it stored: a node or an answer that
  // could not be written fails the submission (logged as well), so that the caller retries
  // instead of losing it. The stored answer is written last, so a failure leaves nothing that
  // listings show or moves take; a retry with the key completes this attempt, one without it
  // gets a new hash, and what was half written stays unreferenced.
  if (auto s = chain::record_node(state.nats, result.chain_hash, args.question_id, now); !s) {
    const auto message = "failed to index chain node: " + s.error().message;
    log::emit(log::Level::Error, kTarget, message);
    return fail(message, s.error().kind);
  }

  if (const auto& bucket = alternative->record_as) {
    const auto schemas = state.schemas->load();
    if (auto s = answers::store_answer(state.nats, *schemas, *bucket, result.chain_hash,
                                       args.question_id, alternative->name, *responses, now,
                                       state.records.get(),
                                       // With a key the caller repeats the submission instead.
                                       attempt ? nullptr : state.repairs.get());
        !s) {
      const auto message = "failed to store answer in " + *bucket + ": " + s.error().message;
      log::emit(log::Level::Error, kTarget, message);
      return fail(message, s.error().kind);
    }
  }
  if (attempt) complete_attempt(state.nats, std::move(*attempt), result.chain_hash);
  return result;
}

namespace {

const server::Registration kSubmitAnswer{
    server::make_operation<SubmitAnswerArgs>("/api/submit_answer", submit_answer)};

}  // namespace

void write(json::Writer& w, const SubmitResult& result) {
  w.begin_object();
  w.key("next").optional_string(result.next);
  w.key("chain_hash").string(result.chain_hash);
  w.end_object();
}

}  // namespace ventrel::app
