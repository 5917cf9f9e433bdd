#pragma once

// TransitionAnswers and SelfTransitionAnswer: the operations that move stored answers.

#include <string>
#include <string_view>
#include <vector>

#include "ventrel/answers/transition.hpp"
#include "ventrel/server/context.hpp"
#include "ventrel/server/registry.hpp"
#include "ventrel/support/error.hpp"

namespace ventrel::answers {

struct TransitionAnswersArgs {
  std::string question_id;
  std::string alternative;
  std::vector<TransitionItem> items;
};

struct SelfTransitionAnswerArgs {
  std::string question_id;
  std::string alternative;
  std::string item_id;
  std::string email;
};

// Found by the form decoder through the argument types' namespace.
[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          TransitionItem& out);
[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          TransitionAnswersArgs& out);
[[nodiscard]] Status read(const server::args::Node& node, std::string_view path,
                          SelfTransitionAnswerArgs& out);

// TransitionAnswers: moves each item as the signed-in visitor; every item is tried, those
// that moved stay moved, and the failures of the rest are joined with "; ".
[[nodiscard]] Result<server::Nothing> transition_answers(const server::Context& context,
                                                         const TransitionAnswersArgs& args);

// SelfTransitionAnswer: the answer's own author moves it, known by the item id and the
// e-mail address it was given with, counted against the request's client address.
[[nodiscard]] Result<server::Nothing> self_transition_answer(const server::Context& context,
                                                             const SelfTransitionAnswerArgs& args);

}  // namespace ventrel::answers
