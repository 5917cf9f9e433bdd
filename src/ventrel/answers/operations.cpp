/*
 * Decodes the arguments of two calls that move stored answers, runs the moves and registers both
 * calls under their paths. The read overloads turn a form into an argument struct, which the
 * matching operation receives along with the context. The bulk operation settles the alternative,
 * the user and the item limit before it moves anything, then hands the items one at a time to
 * apply_transition. The self-service one leaves its checks to the overload that takes the
 * application state.
 */
#include "ventrel/answers/operations.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ventrel::answers {

// Found by the form decoder through the item type's namespace.
Status read(const server::args::Node& node, std::string_view path, TransitionItem& out) {
  using server::args::required;
  return server::args::read_record(node, path, required("feature_name", out.feature_name),
                                   required("item_id", out.item_id), required("to", out.to));
}

Status read(const server::args::Node& node, std::string_view path, TransitionAnswersArgs& out) {
  using server::args::required;
  return server::args::read_record(node, path, required("question_id", out.question_id),
                                   required("alternative", out.alternative),
                                   required("items", out.items));
}

Status read(const server::args::Node& node, std::string_view path, SelfTransitionAnswerArgs& out) {
  using server::args::required;
  // The e-mail may be left out of the form without failing the decoding. An empty address matches
  // no stored answer, so such a call ends as "not found" and is counted as a failed attempt.
  return server::args::read_record(node, path, required("question_id", out.question_id),
                                   required("alternative", out.alternative),
                                   required("item_id", out.item_id),
                                   server::args::optional("email", out.email));
}

Result<server::Nothing> transition_answers(const server::Context& context,
                                           const TransitionAnswersArgs& args) {
  const auto& state = context.state;
  const auto catalogue = state.catalogue->load();
  // Points into the loaded catalogue, so `catalogue` has to stay in scope until the last item is
  // done.
  const content::Alternative* alternative = nullptr;
  if (const auto* question = catalogue->find(args.question_id)) {
    const auto found =
        std::ranges::find(question->alternatives, args.alternative, &content::Alternative::name);
    if (found != question->alternatives.end()) alternative = &*found;
  }
  if (alternative == nullptr) return fail("unknown question or alternative");

  auto user = auth::signed_in_user(context);
  if (!user) return std::unexpected(std::move(user.error()));
  // A failed lookup of the user was returned above with its own error; here the lookup worked and
  // found nobody signed in.
  if (!*user) return fail("not signed in");

  // An oversized call is refused whole, before the first item moves, so this error never leaves
  // part of the work done.
  if (args.items.size() > state.max_transition_items) {
    return fail("too many items: " + std::to_string(args.items.size()) + " given, at most " +
                std::to_string(state.max_transition_items) + " in one call");
  }

  // Every item is tried; those that succeeded stay done whatever happens to the rest. When
  // any failed for something out of reach, the call is worth repeating later.
  std::string failures;
  // Once one item reports Unavailable the kind stays so, whatever the order: an unknown feature
  // followed by an unreachable bucket gives Unavailable, with both messages in the text.
  auto kind = ErrorKind::Internal;
  for (const auto& item : args.items) {
    if (auto moved = apply_transition(state, args.question_id, *alternative, **user, item);
        !moved) {
      if (!failures.empty()) failures += "; ";
      failures += item.item_id + ": error running server function: " + moved.error().message;
      if (moved.error().kind == ErrorKind::Unavailable) kind = ErrorKind::Unavailable;
    }
  }
  if (!failures.empty()) return fail(std::move(failures), kind);
  return server::Nothing{};
}

Result<server::Nothing> self_transition_answer(const server::Context& context,
                                               const SelfTransitionAnswerArgs& args) {
  // Without a request the address is empty, and attempts are then counted against the answer
  // alone.
  const auto client =
      context.request != nullptr ? std::string_view(context.request->client) : std::string_view();
  // The first argument selects the overload: passing context.state reaches the one that does the
  // move, while passing the context would call this function again.
  if (auto moved = self_transition_answer(context.state, args.question_id, args.alternative,
                                          args.item_id, args.email, client);
      !moved)
    return std::unexpected(std::move(moved.error()));
  return server::Nothing{};
}

namespace {

const server::Registration kTransitionAnswers{
    server::make_operation<TransitionAnswersArgs>("/api/transition_answers", transition_answers)};

// The lambda is needed because the function's name is overloaded and could not be passed on its
// own; the call inside picks the version that takes a context.
const server::Registration kSelfTransitionAnswer{server::make_operation<SelfTransitionAnswerArgs>(
    "/api/self_transition_answer",
    [](const server::Context& context, const SelfTransitionAnswerArgs& args) {
      return self_transition_answer(context, args);
    })};

}  // namespace

}  // namespace ventrel::answers
